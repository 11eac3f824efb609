/*
 * Tests the digest from its wording up to the minute loop, with no real waiting and no real
 * desktop. The first tests call digest_text and the status mapping directly. The DigestTest
 * fixture supplies an in-memory store, a fake clock, a day file in a temporary folder and a
 * notifier that records into posted. A test typically adds to-dos, sets the time with at(), calls
 * check() and looks at posted and the day file. memory lives on between checks as in the thread,
 * while a fresh optional stands for a restart.
 */
#include "ai/todo_digest.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ai/test_fixture.h"
#include "platform/native/fake/notifications_fake.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::ai::todo_digest {
namespace {

using util::Json;

// The defaults make an open to-do of the user's own, so a row spells out only what sets it apart.
store::TodoItem todo(std::string text, std::optional<std::string> due, std::string owner = "me",
                     std::string status = "open") {
  store::TodoItem t;
  t.text = std::move(text);
  t.due_date = std::move(due);
  t.owner = std::move(owner);
  t.status = std::move(status);
  return t;
}

// Every row is judged on 2024-05-06. In the row of five, the overdue ones come first by date, late
// 1 (1 May) before late 2 (3 May), then those due today in the order given. Three texts are shown
// and 5 - 3 = 2 are counted.
TEST(DigestText, Cases) {
  struct Case {
    const char* name;
    std::vector<store::TodoItem> todos;
    std::optional<Digest> want;
  };
  const std::vector<Case> cases = {
      {"one due today", {todo("Send the deck", "2024-05-06")},
       Digest{"1 to-do due today", "Send the deck"}},
      {"only overdue", {todo("A", "2024-05-01"), todo("B", "2024-04-01")},
       Digest{"2 to-dos overdue", "B · A"}},
      {"both, more than three",
       {todo("today 1", "2024-05-06"), todo("late 2", "2024-05-03"), todo("today 2", "2024-05-06"),
        todo("late 1", "2024-05-01"), todo("today 3", "2024-05-06")},
       Digest{"3 to-dos due today, 2 overdue", "late 1 · late 2 · today 1 and 2 more"}},
      {"one overdue, one today", {todo("x", "2024-05-05"), todo("y", "2024-05-06")},
       Digest{"1 to-do due today, 1 overdue", "x · y"}},
      {"nobody's but mine",
       {todo("theirs", "2024-05-06", "Ana"), todo("done", "2024-05-06", "me", "done"),
        todo("no date", std::nullopt), todo("tomorrow", "2024-05-07"),
        todo("mine", "2024-05-06", " ME ")},
       Digest{"1 to-do due today", "mine"}},
      {"nothing", {todo("tomorrow", "2024-05-07")}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_text("2024-05-06", c.todos), c.want) << c.name;
}

TEST(NotificationStatus, Codes) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "not_asked"}, {1, "denied"}, {2, "allowed"}, {3, "allowed"},
      {4, "allowed"},   {-1, "unknown"}, {7, "unknown"}};
  for (const auto& [code, text] : cases) {
    Notifier n;
    n.status = [code] { return code; };
    EXPECT_EQ(notification_status(n), text) << code;
  }
  // The fake's state is shared by the tests of this program, so it is reset before use.
  native::fake::reset_hn();
  native::fake::set_hn_status(3);
  EXPECT_EQ(notification_status(Notifier::native()), "allowed");
}

class DigestTest : public ::testing::Test {
 protected:
  // The callbacks hold this and deps.clock points at a member, so they are valid only as long as
  // the fixture. Only notify is replaced; setup and status stay the native ones.
  DigestTest() {
    testing::pin_zone("Europe/Berlin");
    auto opened = store::NotesStore::open(":memory:");
    EXPECT_TRUE(opened.has_value());
    notes = store::make_shared_store(std::move(*opened));
    deps.store = notes;
    deps.day_file = dir.path() / DAY_FILE;
    // Reads the member at each call, so a test can change setting between two checks.
    deps.setting = [this]() -> std::optional<Json> { return setting; };
    deps.clock = &clock;
    // Both texts are copied into a Digest, as the pointers come from strings that belong to the
    // caller.
    deps.notifier.notify = [this](const char* t, const char* b) { posted.push_back({t, b}); };
  }
  ~DigestTest() override { testing::pin_zone(); }

