// The meeting tools against a real store file: arguments, dates in the local zone, projects,
// voices, search patterns and snippets, the meeting read with its transcript.
#include "mcp/meeting_tools.h"

#include <map>

#include "mcp/tools_fixture.h"

namespace quill::mcp {
namespace {

using testing::local_ms;
using testing::pin_zone;
using testing::ToolsTest;

using testing::ids_of;

// Each case expects exactly one message. 5.0 and 1e1 are refused although their values are whole,
// because a fraction or an exponent in the JSON is enough to fail. 9223372036854775808 is one more
// than 64 signed bits hold. The last case is wrong twice and gets the date message, so dates are
// checked before the limit.
TEST_F(ToolsTest, ListRefusesBadArgumentsInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"limit":0})", "limit must be a whole number of 1 or more."},
      {R"({"limit":-3})", "limit must be a whole number of 1 or more."},
      {R"({"limit":2.5})", "limit must be a whole number of 1 or more."},
      {R"({"limit":5.0})", "limit must be a whole number of 1 or more."},
      {R"({"limit":1e1})", "limit must be a whole number of 1 or more."},
      {R"({"limit":"10"})", "limit must be a whole number of 1 or more."},
      {R"({"limit":true})", "limit must be a whole number of 1 or more."},
      {R"({"limit":9223372036854775808})", "limit must be a whole number of 1 or more."},
      {R"({"since":20250304})", "since must be text."},
      {R"({"until":["x"]})", "until must be text."},
      {R"({"project":1})", "project must be text."},
      {R"({"since":"2025-13-01"})", "\"2025-13-01\" is not a date; use YYYY-MM-DD."},
      {R"({"since":"2025-02-30"})", "\"2025-02-30\" is not a date; use YYYY-MM-DD."},
      {R"({"until":"2025-03-04x"})", "\"2025-03-04x\" is not a date; use YYYY-MM-DD."},
      {R"({"since":"x","limit":0})", "\"x\" is not a date; use YYYY-MM-DD."},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(refusal("list_meetings", args), text) << args;
}

// The four meetings sit on the edges of 4 March: Before is 1 ms too early, Start and End are the
// day's first and last milliseconds, and After begins the next day.
TEST_F(ToolsTest, ListsNewestFirstWithinLocalDays) {
  const auto a = note("Before", local_ms(2025, 3, 3, 23, 59, 59, 999));
  const auto b = note("Start", local_ms(2025, 3, 4, 0, 0, 0, 0));
  const auto c = note("End", local_ms(2025, 3, 4, 23, 59, 59, 999));
  const auto d = note("After", local_ms(2025, 3, 5));
  sql("UPDATE notes SET status = 'prepared' WHERE id = ?1", c);

  EXPECT_EQ(ids_of(done("list_meetings")["meetings"]), (std::vector<std::int64_t>{d, c, b, a}));
  // The same day in both arguments means that whole day: the range runs from its first midnight up
  // to, but not including, the next one, so End at 23:59:59.999 is still in.
  EXPECT_EQ(
      ids_of(done("list_meetings", R"({"since":"2025-03-04","until":"2025-03-04"})")["meetings"]),
      (std::vector<std::int64_t>{c, b}));
  // A range that ends before it starts is answered with an empty list, not a refusal.
  EXPECT_EQ(
      ids_of(done("list_meetings", R"({"since":"2025-03-05","until":"2025-03-04"})")["meetings"]),
      std::vector<std::int64_t>{});
  // A null argument counts as absent. The limit keeps the newest meetings, so it must apply after
  // the ordering.
  EXPECT_EQ(ids_of(done("list_meetings", R"({"limit":2,"since":null})")["meetings"]),
            (std::vector<std::int64_t>{d, c}));

  sql("UPDATE notes SET duration_s = 95 WHERE id = ?1", b);
  // Comparing the compact text pins the order of the keys as well as their values, and shows that
  // a meeting with status "prepared" is listed too.
  EXPECT_EQ(util::to_compact(
                done("list_meetings",
                     R"({"limit":1,"until":"2025-03-04","since":"2025-03-04"})")["meetings"][0]),
            fmt::format(R"({{"id":{},"title":"End","date":"2025-03-04T23:59:59.999+01:00",)"
                        R"("duration_s":0,"status":"prepared","projects":[],"speakers":0}})",
                        c));
}

