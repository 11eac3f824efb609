/*
 * Tests the path from a meeting's lines to its finished notes: cutting the lines into windows of
 * at most an hour, shaping the to-dos to send, and joining the calls made for the windows. The
 * window and to-do tests compare plain return values. The fixture tests set up fake cloud replies,
 * run request_notes and then read back the requests the fake recorded. Line times sit around
 * multiples of 3,600,000 ms, because the span from the first start to the latest end decides how
 * many finalize calls go out and whether a merge call follows.
 */
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "ai/notes_finalize.h"
#include "ai/test_fixture.h"

namespace quill::ai::notes_finalize {
namespace {

using util::Json;

// The start time doubles as the id, so lines with different starts also have different ids.
store::Line line(std::int64_t start, std::int64_t end, std::string text = "x",
                 std::string stream = "system") {
  store::Line l;
  l.id = start;
  l.stream = std::move(stream);
  l.start_ms = start;
  l.end_ms = end;
  l.text = std::move(text);
  return l;
}

// The start times of each chunk's lines, and the bookmark times of each chunk.
std::vector<std::vector<std::int64_t>> starts(const std::vector<NotesChunk>& chunks) {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& c : chunks) {
    out.emplace_back();
    for (const auto& s : c.segments) out.back().push_back(s.start_ms);
  }
  return out;
}
std::vector<std::vector<std::int64_t>> marks(const std::vector<NotesChunk>& chunks) {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& c : chunks) {
    // An inner list is opened before looking for bookmarks, so a chunk without them still shows as
    // {} and the outer size stays the number of chunks.
    out.emplace_back();
    for (const auto& b : c.bookmarks) out.back().push_back(b.at_ms);
  }
  return out;
}

