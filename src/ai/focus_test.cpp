/*
 * Checks the choice of today's focus against a real store and a fake cloud. Each test puts to-dos
 * into meetings, refreshes, and then compares three things: what was sent to the ask endpoint,
 * which open focus picks the store holds, and how often the change event was raised. Most tests
 * sign in first, because without a backend the refresh stops before it reaches the store. Replies
 * are the fake's own, which picks from what it was sent, or are scripted to show which answers
 * replace the picks and which leave them alone.
 */
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/notes_finalize.h"
#include "ai/test_fixture.h"

namespace quill::ai::notes_finalize {
namespace {

using testing::ASK;
using util::Json;

constexpr const char* CHANGED = "todo_suggestions_changed";

// Events are captured from the constructor on, so the counts in a test cover all its refreshes.
class FocusTest : public testing::AiTest {
 protected:
  FocusTest() { capture(CHANGED); }

  // The mode decides whether the to-dos of the meeting may go to the cloud: those of a
  // \"local_only\" one must stay out of the request.
  std::int64_t meeting(const char* mode = "cloud") {
    return with_store([&](store::NotesStore& s) {
      auto id = s.create_note("Weekly", 1'773'014'400'000);
      EXPECT_TRUE(s.set_cleanup_mode(*id, mode).has_value());
      return *id;
    });
  }
  std::int64_t add_todo(std::int64_t note_id, const std::string& owner) {
    return with_store([&](store::NotesStore& s) {
      auto id = s.add_todo(note_id, "todo for " + owner, std::nullopt, std::nullopt);
      EXPECT_TRUE(id.has_value());
      // Written as it stands: the store's own owner edit trims and refuses empty owners.
      std::string quoted = "'";
      // Single quotes are doubled, as an SQL string literal needs; an owner such as O'Neil would
      // otherwise end it early.
      for (char ch : owner) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
      quoted += "'";
      EXPECT_TRUE(s.connection()
                      .execute_batch(fmt::format("UPDATE todos SET owner = {} WHERE id = {}",
                                                 quoted, *id))
                      .has_value());
      return *id;
    });
  }
  // The open focus picks as (to-do id, reason), in the store's order.
  std::vector<std::pair<std::int64_t, std::string>> picks() {
    return with_store([](store::NotesStore& s) {
      std::vector<std::pair<std::int64_t, std::string>> out;
      auto listed = s.suggestions();
      EXPECT_TRUE(listed.has_value());
      for (const auto& sg : *listed)
        if (sg.kind == "focus") out.emplace_back(sg.todo_id, sg.reason);
      return out;
    });
  }
  // Looks at the latest request only, and gives an empty list if there was none.
  std::vector<std::int64_t> sent_ids() {
    std::vector<std::int64_t> out;
    auto asks = fake.requests_to(ASK);
    if (asks.empty()) return out;
    const Json body = util::parse_or(asks.back().body, Json());
    for (const auto& t : body["todos"])
      out.push_back(t["id"].get<std::int64_t>());
    return out;
  }
};

TEST_F(FocusTest, SendsOnlyTheUsersOwnOpenTodosWithTodaysDate) {
  // The wall time moves first: the session's expiry counts from it.
  clock.set_wall(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'773'014'400'000)));
  sign_in();
  const auto cloud_id = meeting();
  const auto heard_id = meeting("local_only");
  // Only this owner and the next one count as the user. \"me.\" has three characters, and the last
  // to-do has the right owner but belongs to a local-only meeting.
  const auto mine = add_todo(cloud_id, " ME ");
  const auto mine_too = add_todo(cloud_id, "mE");
  add_todo(cloud_id, "me.");
  add_todo(cloud_id, "Bo");
  add_todo(cloud_id, "");
  add_todo(heard_id, "me");
  ASSERT_TRUE(refresh_todo_focus(*app).has_value());
  const auto asks = fake.requests_to(ASK);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].header("X-Note-Id"), "0");
  const auto body = util::parse_or(asks[0].body, Json());
  // Compares the raw text to fix the order of the keys too. The time set above, 1'773'014'400'000
  // ms, falls on 9 March 2026.
  EXPECT_EQ(asks[0].body.substr(0, 35), R"({"focus":true,"today":"2026-03-09",)");
  EXPECT_EQ(sent_ids(), (std::vector<std::int64_t>{mine, mine_too}));
  // The owner is trimmed just for the comparison and is sent as it was stored.
  EXPECT_EQ(body["todos"][0]["owner"], " ME ");
  // The fake picks what was sent.
  EXPECT_EQ(picks().size(), 2u);
  EXPECT_EQ(event_count(CHANGED), 1u);
}