// A meeting kept for audio that couldn't be measured yet has no length to give: null, never 0.
// One with lines gives what its lines cover, one measured at 0 s gives 0.
TEST_F(ToolsTest, AnUnknownLengthIsNullNotZero) {
  const auto alone = note("Audio only", local_ms(2025, 3, 4, 9));
  const auto talked = note("Talked", local_ms(2025, 3, 4, 10));
  const auto empty = note("Empty", local_ms(2025, 3, 4, 11));
  line(talked, "mic", "hello", 1000);
  // Audio only and Empty both have no lines and pass 0 last; the second argument is what sets them
  // apart, giving null without a value and 0 with one.
  ASSERT_TRUE(db->finish_note(alone, std::nullopt, 0));
  ASSERT_TRUE(db->finish_note(talked, std::nullopt, 2'000));
  ASSERT_TRUE(db->finish_note(empty, local_ms(2025, 3, 4, 11), 0));
  std::map<std::int64_t, Json> listed;
  // The reply is kept in a variable because the loop walks a reference into it; before C++23 a
  // temporary would be gone by the first step.
  const Json list = done("list_meetings");
  for (const auto& m : list["meetings"]) listed[m["id"].get<std::int64_t>()] = m["duration_s"];
  EXPECT_EQ(listed, (std::map<std::int64_t, Json>{{alone, nullptr}, {talked, 2}, {empty, 0}}));
  EXPECT_EQ(done("get_meeting", fmt::format(R"({{"id":{}}})", alone))["duration_s"], Json());
  EXPECT_EQ(done("get_meeting", fmt::format(R"({{"id":{}}})", talked))["duration_s"], 2);
}

TEST_F(ToolsTest, ListCapsTheLimitAtFifty) {
  // One transaction around the inserts spares a separate commit for each of the 55 notes.
  sql("BEGIN");
  for (int i = 0; i < 55; ++i) note("M", 1000 + i);
  sql("COMMIT");
  // 55 meetings are more than either cap, so the four sizes show the rules: listing gives 20 by
  // default and 50 at most, searching 5 and 10. A limit that is too large is lowered, not refused.
  EXPECT_EQ(done("list_meetings")["meetings"].size(), 20u);
  EXPECT_EQ(done("list_meetings", R"({"limit":500})")["meetings"].size(), 50u);
  EXPECT_EQ(done("search_meetings", R"({"query":"m","limit":500})")["matches"].size(), 10u);
  EXPECT_EQ(done("search_meetings", R"({"query":"m"})")["matches"].size(), 5u);
}

TEST_F(ToolsTest, FiltersByProjectIgnoringAsciiCaseAndCountsVoices) {
  const auto a = note("A", 3000), b = note("B", 2000), c = note("C", 1000);
  sql("INSERT INTO projects (id, name, created_at) VALUES (1, 'Zeta Launch', 0), (2, 'alpha', 0),"
      " (3, 'Old', 0)");
  sql("UPDATE projects SET archived_at = 5 WHERE id = 3");
  // Meeting A gets two projects and B only the archived one; C has none and must read as an empty
  // list.
  sql("INSERT INTO note_projects VALUES (?1, 1), (?1, 2), (?2, 3)", a, b);
  line(a, "mic", "hi", 0, 4);
  line(a, "mic", "again", 10, 5);
  line(b, "mic", "hi", 0);
  line(b, "system", "yes", 1, 1);
  line(b, "system", "no", 2, 2);
  line(b, "system", "who", 3);
  line(b, "system", "who else", 4);

  const Json all = done("list_meetings")["meetings"];
  // Capital Z comes before small a here, so the names are not sorted as a case-insensitive list
  // would be.
  EXPECT_EQ(util::to_compact(all[0]["projects"]), R"(["Zeta Launch","alpha"])");
  // Both of A's lines are from the microphone. They count as one voice even though they carry the
  // numbers 4 and 5.
  EXPECT_EQ(all[0]["speakers"], 1);
  // B has the microphone, system voices 1 and 2, and the system lines without a number, which
  // together count once: 1 + 2 + 1 = 4.
  EXPECT_EQ(all[1]["speakers"], 4);
  EXPECT_EQ(all[2]["speakers"], 0);
  EXPECT_EQ(util::to_compact(all[2]["projects"]), "[]");
  EXPECT_EQ(ids_of(done("list_meetings", R"({"project":"ZETA launch"})")["meetings"]),
            std::vector<std::int64_t>{a});
  // An archived project still works as a filter.
  EXPECT_EQ(ids_of(done("list_meetings", R"({"project":"old"})")["meetings"]),
            std::vector<std::int64_t>{b});
  // An empty name is looked up like any other and matches nothing; it does not switch the filter
  // off. The next check shows that names are not trimmed either.
  EXPECT_EQ(ids_of(done("list_meetings", R"({"project":""})")["meetings"]),
            std::vector<std::int64_t>{});
  EXPECT_EQ(ids_of(done("list_meetings", R"({"project":" alpha"})")["meetings"]),
            std::vector<std::int64_t>{});
  (void)c;
}

// The cases fix the order of the checks. A query of 7 with limit 0 is refused for the query's
// type, but limit 0 with no query at all is refused for the limit. So the type comes first, then
// the limit, and only then whether the query is blank or missing.
TEST_F(ToolsTest, SearchRefusesBadArgumentsInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"query":"  \t "})", "query is required."},
      {R"({})", "query is required."},
      {R"({"query":null})", "query is required."},
      {R"({"query":5})", "query must be text."},
      {R"({"limit":0})", "limit must be a whole number of 1 or more."},
      {R"({"query":7,"limit":0})", "query must be text."},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(refusal("search_meetings", args), text) << args;
}

