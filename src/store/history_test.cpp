/*
 * Runs the history against in-memory databases and real files, with a fake clock and a pinned time
 * zone so that ages and day numbers are predictable. The fixture serves the tests that need the
 * shared handle, which purging takes; the others open their own database because they need a file
 * on disk or another zone. Expected values follow from the times given to each save, mostly as
 * offsets from NOW.
 */
#include "store/history.h"

#include <thread>

#include <gtest/gtest.h>

#include "store/test_fixtures.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace quill::history {
namespace {

constexpr std::int64_t NOW = 1748736000000;  // 2025-06-01T00:00:00Z
constexpr std::int64_t DAY = 86'400'000;

class HistoryTest : public ::testing::Test {
 protected:
  // The zone is pinned before any dictation is saved, since saving computes the local day.
  // KEEP_DAYS is shared by the whole process, so its value is noted here and put back in TearDown,
  // or one test's setting would reach the next.
  void SetUp() override {
    store::testing::pin_utc();
    saved_days = KEEP_DAYS.load();
    auto h = History::open(":memory:");
    ASSERT_TRUE(h) << h.error().message;
    handle = store::make_shared_store(std::move(*h));
  }
  void TearDown() override { KEEP_DAYS = saved_days; }

  History& h() { return handle->locked(); }
  // Unless told otherwise, each call adds 2 words and 1500 ms to the day's totals; the purge test
  // counts on both.
  std::int64_t save(std::int64_t at, std::string text = "hello there", std::int64_t words = 2) {
    auto id =
        h().save({at, std::move(text), "Editor", "com.editor", words, 1500, 80, std::nullopt});
    EXPECT_TRUE(id) << id.error().message;
    return *id;
  }
  std::vector<std::int64_t> ids() {
    auto list = h().list("", 0, 1000);
    EXPECT_TRUE(list);
    std::vector<std::int64_t> out;
    for (auto& e : *list) out.push_back(e.id);
    return out;
  }

  std::int64_t saved_days = 14;
  HistoryHandle handle;
  util::FakeClock clock{util::Clock::WallTime(std::chrono::milliseconds(NOW))};
};

TEST_F(HistoryTest, EntryJsonKeepsNullKeys) {
  DictationEntry e{7, -5, "hi", std::nullopt, 1, std::nullopt};
  EXPECT_EQ(DictationEntry::serialize({e}),
            R"([{"id":7,"at":-5,"text":"hi","appName":null,"words":1,"heard":null}])");
  EXPECT_EQ(DictationEntry::serialize({}), "[]");
}

TEST_F(HistoryTest, ListsNewestFirstAndSearchesAsciiCaseFolded) {
  auto a = save(NOW - 3000, "xabcx");
  auto b = save(NOW - 1000, "Élan vital");
  auto c = save(NOW - 1000, "plain");
  // The last two share one time, so the higher id, saved later, comes first.
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{c, b, a}));
  auto found = h().list("ABC", 0, 10);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, a);
  EXPECT_EQ((*found)[0].app_name, "Editor");
  // Only ASCII letters are folded: "É" stays as it is and doesn't match "é", while "ABC" above
  // finds "xabcx".
  EXPECT_TRUE(h().list("élan", 0, 10)->empty());
  EXPECT_EQ(h().list("", 1, 1)->at(0).id, b);
  EXPECT_TRUE(h().list("", 10, 10)->empty());
}