TEST(ChunkTest, Windows) {
  using V = std::vector<std::vector<std::int64_t>>;
  struct Case {
    const char* name;
    // The span ends at the latest end of all lines, not at the end of the last one. In the
    // long-line case the last line ends at 3,600,002, which alone would give one chunk; the first
    // line's end at 7,000,000 makes it two.
    std::vector<store::Line> lines;
    std::vector<std::int64_t> bookmarks;
    V chunk_starts;
    // A bookmark goes to the window its time falls in and is lost if no line starts there: with
    // four windows, 3,000,000 lies in the empty second one and 8,200,000 in the fourth. One past
    // the end, such as 9,999,999, goes to the last window.
    V chunk_marks;
  };
  // The windows are equal and their edges are not rounded: 10,800,001 ms make four windows of
  // 2,700,000.25 ms. A width rounded up would pull 5,400,001 back into the second window, and one
  // rounded down would push 1,800,000 of the two-halves case into the second half.
  const std::vector<Case> cases = {
      {"one hour is one chunk",
       {line(0, 10), line(3'000'000, 3'600'000)},
       {5},
       {{0, 3'000'000}},
       {{5}}},
      {"just over an hour is two halves",
       {line(0, 10), line(1'800'000, 1'800'010), line(1'800'001, 3'600'001)},
       {},
       {{0, 1'800'000}, {1'800'001}},
       {{}, {}}},
      {"four windows",
       {line(0, 1), line(2'700'001, 2'700'002), line(5'400'001, 5'400'002),
        line(8'100'001, 10'800'001)},
       {},
       {{0}, {2'700'001}, {5'400'001}, {8'100'001}},
       {{}, {}, {}, {}}},
      {"negative start, late bookmark",
       {line(-500, 10), line(4'000'000, 4'000'010)},
       {-20, 9'999'999},
       {{-500}, {4'000'000}},
       {{-20}, {9'999'999}}},
      {"empty window drops its bookmarks",
       {line(0, 10), line(8'100'001, 10'800'001)},
       {3'000'000, 8'200'000},
       {{0}, {8'100'001}},
       {{}, {8'200'000}}},
      {"a long line stays in its start window",
       {line(10, 7'000'000), line(3'600'001, 3'600'002)},
       {},
       {{10}, {3'600'001}},
       {{}, {}}},
      {"no lines", {}, {1}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<store::Bookmark> bookmarks;
    for (auto at : c.bookmarks) bookmarks.push_back({at, std::nullopt});
    const auto chunks = chunk_segments(c.lines, bookmarks);
    EXPECT_EQ(starts(chunks), c.chunk_starts) << c.name;
    EXPECT_EQ(marks(chunks), c.chunk_marks) << c.name;
  }
}

// The meeting's start is the field that matters here: to_send sorts by it and derives the date
// from it, and without it the to-do goes last with a null date.
store::TodoItem todo(std::int64_t id, std::optional<std::int64_t> started_at) {
  store::TodoItem t;
  t.id = id;
  t.text = "todo " + std::to_string(id);
  t.owner = "me";
  t.note_started_at = started_at;
  return t;
}

TEST(ToSendTest, OrderLimitDueAndDate) {
  // Dates are calendar days in the local zone, so the expected texts hold only for a pinned one.
  testing::pin_zone("America/New_York");
  std::vector<store::TodoItem> todos;
  for (int i = 0; i < 250; ++i) {
    // Every fifth has no meeting; the rest come from meetings one day apart, oldest first.
    todos.push_back(
        todo(i, i % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(i * 86'400'000LL)));
  }
  // Of the 250 to-dos, 200 have a meeting, exactly the number sent. The sort must come before the
  // cut; cutting first would keep to-dos without a meeting and lose the newest.
  const Json sent = to_send(todos);
  ASSERT_EQ(sent.size(), 200u);
  // Latest meeting first; the 50 without a meeting fall off the end.
  EXPECT_EQ(sent[0]["id"], 249);
  // The oldest to-do with a meeting is 1, because 0 is a multiple of five and has none.
  EXPECT_EQ(sent[199]["id"], 1);
  for (const auto& t : sent) EXPECT_NE(t["date"], nullptr);

  auto a = todo(1, 0);  // midnight UTC is the evening before in New York
  // With both forms of due set, the date wins over the text; the text is sent only when there is
  // no date, as for to-do 2.
  a.due_date = "2026-03-09";
  a.due_text = "Monday";
  a.note_title = "Weekly";
  auto b = todo(2, -1);  // floored to the second before the epoch
  b.due_text = "soon";
  auto c = todo(3, std::nullopt);
  auto d = todo(4, 0);  // ties keep their order
  EXPECT_EQ(
      util::to_compact(to_send({c, a, b, d})),
      R"([{"id":1,"text":"todo 1","owner":"me","due":"2026-03-09","note":"Weekly","date":"1969-12-31"},)"
      R"({"id":4,"text":"todo 4","owner":"me","due":null,"note":null,"date":"1969-12-31"},)"
      R"({"id":2,"text":"todo 2","owner":"me","due":"soon","note":null,"date":"1969-12-31"},)"
      R"({"id":3,"text":"todo 3","owner":"me","due":null,"note":null,"date":null}])");
  testing::pin_zone("UTC");
  EXPECT_EQ(local_date(0), "1970-01-01");
  // UTC is where the flooring shows: -1 ms cut towards zero would become second 0 and give
  // 1970-01-01.
  EXPECT_EQ(local_date(-1), "1969-12-31");
  EXPECT_EQ(local_date(1'773'014'400'000), "2026-03-09");
}

class NotesRequestTest : public testing::AiTest {
 protected:
  std::vector<store::Line> lines;
  std::vector<store::Bookmark> bookmarks;
  std::optional<std::string> thoughts;
  Json todos = Json::array();

  // Takes the fields as they are at the call, so a test sets them first. The 99 is the note id
  // that comes back in the X-Note-Id header.
  NotesInput input() { return NotesInput{99, lines, bookmarks, thoughts, todos, "en"}; }
};

TEST_F(NotesRequestTest, OneChunkIsOneCallAndItsReplyUnchanged) {
  // The last end is exactly 3,600,000 ms after the first start, the longest span that still makes
  // a single call and needs no merge.
  lines = {line(0, 1'000, "Hello", "mic"), line(2'000, 3'600'000, "Bye")};
  // A line's name becomes its speaker. The unnamed mic line is sent as "You" instead.
  lines[1].name = "Bo";
  bookmarks = {{500, std::nullopt}};
  auto b = make_backend();
  // A single reply that lists to-do 17 twice keeps both.
  fake.script("/v1/notes/finalize",
              {.status = 200,
               .body = R"({"title":"T","type":"t","summary":[],"decisions":[],"action_items":[],)"
                       R"("open_questions":[],"highlights":[],"model":"m",)"
                       R"("done":[{"id":17,"reason":"a"},{"id":17,"reason":"b"}]})"});
  auto g = request_notes(input(), b);
  ASSERT_TRUE(g.has_value()) << g.error().debug();
  EXPECT_EQ(g->done.size(), 2u);
  ASSERT_EQ(fake.requests_to("/v1/notes/finalize").size(), 1u);
  EXPECT_TRUE(fake.requests_to("/v1/notes/merge").empty());
  const auto req = fake.requests_to("/v1/notes/finalize")[0];
  EXPECT_EQ(req.header("X-Note-Id"), "99");
  // No thoughts and no to-dos: only segments, bookmarks and language.
  EXPECT_EQ(
      req.body,
      R"({"segments":[{"stream":"mic","start_ms":0,"end_ms":1000,"text":"Hello","speaker":"You"},)"
      R"({"stream":"system","start_ms":2000,"end_ms":3600000,"text":"Bye","speaker":"Bo"}],)"
      R"("bookmarks":[{"at_ms":500,"label":null}],"language":"en"})");
}

TEST_F(NotesRequestTest, ChunksOverlapAndAreMergedWithSuggestionsJoined) {
  // The span of 7,200,000 ms gives two windows of one hour, and the second line starts 1 ms past
  // the edge between them.
  lines = {line(0, 10, "first"), line(3'600'001, 7'200'000, "second")};
  bookmarks = {{7'000'000, "late"}};
  thoughts = "my thoughts";
  todos = Json::array({Json{{"id", 17}}, Json{{"id", 18}}});
  auto b = make_backend();
  // Both chunk replies are held until both calls are in flight.
  for (int i = 0; i < 2; ++i) {
    // The calls run side by side, so either chunk may get reply 0 or reply 1. Later checks
    // therefore look at the "r" of a reason and not at the digit after it.
    fake.script(
        "/v1/notes/finalize",
        {.body = R"({"title":"Part","type":"t","summary":["s)" + std::to_string(i) +
                 R"("],"decisions":[],"action_items":[],"open_questions":[],"highlights":[],)"
                 R"("model":"m","ignored":1,"done":[{"id":17,"reason":"r)" +
                 std::to_string(i) +
                 R"("},{"id":17,"reason":"again"}],)"
                 R"("due":[{"id":17,"due":"Fri","reason":"d)" +
                 std::to_string(i) + R"("}]})",
         .wait_for_in_flight = 2});
  }
  fake.script(
      "/v1/notes/merge",
      {.status = 200,
       .body = R"({"title":"Whole","type":"t","summary":[],"decisions":[],"action_items":[],)"
               R"("open_questions":[],"highlights":[],"model":"merged",)"
               R"("done":[{"id":18,"reason":"merge"},{"id":18,"reason":"merge again"}]})"});
  auto g = request_notes(input(), b);
  ASSERT_TRUE(g.has_value()) << g.error().debug();
  EXPECT_GE(fake.max_in_flight(), 2u);
  EXPECT_EQ(g->notes.title, "Whole");
  EXPECT_EQ(g->model, "merged");
  // The merge reply's own entries first and untouched; then each to-do once from the chunks.
  std::vector<std::string> done;
  // To-do 17 comes four times, twice in each chunk reply, and is kept once. The two entries for 18
  // both stay, because repeats are dropped only among the chunks' suggestions.
  for (const auto& d : g->done) done.push_back(std::to_string(d.id) + ":" + d.reason);
  EXPECT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0], "18:merge");
  EXPECT_EQ(done[1], "18:merge again");
  EXPECT_EQ(done[2].substr(0, 4), "17:r");
  // Both chunk replies suggest a due day for to-do 17 and the merge reply has none, so one entry
  // is left.
  ASSERT_EQ(g->due.size(), 1u);

  const auto chunks = fake.requests_to("/v1/notes/finalize");
  ASSERT_EQ(chunks.size(), 2u);
  for (const auto& c : chunks) {
    const auto body = util::parse_or(c.body, Json());
    // Only lines and bookmarks are split by time; every chunk gets the whole thoughts and the
    // whole to-do list.
    EXPECT_EQ(body["thoughts"], "my thoughts");
    EXPECT_EQ(body["todos"], todos);
    // The language is the last key of the body, which relies on the JSON object keeping its keys
    // in the order they were added.
    EXPECT_EQ(body.back(), "en");
  }
  const auto merge = fake.requests_to("/v1/notes/merge");
  ASSERT_EQ(merge.size(), 1u);
  const auto merge_json = util::parse_or(merge[0].body, Json());
  ASSERT_EQ(merge_json["notes"].size(), 2u);
  // Written again from what was read: ignored keys and suggestions are not passed on.
  EXPECT_EQ(util::to_compact(merge_json["notes"][0]).find("ignored"), std::string::npos);
  EXPECT_FALSE(merge_json["notes"][0].contains("done"));
  EXPECT_EQ(merge_json["language"], "en");
}

