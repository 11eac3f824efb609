/*
 * Checks the history writer against a real database in a temporary folder, with a fake clock and a
 * pinned time zone so that day boundaries are predictable. The tests save through the writer and
 * then read the tables directly with SQL. They cover daily totals, rollback, the one-time notice
 * and running without a store.
 */
#include "dictation/history_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/pinned_zone.h"
#include "support/temp_dir.h"

namespace quill::dictation {
namespace {

using quill::test::PinnedZone;

// 2025-03-04 23:00 in Berlin (22:00 UTC).
constexpr auto LATE_EVENING = std::chrono::sys_seconds(std::chrono::seconds(1741125600));

// Members are destroyed in reverse order, so the writer goes before the clock it refers to and the
// counter its notice changes.
struct Fixture {
  test::TempDir dir;
  util::FakeClock clock{util::Clock::WallTime(LATE_EVENING)};
  history::HistoryHandle store;
  int notices = 0;
  std::unique_ptr<HistoryWriter> writer;

  Fixture() {
    auto opened = history::History::open(dir.path() / "history.db");
    EXPECT_TRUE(opened);
    store = store::make_shared_store(std::move(*opened));
    writer = std::make_unique<HistoryWriter>(store, dir.path() / "dictation-history-noticed",
                                             [this] { ++notices; }, clock);
  }
  // For queries that must succeed: the result is dereferenced unchecked.
  std::int64_t scalar(std::string_view sql) {
    return *store->with([&](history::History& h) {
      return h.connection().query_value<std::int64_t>(sql);
    });
  }
};

NewDictation dictation(std::string text, std::uint64_t words, std::uint64_t ms) {
  return NewDictation{std::move(text), "Editor", "org.example.editor", std::nullopt, words, ms, 40};
}

// Saves at 23:00, 23:50 and 00:10 Berlin time. All three fall on the same UTC day, so a second
// daily row appears only if days are split by local time.
TEST(HistoryWriter, SumsADayAndStartsANewOneAfterLocalMidnight) {
  PinnedZone berlin("Europe/Berlin");
  Fixture f;
  ASSERT_TRUE(f.writer->save(dictation("one two", 2, 1000)));
  f.clock.advance(std::chrono::minutes(50));
  ASSERT_TRUE(f.writer->save(dictation("three", 1, 500)));
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM daily"), 1);
  EXPECT_EQ(f.scalar("SELECT dictations FROM daily"), 2);
  EXPECT_EQ(f.scalar("SELECT words FROM daily"), 3);
  EXPECT_EQ(f.scalar("SELECT speaking_ms FROM daily"), 1500);
  f.clock.advance(std::chrono::minutes(20));  // 00:10 local, still 23:10 UTC
  ASSERT_TRUE(f.writer->save(dictation("four", 1, 100)));
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM daily"), 2);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM dictations"), 3);
}

// Only the row table is dropped, so the daily table can still be queried and must show no trace of
// the failed save.
TEST(HistoryWriter, AFailedRowRollsBackTheDailyTotal) {
  PinnedZone utc("UTC");
  Fixture f;
  f.store->with([](history::History& h) {
    return h.connection().execute("DROP TABLE dictations");
  });
  EXPECT_EQ(f.writer->save(dictation("lost", 1, 100)), std::nullopt);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM daily"), 0);
  EXPECT_EQ(f.notices, 0);
}

// The second save finds the marker left by the first and stays quiet.
TEST(HistoryWriter, TheFirstSaveIsAnnouncedOnce) {
  PinnedZone utc("UTC");
  Fixture f;
  auto first = f.writer->save(dictation("a", 1, 100));
  auto second = f.writer->save(dictation("b", 1, 100));
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
  EXPECT_EQ(f.notices, 1);
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "dictation-history-noticed"));
}

// The notice fails the test if called, so this also shows that the early return comes before the
// announcement.
TEST(HistoryWriter, NothingIsSavedWithoutAStore) {
  HistoryWriter writer(nullptr, "/nonexistent/marker", [] { FAIL(); });
  EXPECT_EQ(writer.save(dictation("a", 1, 1)), std::nullopt);
}

// The parent folder doesn't exist, so the first call leaves no marker behind and the second
// answers true as well.
TEST(HistoryWriter, AMarkerThatCannotBeWrittenStillAnnounces) {
  EXPECT_TRUE(mark_once("/nonexistent-folder/marker"));
  EXPECT_TRUE(mark_once("/nonexistent-folder/marker"));
}

}  // namespace
}  // namespace quill::dictation