// Pages of the history from a real file: read by time and id, so equal times fall back to the id
// and a dictation deleted or added between two pages neither repeats a row nor drops another.
TEST(HistoryPages, WalkTheListThroughEqualTimesDeletionsAndSearch) {
  store::testing::pin_utc();
  test::TempDir dir;
  auto opened = History::open(dir / "history.db");
  ASSERT_TRUE(opened) << opened.error().message;
  History& h = *opened;
  // Follows the cursors from page to page and collects the ids, starting at the top or at a given
  // cursor.
  auto walk = [&](std::size_t size, std::string_view search = "",
                  std::optional<HistoryCursor> at = std::nullopt) {
    std::vector<std::int64_t> out;
    // The bound ends the walk if a cursor never moves on. Ten dictations at one per page need only
    // 10 rounds.
    for (int n = 0; n < 50; ++n) {
      auto page = h.list_page(search, size, at);
      EXPECT_TRUE(page) << page.error().message;
      if (!page) break;
      EXPECT_LE(page->rows.size(), size);
      for (const auto& e : page->rows) out.push_back(e.id);
      // The page's cursor becomes the start of the next round, and a page without one ends the
      // walk.
      if (!(at = page->next)) break;
    }
    return out;
  };
  for (const char* search : {"", "deck"}) {
    auto empty = h.list_page(search, 10, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->rows.empty());
    EXPECT_FALSE(empty->next);
  }
  // Three dictations in each of three moments, saved out of order.
  for (std::int64_t at :
       {NOW - 2000, NOW, NOW - 1000, NOW, NOW - 2000, NOW - 1000, NOW - 1000, NOW, NOW - 2000})
    ASSERT_TRUE(h.save({at, fmt::format("note {} the Deck", at), std::nullopt, std::nullopt, 3, 100,
                        std::nullopt, std::nullopt}));
  ASSERT_TRUE(
      h.save({NOW - 500, "plain", std::nullopt, std::nullopt, 1, 100, std::nullopt, std::nullopt}));
  // The plain list is the reference that the pages must add up to. All but the "plain" dictation
  // contain "Deck", so decks holds 9 of the 10.
  std::vector<std::int64_t> whole, decks;
  auto listed = h.list("", 0, 1000);
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) {
    whole.push_back(e.id);
    if (e.text != "plain") decks.push_back(e.id);
  }
  ASSERT_EQ(whole.size(), 10u);
  // A page that holds the rest exactly is the last: no cursor to an empty page.
  auto exact = h.list_page("", whole.size(), std::nullopt);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->rows.size(), whole.size());
  EXPECT_FALSE(exact->next);
  // Sizes 1 and 2 end pages inside a group of equal times. 9 fits the search result exactly and 10
  // the whole list, while 11 is more than there is.
  for (std::size_t size : {1u, 2u, 3u, 9u, 10u, 11u}) {
    EXPECT_EQ(walk(size), whole) << size;
    EXPECT_EQ(walk(size, "DECK"), decks) << size;
  }

  // The three newest are those saved at NOW, so this page ends with the last of them and whole[3]
  // is "plain", at NOW - 500.
  auto first = h.list_page("", 3, std::nullopt);
  ASSERT_TRUE(first && first->next);
  // The page's last row and the next page's first go; one newer than all and one at the cursor's
  // own moment (a higher id, so before the cursor in the list's order) come.
  ASSERT_TRUE(h.delete_dictation(whole[2]));
  ASSERT_TRUE(h.delete_dictation(whole[3]));
  ASSERT_TRUE(
      h.save({NOW + 5000, "newest", std::nullopt, std::nullopt, 1, 1, std::nullopt, std::nullopt}));
  ASSERT_TRUE(h.save({first->rows.back().at, "tied", std::nullopt, std::nullopt, 1, 1, std::nullopt,
                      std::nullopt}));
  // Neither deletion shifts the rest, because the cursor is a place in the order and not a count
  // of rows. Both additions sort before it, so exactly the six ids from whole[4] on remain.
  EXPECT_EQ(walk(2, "", first->next), std::vector<std::int64_t>(whole.begin() + 4, whole.end()));
}

// The first replacement moves "first" into heard; the second finds it filled and leaves it, so
// "second" is kept nowhere.
TEST_F(HistoryTest, PolishKeepsTheFirstHeardText) {
  auto id = save(NOW, "first");
  ASSERT_TRUE(h().replace_text(id, "second", 1));
  ASSERT_TRUE(h().replace_text(id, "third", 1));
  auto e = h().list("", 0, 1)->at(0);
  EXPECT_EQ(e.text, "third");
  EXPECT_EQ(e.heard, "first");
}