// Each decoy would match if the query reached LIKE unescaped: "50%" would find "Sold 500 units"
// and "a_b" would find "see axb".
TEST_F(ToolsTest, SearchMatchesPercentAndUnderscoreLiterally) {
  const auto pct = note("Up 50% on last year", 5000);
  note("Sold 500 units", 4000);
  const auto under = note("see a_b", 3000);
  note("see axb", 2000);
  const auto slash = note("path c:\\temp", 1000);
  EXPECT_EQ(ids_of(done("search_meetings", R"({"query":"50%"})")["matches"]),
            std::vector<std::int64_t>{pct});
  EXPECT_EQ(ids_of(done("search_meetings", R"({"query":"a_b"})")["matches"]),
            std::vector<std::int64_t>{under});
  // The raw string sends two backslashes, which JSON decodes to one, the same single backslash
  // that the title holds.
  EXPECT_EQ(ids_of(done("search_meetings", R"({"query":"c:\\temp"})")["matches"]),
            std::vector<std::int64_t>{slash});
  // The query is trimmed at its ends but keeps its inner space: "SOLD 5" finds "Sold 500 units".
  EXPECT_EQ(ids_of(done("search_meetings", R"({"query":"  SOLD 5 "})")["matches"]).size(), 1u);
}

TEST_F(ToolsTest, SearchFindsNotesAndLinesAndCutsASnippet) {
  const auto in_items = note("Weekly", 4000);
  store::NoteOutput o;
  o.action_items = {store::ActionItem{"Send deck", "Ann", std::nullopt, std::nullopt}};
  outputs(in_items, o);
  const auto in_line = note("Sync", 3000);
  line(in_line, "system", "first line", 0);
  line(in_line, "mic", "we discussed the OWNER question", 10);
  const auto in_overview = note("Review", 2000);
  store::NoteOutput o2;
  // 200 + 6 + 294 makes 500 characters, with enough text on both sides of the hit that the snippet
  // must be cut at both ends.
  o2.overview = std::string(200, 'x') + "needle" + std::string(294, 'y');
  outputs(in_overview, o2);

  // "owner" is a key of every stored action item: that meeting matches without a snippet.
  const Json owner = done("search_meetings", R"({"query":"owner"})");
  ASSERT_EQ(owner["matches"].size(), 2u);
  EXPECT_EQ(owner["matches"][0]["id"], in_items);
  EXPECT_TRUE(owner["matches"][0]["snippet"].is_null());
  EXPECT_EQ(owner["matches"][1]["snippet"], "we discussed the OWNER question");
  EXPECT_EQ(done("search_meetings", R"({"query":"deck"})")["matches"][0]["snippet"], "Send deck");

  const Json needle = done("search_meetings", R"({"query":"NEEDLE"})")["matches"];
  ASSERT_EQ(needle.size(), 1u);
  // The window holds 160 characters and starts 60 before the hit: 60 + 6 + 94 = 160. The two
  // ellipses come on top of that.
  EXPECT_EQ(needle[0]["snippet"],
            "\u2026" + std::string(60, 'x') + "needle" + std::string(94, 'y') + "\u2026");
}