  // Local time in Berlin (UTC+2 in May).
  void at(const char* local) {
    std::tm tm{};
    strptime(local, "%Y-%m-%d %H:%M:%S", &tm);
    // -1 lets mktime work out summer time itself. Left at 0, 09:00 in May would be read as
    // standard time and come out as 10:00 local time.
    tm.tm_isdst = -1;
    clock.set_wall(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  }
  void add(const std::string& text, std::optional<std::string> due) {
    notes->with([&](store::NotesStore& s) { EXPECT_TRUE(s.add_todo(std::nullopt, text, due, std::nullopt)); });
  }
  std::string day_file() { return util::read_file(deps.day_file).value_or("<none>"); }

  test::TempDir dir;
  util::FakeClock clock;
  std::shared_ptr<store::SharedStore<store::NotesStore>> notes;
  std::optional<Json> setting = Json(true);
  std::vector<Digest> posted;
  Deps deps;
  std::optional<std::string> memory;
};

TEST_F(DigestTest, GoesOutOnceADayFromNine) {
  add("Send the deck", "2024-05-06");
  // Second 32,399 of the day, one short of NINE_AM_S; the next check is exactly on it and must
  // send.
  at("2024-05-06 08:59:59");
  check(deps, memory);
  EXPECT_TRUE(posted.empty());
  // A check that comes too early must not record the day, or the nine o'clock one would stay
  // silent.
  EXPECT_EQ(day_file(), "<none>");
  at("2024-05-06 09:00:00");
  check(deps, memory);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (Digest{"1 to-do due today", "Send the deck"}));
  EXPECT_EQ(day_file(), "2024-05-06");
  // Later the same day, even with the file gone: the run remembers.
  std::filesystem::remove(deps.day_file);
  at("2024-05-06 17:00:00");
  check(deps, memory);
  EXPECT_EQ(posted.size(), 1u);
  // A restart on the same day: the file keeps it silent.
  std::optional<std::string> fresh;
  // The blank and the newline are trimmed before the date is compared.
  std::ofstream(deps.day_file) << " 2024-05-06\n";
  check(deps, fresh);
  EXPECT_EQ(posted.size(), 1u);
  // The next day.
  at("2024-05-07 09:30:00");
  // Both records still say 6 May, which no longer equals today. The same to-do is now a day late,
  // so the title changes to overdue.
  check(deps, memory);
  EXPECT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].title, "1 to-do overdue");
}

TEST_F(DigestTest, SavedDayLaterOrUnreadableLetsItGo) {
  add("Send the deck", "2024-05-06");
  at("2024-05-06 10:00:00");
  // The first is a valid date but not today's; the other three don't read as a date at all. In
  // each case the digest goes out and today's date replaces the content.
  for (const char* content : {"2024-06-01", "garbage", "2024-13-01", ""}) {
    std::ofstream(deps.day_file, std::ios::trunc) << content;
    // A new record for each round: the one left by the first round would silence the others.
    std::optional<std::string> fresh;
    posted.clear();
    check(deps, fresh);
    EXPECT_EQ(posted.size(), 1u) << content;
    EXPECT_EQ(day_file(), "2024-05-06") << content;
  }
}

TEST_F(DigestTest, NothingDueStillRecordsTheDay) {
  add("Later", "2024-05-20");
  at("2024-05-06 09:00:00");
  check(deps, memory);
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(day_file(), "2024-05-06");
}