TEST_F(HistoryTest, PurgeHonoursTheDaysToKeep) {
  // With 14 days the cut-off is exactly this time, and the bound is inclusive, so this one goes
  // while the one a millisecond younger stays.
  auto old = save(NOW - 14 * DAY);
  auto young = save(NOW - 14 * DAY + 1);
  KEEP_DAYS = 14;
  History::purge(handle, clock);
  EXPECT_EQ(ids(), std::vector<std::int64_t>{young});
  (void)old;

  // A negative setting turns purging off, so even a dictation 4000 days old stays beside the young
  // one.
  KEEP_DAYS = -1;
  save(NOW - 4000 * DAY);
  History::purge(handle, clock);
  EXPECT_EQ(ids().size(), 2u);

  // A huge number of days keeps everything instead of wrapping around and deleting it all.
  for (std::int64_t days :
       {std::numeric_limits<std::int64_t>::max(), std::int64_t{200'000'000'000}}) {
    KEEP_DAYS = days;
    History::purge(handle, clock);
    EXPECT_EQ(ids().size(), 2u) << days;
  }

  // The cut-off is now NOW itself, so the dictation saved at this very moment goes as well.
  KEEP_DAYS = 0;
  save(NOW);
  History::purge(handle, clock);
  EXPECT_TRUE(ids().empty());
  // The day totals keep counting what was purged.
  auto totals = h().totals();
  ASSERT_TRUE(totals);
  // Four saves were made in this test, each of 2 words and 1500 ms: 8 words and 6000 ms.
  EXPECT_EQ(totals->words, 8);
  EXPECT_EQ(totals->speaking_ms, 6000);
}

TEST(HistoryCutoff, SaturatesInsteadOfOverflowing) {
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(purge_cutoff(NOW, 1), NOW - DAY);
  EXPECT_EQ(purge_cutoff(NOW, std::numeric_limits<std::int64_t>::max()), MIN);
  EXPECT_EQ(purge_cutoff(-5, std::numeric_limits<std::int64_t>::max()), MIN);
  // This many days come to about 9.16e18 ms, just under the 64-bit limit of about 9.22e18, so the
  // result is an ordinary negative time and not the clamped minimum.
  EXPECT_LT(purge_cutoff(NOW, 106'000'000'000), 0);
}

TEST(HistoryDays, LocalMidnightSplitsDays) {
  // The zone belongs to the process, and the day number is computed from local time, so it is set
  // before the saves and pinned back to UTC at the end.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto h = History::open(":memory:");
  ASSERT_TRUE(h);
  // 23:30 and 00:30 local (CET, UTC+1) fall on the same UTC day.
  const std::int64_t late = 1741127400000;  // 2025-03-04T22:30Z
  ASSERT_TRUE(h->save({late, "a", std::nullopt, std::nullopt, 1, 10, std::nullopt, std::nullopt}));
  ASSERT_TRUE(h->save(
      {late + 3'600'000, "b", std::nullopt, std::nullopt, 2, 20, std::nullopt, std::nullopt}));
  auto totals = h->totals();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->days.size(), 2u);
  EXPECT_EQ(totals->words, 3);
  store::testing::pin_utc();
}

TEST(HistoryOpen, OldFileGetsColumnsAndDayTotalsOnce) {
  store::testing::pin_utc();
  test::TempDir dir;
  auto path = dir / "history.db";
  // Builds a file without the three later columns and without the daily table. Two dictations fall
  // on one day, with 2 + 3 = 5 words, and the third on the next.
  store::testing::make_db(
      path,
      "CREATE TABLE dictations (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, text TEXT NOT NULL,"
      " app_name TEXT, bundle_id TEXT, words INTEGER NOT NULL, speaking_ms INTEGER NOT NULL);",
      fmt::format("INSERT INTO dictations (at, text, words, speaking_ms) VALUES"
                  " ({0}, 'a', 2, 100), ({0} + 1000, 'b', 3, 200), ({0} + {1}, 'c', 4, 300);",
                  NOW, DAY));
  // The second round opens the file that the first one upgraded. The same numbers must come back,
  // which shows that the old dictations aren't counted again.
  for (int round = 0; round < 2; ++round) {
    auto h = History::open(path);
    ASSERT_TRUE(h) << h.error().message;
    auto rows = h->connection().query_value<std::int64_t>("SELECT COUNT(*) FROM daily");
    EXPECT_EQ(*rows, 2);
    EXPECT_EQ(
        *h->connection().query_value<std::int64_t>("SELECT words FROM daily ORDER BY day LIMIT 1"),
        5);
    EXPECT_EQ(*h->connection().query_value<std::int64_t>(
                  "SELECT dictations FROM daily ORDER BY day LIMIT 1"),
              2);
    EXPECT_EQ(*store::user_version(h->connection()), 1);
    auto list = h->list("", 0, 10);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at(0).heard, std::nullopt);
  }
}

TEST_F(HistoryTest, PurgeLoopRunsAtOnceAndThenHourly) {
  KEEP_DAYS = 1;
  save(NOW - 2 * DAY);
  std::atomic<bool> stop{false};
  std::thread loop([&] { History::purge_loop(handle, clock, &stop); });
  // The loop sleeps only after purging, so a sleeper on the clock means that the first purge is
  // done.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(handle->with([](History& h) { return h.list("", 0, 10)->empty(); }));
  // Becomes old enough only after an hour has passed.
  handle->with([&](History& h) {
    // One second on the clock is enough to bring this dictation under the cut-off, but the loop
    // purges again only after the full hour, so it is still listed at 59 minutes.
    return h.save(
        {NOW - DAY + 1000, "x", std::nullopt, std::nullopt, 1, 1, std::nullopt, std::nullopt});
  });
  clock.advance(std::chrono::minutes(59));
  EXPECT_EQ(handle->with([](History& h) { return h.list("", 0, 10)->size(); }), 1u);
  clock.advance(std::chrono::minutes(1));
  // The loop wakes on its own thread: its second purge is waited for.
  EXPECT_TRUE(test::eventually(
      [&] { return handle->with([](History& h) { return h.list("", 0, 10)->empty(); }); }));
  // The flag is set before the clock moves, so that the loop finds it on waking and the join can
  // return.
  stop = true;
  clock.advance(std::chrono::hours(1));
  loop.join();
}

}  // namespace
}  // namespace quill::history