TEST(Snippet, CutsAWindowAroundTheHit) {
  // The hit is at character 10, less than 60 from the start, so the window begins at 0 and still
  // takes its full 160 characters.
  const std::string title = std::string(10, 'a') + "hit" + std::string(487, 'b');
  EXPECT_EQ(snippet(title, "hit"), title.substr(0, 160) + "\u2026");
  EXPECT_EQ(snippet("short hit text", "hit"), "short hit text");
  EXPECT_EQ(snippet("nothing", "hit"), std::nullopt);
  // White space at the cut ends is trimmed.
  EXPECT_EQ(snippet("   hit   ", "hit"), "hit");
  // Lower-casing changes the length of U+0130: the window starts at the text's start.
  const std::string dotted = "\u0130" + std::string(100, 'c') + "hit" + std::string(100, 'd');
  // U+0130 is one character in two bytes, so 160 characters are 2 + 159 bytes. The hit at
  // character 101 still falls inside this window.
  EXPECT_EQ(snippet(dotted, "hit"), dotted.substr(0, 2 + 159) + "\u2026");
  // Characters, not bytes, are counted.
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\u00e9";
  // The hit is at character 70, so the window starts at character 10, which is byte 20 because
  // each accent takes two bytes. The text ends inside the window, so no ellipsis follows.
  EXPECT_EQ(snippet(accents + "HIT", "hit"), "\u2026" + accents.substr(20) + "HIT");
}

TEST(Dates, LocalTimeTextCarriesTheOffset) {
  pin_zone("Europe/Berlin");
  const std::int64_t t = 1741077000000;  // 2025-03-04T08:30:00Z
  EXPECT_EQ(local_time_text(t), "2025-03-04T09:30:00+01:00");
  // The fraction appears only when the milliseconds are not zero.
  EXPECT_EQ(local_time_text(t + 250), "2025-03-04T09:30:00.250+01:00");
  EXPECT_EQ(local_time_text(1751362200000), "2025-07-01T11:30:00+02:00");
  // Times before 1970 must round down: -1 ms is second -1 plus 999 ms. Rounding towards zero would
  // give second 0 and a negative fraction.
  EXPECT_EQ(local_time_text(-1), "1970-01-01T00:59:59.999+01:00");
  pin_zone("UTC");
  EXPECT_EQ(local_time_text(0), "1970-01-01T00:00:00+00:00");
  EXPECT_TRUE(local_time_text(std::numeric_limits<std::int64_t>::max()).is_null());
  pin_zone("America/St_Johns");
  // An offset that is not in whole hours and is negative: the sign applies to the hours and
  // minutes together, so 08:30 less 3:30 gives 05:00.
  EXPECT_EQ(local_time_text(t), "2025-03-04T05:00:00-03:30");
}