TEST_F(NotesRequestTest, MergeBodyIsTheChunkNotesInOrder) {
  Generated a, b;
  a.notes.title = "A";
  // Only the first notes get an overview, to show that the key is left out when unset, while empty
  // texts and lists are still written.
  a.notes.overview = "o";
  b.notes.title = "B";
  EXPECT_EQ(merge_body({a, b}, "de"),
            R"({"notes":[{"title":"A","type":"","summary":[],"decisions":[],"action_items":[],)"
            R"("open_questions":[],"highlights":[],"overview":"o"},)"
            R"({"title":"B","type":"","summary":[],"decisions":[],"action_items":[],)"
            R"("open_questions":[],"highlights":[]}],"language":"de"})");
}

TEST_F(NotesRequestTest, FirstFailedChunkInOrderDecidesOnceAllEnded) {
  // Three chunks; the second ends the session, the third fails otherwise.
  lines = {line(0, 10, "one"), line(3'600'000, 3'600'010, "two"),
           line(7'200'000, 10'800'000, "three")};
  auto b = make_backend();
  // Atomic because the chunk calls overlap and the handler may run on several threads at once.
  std::atomic<int> seen{0};
  routes.override_path("/v1/notes/finalize",
                       [&](const Json& request) -> std::optional<std::pair<int, std::string>> {
                         ++seen;
                         // The text of the only line tells which chunk is asking, whatever order
                         // the requests arrive in. An empty result leaves the reply to the fake.
                         const auto text = request["segments"][0]["text"].get<std::string>();
                         if (text == "two") return std::pair{401, std::string("{}")};
                         if (text == "three") return std::pair{500, std::string("{}")};
                         return std::nullopt;
                       });
  auto g = request_notes(input(), b);
  ASSERT_FALSE(g.has_value());
  // The 401 of the second chunk decides, even if the 500 of the third arrives earlier.
  EXPECT_EQ(g.error(), LlmError::other(std::string(SESSION_ENDED)));
  // Three requests for three chunks: no failure stops another chunk from being sent, and none is
  // tried again.
  EXPECT_EQ(seen.load(), 3);
  EXPECT_TRUE(fake.requests_to("/v1/notes/merge").empty());
}

TEST_F(NotesRequestTest, AFailedMergeFailsTheRequest) {
  lines = {line(0, 10, "one"), line(3'600'001, 7'200'000, "two")};
  auto b = make_backend();
  // A good status is not enough: an empty object lacks the keys of the notes and counts as a bad
  // reply, though both chunks succeeded.
  fake.script("/v1/notes/merge", {.status = 200, .body = "{}"});
  auto g = request_notes(input(), b);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error(), LlmError::other("bad reply from /v1/notes/merge"));
  EXPECT_EQ(fake.requests_to("/v1/notes/finalize").size(), 2u);
}

}  // namespace
}  // namespace quill::ai::notes_finalize