// Going through the reply: 4 is kept, the unknown id is skipped without taking a place, done and 7
// are kept. That makes three, so 2 and 5 are cut off.
TEST_F(FocusTest, KeepsAtMostThreePicksOfSentTodos) {
  sign_in();
  const auto id = meeting();
  std::map<int, std::int64_t> todo;  // the names 2, 4, 5, 7 of the example
  for (int n : {2, 4, 5, 7}) todo[n] = add_todo(id, "me");
  const auto done = add_todo(id, "me");
  routes.override_path(ASK, [&](const Json&) -> std::optional<std::pair<int, std::string>> {
    // 9 was never sent; the to-do `done` is finished before the reply is stored.
    with_store([&](store::NotesStore& s) {
      EXPECT_TRUE(s.set_todos_status({{done, "done"}}).has_value());
    });
    return std::pair{
        200, fmt::format(R"({{"focus":[{{"id":{},"reason":"r4"}},{{"id":{},"reason":"r9"}},)"
                         R"({{"id":{},"reason":"rd"}},{{"id":{},"reason":"r7"}},)"
                         R"({{"id":{},"reason":"r2","x":1}},{{"id":{},"reason":"r5"}}]}})",
                         todo[4], todo[7] + 1000, done, todo[7], todo[2], todo[5])};
  });
  // The finished to-do used one of the three places, and the store drops it without moving 2 up.
  // Two picks remain.
  ASSERT_TRUE(refresh_focus(*app).has_value());
  // 4, done and 7 are the three kept; done is not stored because it is no longer open.
  EXPECT_EQ(picks(),
            (std::vector<std::pair<std::int64_t, std::string>>{{todo[4], "r4"}, {todo[7], "r7"}}));
}

TEST_F(FocusTest, NoOwnTodosClearsWithoutACall) {
  sign_in();
  const auto id = meeting();
  const auto t = add_todo(id, "me");
  ASSERT_TRUE(refresh_focus(*app).has_value());
  ASSERT_EQ(picks().size(), 1u);
  // Forgets the request of the first refresh, so that the check below speaks for the second alone.
  fake.clear_requests();
  // Hands the only own to-do to someone else, which leaves nothing to ask about while an old pick
  // is still stored.
  with_store([&](store::NotesStore& s) { EXPECT_TRUE(s.set_todo_owner(t, "Bo").has_value()); });
  auto r = refresh_todo_focus(*app);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Json());
  EXPECT_TRUE(fake.requests_to(ASK).empty());
  EXPECT_TRUE(picks().empty());
  // One event per refresh, also for the one that made no request: the picks did change.
  EXPECT_EQ(event_count(CHANGED), 2u);
}

TEST_F(FocusTest, FailuresLeaveThePicksAndStillTell) {
  // No sign-in: the token's text and no event.
  EXPECT_EQ(refresh_todo_focus(*app).error(), "Not authenticated");
  // The backend comes first, and its failure returns before the event.
  EXPECT_EQ(event_count(CHANGED), 0u);

  sign_in();
  const auto id = meeting();
  add_todo(id, "me");
  ASSERT_TRUE(refresh_focus(*app).has_value());
  // The picks that every failure below has to leave as they are.
  const auto stored = picks();
  ASSERT_EQ(stored.size(), 1u);

  struct Case {
    const char* name;
    std::optional<test::FakeCloud::Scripted> reply;
    std::string error;
  };
  // The first three replies arrive with status 200 but can't be read, and all give the same text.
  // The float case shows that 1.0 is not taken for the id 1.
  const std::vector<Case> cases = {
      {"no focus key", test::FakeCloud::Scripted{.status = 200, .body = R"({"picks":[]})"},
       "bad reply from /v1/notes/ask"},
      {"pick without reason",
       test::FakeCloud::Scripted{.status = 200, .body = R"({"focus":[{"id":1}]})"},
       "bad reply from /v1/notes/ask"},
      {"id as float",
       test::FakeCloud::Scripted{.status = 200, .body = R"({"focus":[{"id":1.0,"reason":"r"}]})"},
       "bad reply from /v1/notes/ask"},
      {"session ended", test::FakeCloud::Scripted{.status = 403, .body = "{}"},
       std::string(SESSION_ENDED)},
  };
  std::size_t events = event_count(CHANGED);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(ASK, *c.reply);
    EXPECT_EQ(refresh_todo_focus(*app).error(), c.error);
    EXPECT_EQ(picks(), stored);
    // Counts up by one in each round: a failed refresh is announced just like a good one.
    EXPECT_EQ(event_count(CHANGED), ++events);
  }
  // With the cloud off or out of reach the refresh still gets past the backend, so both failures
  // raise the event, hence the + 2 below.
  api.swap_cloud(false);
  EXPECT_EQ(refresh_todo_focus(*app).error(), "Cloud is disabled");
  api.swap_cloud(true);
  fake.stop_listening();
  EXPECT_EQ(refresh_todo_focus(*app).error(), "offline");
  EXPECT_EQ(picks(), stored);
  EXPECT_EQ(event_count(CHANGED), events + 2);
}

// An empty list is a valid answer and clears the picks, unlike the unreadable replies above, which
// keep them.
TEST_F(FocusTest, EmptyFocusReplyClearsOpenPicks) {
  sign_in();
  add_todo(meeting(), "me");
  ASSERT_TRUE(refresh_focus(*app).has_value());
  ASSERT_EQ(picks().size(), 1u);
  fake.script(ASK, {.status = 200, .body = R"({"focus":[]})"});
  ASSERT_TRUE(refresh_focus(*app).has_value());
  EXPECT_TRUE(picks().empty());
}

}  // namespace
}  // namespace quill::ai::notes_finalize