TEST(Dates, DayStartsAtLocalMidnightAndRefusesMissingOnes) {
  pin_zone("Europe/Berlin");
  // This is 23:00Z on 3 March, since Berlin is an hour ahead in winter.
  EXPECT_EQ(day_start_ms("2025-03-04", 0), 1741042800000);
  EXPECT_EQ(day_start_ms("2025-03-04", 1), 1741129200000);
  // Across the spring change the next midnight is 23 hours later.
  EXPECT_EQ(*day_start_ms("2025-03-30", 1) - *day_start_ms("2025-03-30", 0), 23 * 3600000);
  // The extra day is added on the calendar, so it carries over the end of the month and the year.
  EXPECT_EQ(day_start_ms("2024-12-31", 1), day_start_ms("2025-01-01", 0));
  EXPECT_EQ(day_start_ms("2024-02-29", 0).has_value(), true);
  EXPECT_EQ(day_start_ms("2025-02-29", 0).error(), "\"2025-02-29\" is not a date; use YYYY-MM-DD.");
  // Month and day need their leading zeros.
  EXPECT_FALSE(day_start_ms("2025-3-04", 0));
  EXPECT_FALSE(day_start_ms("", 0));
  // Clocks went forward over midnight: that midnight never happened.
  pin_zone("America/Sao_Paulo");
  EXPECT_EQ(day_start_ms("2018-11-04", 0).error(), "\"2018-11-04\" is not a date; use YYYY-MM-DD.");
  // Clocks went back over midnight: the earlier of the two.
  pin_zone("America/Havana");
  EXPECT_EQ(day_start_ms("2019-11-03", 0), 1572753600000);  // 04:00Z, still at -04:00
}

// A negative id is a valid whole number, so it passes the argument check and fails only at the
// lookup, as the unknown 99 does.
TEST_F(ToolsTest, GetRefusesBadArguments) {
  note("Plan", 1000);
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "id must be a whole number."},
      {R"({"id":"12"})", "id must be a whole number."},
      {R"({"id":12.0})", "id must be a whole number."},
      {R"({"id":null})", "id must be a whole number."},
      {R"({"id":1,"include_transcript":"yes"})", "include_transcript must be true or false."},
      {R"({"id":-5})", "No meeting with id -5."},
      {R"({"id":99})", "No meeting with id 99."},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(refusal("get_meeting", args), text) << args;
}

TEST_F(ToolsTest, GetReadsTheWholeMeeting) {
  const auto id = note("Plan", 1741077000000);
  const auto bare = note("Bare", 1000);
  store::NoteOutput o;
  o.overview = "All good";
  o.summary = {"One", "Two"};
  o.decisions = {"Ship"};
  o.open_questions = {"When?"};
  // The last field, 5 here, does not appear in the answer: only text, owner and due are given.
  o.action_items = {store::ActionItem{"Send deck", "Ann", std::string("Friday"), 5},
                    store::ActionItem{"Call", "me", std::nullopt, std::nullopt}};
  outputs(id, o);
  // Stored as 2 then 1 but expected as Ann, Bea, so the order follows idx and not insertion.
  sql("INSERT INTO speakers (note_id, idx, name) VALUES (?1, 2, 'Bea'), (?1, 1, 'Ann')", id);
  // Participants follow the named speakers. The one marked as me is left out, and Ann, already
  // named as a speaker, is not repeated.
  sql("INSERT INTO participants (note_id, name, me) VALUES (?1, 'Me Myself', 1), (?1, 'Cid', 0),"
      " (?1, 'Ann', 0), (?1, 'Dee', 0)",
      id);
  // One line for each kind of label: a named voice gives "Ann", the microphone gives "You"
  // whatever its number, an unnamed number gives "Speaker 3", and a system line without one gives
  // "Them". These four are the count in "speakers"; Bea has no line and adds nothing to it.
  line(id, "system", "Hello", 0, 1);
  line(id, "mic", "Hi", 1000, 7);
  line(id, "system", "Third", 2000, 3);
  line(id, "system", "Nobody", 3000);
  // The cleaned text replaces the raw one in the transcript.
  sql("UPDATE segments SET clean_text = 'Hello there' WHERE raw_text = 'Hello'");

  const Json got = done("get_meeting", fmt::format(R"({{"id":{},"include_transcript":true}})", id));
  EXPECT_EQ(
      util::to_compact(got),
      fmt::format(
          R"({{"id":{},"title":"Plan","type":"","date":"2025-03-04T09:30:00+01:00",)"
          R"("duration_s":0,"status":"ready","overview":"All good","summary":["One","Two"],)"
          R"("decisions":["Ship"],"action_items":[{{"text":"Send deck","owner":"Ann",)"
          R"("due":"Friday"}},{{"text":"Call","owner":"me","due":null}}],)"
          R"("open_questions":["When?"],"speakers":4,"speaker_names":["Ann","Bea","Cid",)"
          R"("Dee"],"transcript":"Ann: Hello there\nYou: Hi\nSpeaker 3: Third\nThem: Nobody",)"
          R"("transcript_truncated":false,"note":"{}"}})",
          id, MEETING_TEXT_NOTICE));

  const Json plain =
      done("get_meeting", fmt::format(R"({{"id":{},"include_transcript":null}})", bare));
  // With no stored notes, type and overview are null and the lists are empty, whereas the meeting
  // above has notes and an empty type. A null include_transcript means no, so the transcript keys
  // are missing altogether.
  EXPECT_EQ(
      util::to_compact(plain),
      fmt::format(R"({{"id":{},"title":"Bare","type":null,"date":"1970-01-01T01:00:01+01:00",)"
                  R"("duration_s":0,"status":"recording","overview":null,"summary":[],)"
                  R"("decisions":[],"action_items":[],"open_questions":[],"speakers":0,)"
                  R"("speaker_names":[],"note":"{}"}})",
                  bare, MEETING_TEXT_NOTICE));
  const Json empty =
      done("get_meeting", fmt::format(R"({{"id":{},"include_transcript":true}})", bare));
  // When a transcript is asked for and there are no lines, its keys are present, with empty text
  // and no cut.
  EXPECT_EQ(empty["transcript"], "");
  EXPECT_EQ(empty["transcript_truncated"], false);
  EXPECT_FALSE(empty.contains("transcript_note"));

  // Stored lists that don't decode read as empty.
  sql("UPDATE note_outputs SET summary = 'oops', action_items = '[{\"text\":1}]' WHERE note_id = "
      "?1",
      id);
  // 'oops' is not JSON at all, while the action items are valid JSON with a number where text
  // belongs. Either way the call succeeds.
  const Json broken = done("get_meeting", fmt::format(R"({{"id":{}}})", id));
  EXPECT_EQ(util::to_compact(broken["summary"]), "[]");
  EXPECT_EQ(util::to_compact(broken["action_items"]), "[]");
}