TEST_F(DigestTest, SettingOffOrUnreadable) {
  add("Send the deck", "2024-05-06");
  at("2024-05-06 09:00:00");
  // None of these is the JSON value true, not even the text "true" or the number 1. The day stays
  // unrecorded, so switching the setting on later the same day would still send the digest.
  for (auto value : {std::optional<Json>(), std::optional<Json>(false),
                     std::optional<Json>("true"), std::optional<Json>(1)}) {
    setting = value;
    check(deps, memory);
  }
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(day_file(), "<none>");
}

TEST_F(DigestTest, UnreadableTodosAreTriedAgainNextMinute) {
  add("Send the deck", "2024-05-06");
  at("2024-05-06 09:00:00");
  // Renaming the table makes the read fail but keeps the row, so the second check can find it once
  // the name is back.
  notes->with([](store::NotesStore& s) {
    EXPECT_TRUE(s.connection().execute_batch("ALTER TABLE todos RENAME TO todos_gone"));
  });
  util::LogCapture logs;
  check(deps, memory);
  EXPECT_TRUE(logs.contains("todo digest: could not read to-dos: "));
  EXPECT_EQ(day_file(), "<none>");
  notes->with([](store::NotesStore& s) {
    EXPECT_TRUE(s.connection().execute_batch("ALTER TABLE todos_gone RENAME TO todos"));
  });
  check(deps, memory);
  EXPECT_EQ(posted.size(), 1u);
}

TEST_F(DigestTest, TheLoopChecksEveryMinute) {
  add("Send the deck", "2024-05-06");
  at("2024-05-06 08:58:30");
  // sleep_for now moves the fake time forward instead of waiting for someone to advance it.
  clock.set_auto_advance(true);
  std::atomic<bool> stop{false};
  std::vector<std::string> seen;
  // check() asks for the setting once, before it writes the day file, so each entry of seen is the
  // file as that check found it. The second check's write therefore shows in the third entry. stop
  // is set during the third check, which still runs to its end.
  deps.setting = [&]() -> std::optional<Json> {
    seen.push_back(day_file());
    if (seen.size() == 3) stop = true;
    return Json(true);
  };
  // Checks at 08:59:30 (too early), 09:00:30 (sent) and 09:01:30 (already sent today).
  run(deps, &stop);
  EXPECT_EQ(seen, (std::vector<std::string>{"<none>", "<none>", "2024-05-06"}));
  EXPECT_EQ(posted.size(), 1u);
  // Three sleeps of a minute each: the loop sleeps before the first check and not after the last.
  EXPECT_EQ(clock.elapsed(), std::chrono::minutes(3));
}

TEST_F(DigestTest, TestDigestIgnoresSettingHourAndDay) {
  native::fake::reset_hn();
  setting = Json(false);
  at("2024-05-06 07:00:00");
  // The store is still empty, so there is nothing to post and the answer is false, not an error.
  EXPECT_EQ(send_test_digest(notes, deps.notifier, clock), false);
  add("Send <b>the</b> deck & notes", "2024-05-06");
  // Today is already recorded here, which would keep check() silent; the test digest must go out
  // all the same.
  std::ofstream(deps.day_file) << "2024-05-06";
  EXPECT_EQ(send_test_digest(notes, Notifier::native(), clock), true);
  const auto sent = native::fake::hn_state().notifications;
  ASSERT_EQ(sent.size(), 1u);
  // The native functions are given the text unescaped.
  EXPECT_EQ(sent[0].body, "Send <b>the</b> deck & notes");
  notes->with([](store::NotesStore& s) {
    EXPECT_TRUE(s.connection().execute_batch("DROP TABLE todos"));
  });
  // The caller gets this fixed sentence; the store's own error text goes only to the log.
  EXPECT_EQ(send_test_digest(notes, deps.notifier, clock).error(), "Couldn't read your to-dos.");
}

}  // namespace
}  // namespace quill::ai::todo_digest