TEST_F(ToolsTest, GetCutsALongTranscript) {
  const auto id = note("Long", 1000);
  line(id, "system", std::string(25000, 'a'), 0, 1);
  const Json got = done("get_meeting", fmt::format(R"({{"id":{},"include_transcript":true}})", id));
  // The label "Speaker 1: " takes 11 of the 20000 characters. A first line that is too long by
  // itself is cut inside the line, so the answer isn't empty.
  EXPECT_EQ(got["transcript"], "Speaker 1: " + std::string(20000 - 11, 'a'));
  EXPECT_EQ(got["transcript_truncated"], true);
  EXPECT_EQ(got["transcript_note"],
            "The transcript was cut after 20000 characters; the rest is in Quill.");
}

TEST(Transcript, KeepsWholeLinesUpToTheLimit) {
  const std::vector<std::string> three(3, std::string(9000, 'x'));
  const auto t = transcript_text(three);
  // Two lines and the line feed between them make 18001. The third would bring it to 27002, so it
  // is left out whole.
  EXPECT_EQ(t.text.size(), 18001u);
  EXPECT_TRUE(t.cut);
  // 9999 + 1 + 10000 is exactly the limit: the line feed counts, and reaching the limit is not a
  // cut.
  const auto exact = transcript_text({std::string(9999, 'a'), std::string(10000, 'b')});
  EXPECT_EQ(exact.text.size(), 20000u);
  EXPECT_FALSE(exact.cut);
  std::string accents;
  for (int i = 0; i < 20001; ++i) accents += "\u00e9";
  const auto chars = transcript_text({accents});
  // The limit counts characters: 20000 of the 20001 accents stay, at two bytes each.
  EXPECT_EQ(chars.text.size(), 40000u);
  EXPECT_TRUE(chars.cut);
  EXPECT_EQ(transcript_text({}).text, "");
  EXPECT_FALSE(transcript_text({}).cut);
}

}  // namespace
}  // namespace quill::mcp
