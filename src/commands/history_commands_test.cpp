// The dictation history commands: statistics and streak under a pinned time zone, search and
// paging, the history settings with their purge, and pasting again.
#include "commands/history_commands.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "dictation/app_lists.h"
#include "platform/native/fake/window_server_fake.h"
#include "store/history.h"
#include "support/pinned_zone.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

constexpr std::int64_t DAY = 86'400'000;
// 2026-03-10 11:00:00 UTC.
constexpr std::int64_t NOW = 1'773'140'400'000;

using quill::test::PinnedZone;

// A new in-memory database for each call, so cases in a loop don't see one another's rows.
history::History fresh() { return std::move(*history::History::open(":memory:")); }

// Returns nothing because ASSERT_TRUE needs a void function; a failure ends this helper but not
// the test that called it.
void save(history::History& h, std::int64_t at, std::int64_t words, std::int64_t speaking_ms,
          const std::string& text = "words") {
  history::NewDictation d;
  d.at = at;
  d.text = text;
  d.words = words;
  d.speaking_ms = speaking_ms;
  ASSERT_TRUE(h.save(d).has_value());
}

TEST(DictationStats, EmptyHistoryIsAllZero) {
  auto h = fresh();
  auto s = dictation_stats(h.connection(), NOW);
  ASSERT_TRUE(s.has_value());
  // Comparing the dumped text checks the order of the keys along with the zeros.
  EXPECT_EQ(s->to_json().dump(), R"({"totalWords":0,"wpm":0,"streakDays":0,"savedMs":0})");
}

// NOW is 11:00 in the pinned zone, so going back whole multiples of 24 hours lands on separate
// calendar days.
TEST(DictationStats, StreakCountsBackFromTodayOrYesterday) {
  PinnedZone utc("UTC");
  struct Case {
    std::vector<int> days_ago;
    std::int64_t streak;
  };
  // The gap cases matter most: with entries today and three days ago the count stops at 1, and
  // with the latest entry two days ago it is 0, however many days lie before it.
  const Case cases[] = {
      {{1, 2, 3}, 3},     // none today yet: the streak still shows
      {{0, 1, 2, 3}, 4},  //
      {{0, 3}, 1},        //
      {{2, 3}, 0},        // nothing today or yesterday
      {{0}, 1},
  };
  for (const auto& c : cases) {
    auto h = fresh();
    for (int d : c.days_ago) save(h, NOW - d * DAY, 1, 1000);
    EXPECT_EQ(dictation_stats(h.connection(), NOW)->streak_days, c.streak)
        << ::testing::PrintToString(c.days_ago);
  }
}

TEST(DictationStats, SpeedAndTimeSaved) {
  struct Case {
    std::int64_t words, ms, wpm, saved;
  };
  // The three cases are a fast speaker, a slow one and no speaking time. 10 words in 20,000 ms are
  // 30 a minute, below the assumed typing speed, so the saved time stops at 0. 5 words in 0 ms
  // have speed 0 but still save 5 * 1500 = 7,500 ms.
  for (auto c : {Case{300, 120'000, 150, 330'000}, Case{10, 20'000, 30, 0}, Case{5, 0, 0, 7'500}}) {
    auto h = fresh();
    save(h, NOW, c.words, c.ms);
    auto s = dictation_stats(h.connection(), NOW);
    EXPECT_EQ(s->total_words, c.words);
    EXPECT_EQ(s->wpm, c.wpm) << c.words;
    EXPECT_EQ(s->saved_ms, c.saved) << c.words;
  }
}

TEST(DictationStats, DaysAreLocalDays) {
  // One dictation half an hour before NOW and one 26 hours before it. In UTC they fall on today
  // and yesterday; at UTC+14 the first is past local midnight (today) and the second two local
  // days back, so the streak is 1.
  for (auto [zone, streak] : {std::pair{"UTC", 2}, std::pair{"Pacific/Kiritimati", 1}}) {
    // Has to be in force for both the saving and the query, since each works out a local day. At
    // UTC+14 NOW is 01:00 on 11 March, so the two dictations fall at 00:30 that day and at 23:00
    // on 9 March, leaving 10 March empty.
    PinnedZone pinned(zone);
    auto h = fresh();
    save(h, NOW - 30 * 60'000, 1, 100);
    save(h, NOW - 26 * 3'600'000, 1, 100);
    EXPECT_EQ(dictation_stats(h.connection(), NOW)->streak_days, streak) << zone;
  }
}

// Takes the history handle from the app's own state, so rows added by a test are the ones the
// commands read.
class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.register_shared_objects();
    history = env.app().state<store::SharedStore<history::History>>();
  }
  // Each row counts 2 words and 1,000 ms, which the word totals in the tests below rely on.
  void add(std::int64_t at, const std::string& text) {
    history->with([&](history::History& h) { save(h, at, 2, 1000, text); });
  }
  std::vector<std::string> texts(Json list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["text"].get<std::string>());
    return out;
  }
  CommandApp env;
  store::StoreHandle<history::History> history;
};

// The command reads the system clock, so the row is saved at the real time instead of NOW;
// otherwise it wouldn't count towards today's streak.
TEST_F(HistoryCommands, StatsThroughTheShell) {
  EXPECT_EQ(env.call("dictation_stats").value().dump(),
            R"({"totalWords":0,"wpm":0,"streakDays":0,"savedMs":0})");
  add(util::now_ms_since_epoch(util::system_clock()), "just now");
  auto stats = env.call("dictation_stats").value();
  EXPECT_EQ(stats["totalWords"], 2);
  EXPECT_EQ(stats["streakDays"], 1);
}

// Rows are added oldest first and expected back in reverse, which shows that the time sets the
// order. The search text "DECK" has to match both spellings.
TEST_F(HistoryCommands, SearchIgnoresAsciiCaseAndPagesNewestFirst) {
  const std::int64_t now = util::now_ms_since_epoch(util::system_clock());
  add(now - 3000, "send the deck");
  add(now - 2000, "Call Ana");
  add(now - 1000, "the DECK again");
  auto all = env.call("list_dictation_history", {{"search", ""}, {"offset", 0}, {"limit", 10}});
  EXPECT_EQ(texts(all.value()),
            (std::vector<std::string>{"the DECK again", "Call Ana", "send the deck"}));
  EXPECT_EQ(all.value()[0].size(), 6u);  // id, at, text, appName, words, heard
  auto found =
      env.call("list_dictation_history", {{"search", "DECK"}, {"offset", 0}, {"limit", 10}});
  EXPECT_EQ(texts(found.value()), (std::vector<std::string>{"the DECK again", "send the deck"}));
  auto page = env.call("list_dictation_history", {{"search", ""}, {"offset", 1}, {"limit", 1}});
  EXPECT_EQ(texts(page.value()), std::vector<std::string>{"Call Ana"});
  // An offset past the last row is not an error; the answer is an empty array.
  EXPECT_EQ(
      env.call("list_dictation_history", {{"search", ""}, {"offset", 5}, {"limit", 10}}).value(),
      Json::array());
  // A negative offset is refused when the argument is read, before it could turn into a huge
  // unsigned number.
  EXPECT_EQ(
      env.call("list_dictation_history", {{"search", ""}, {"offset", -1}, {"limit", 1}}).error(),
      "invalid args `offset` for command `list_dictation_history`: invalid value: integer "
      "`-1`, expected u64");
}

// With "cursor" the list comes a page at a time with the next page's cursor, searched in the
// store; without it the reply stays the array of rows.
TEST_F(HistoryCommands, PagesCarryTheNextCursorAndTheSearch) {
  const std::int64_t now = util::now_ms_since_epoch(util::system_clock());
  for (int i = 0; i < 5; ++i) add(now - 5000 + i, i == 1 ? "the deck" : fmt::format("line {}", i));
  auto first =
      env.call("list_dictation_history", {{"search", ""}, {"limit", 2}, {"cursor", nullptr}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(texts((*first)["entries"]), (std::vector<std::string>{"line 4", "line 3"}));
  ASSERT_TRUE((*first)["next"].is_string());
  auto rest = env.call("list_dictation_history",
                       {{"search", ""}, {"limit", 5}, {"cursor", (*first)["next"]}});
  ASSERT_TRUE(rest.has_value()) << rest.error();
  EXPECT_EQ(texts((*rest)["entries"]), (std::vector<std::string>{"line 2", "the deck", "line 0"}));
  EXPECT_EQ((*rest)["next"], nullptr);
  // One match fills a page of one row exactly, yet `next` is null: a full page alone doesn't
  // promise another.
  auto found =
      env.call("list_dictation_history", {{"search", "DECK"}, {"limit", 1}, {"cursor", nullptr}});
  EXPECT_EQ(texts((*found)["entries"]), std::vector<std::string>{"the deck"});
  EXPECT_EQ((*found)["next"], nullptr);

  struct Refused {
    Json args;
    const char* error;
  };
  // 0 and 2001 lie just outside the allowed 1 to 2000. The last case shows that the paged form
  // still requires a limit, and the error is the one for a missing key.
  for (const auto& c : std::vector<Refused>{
           {{{"search", ""}, {"limit", 0}, {"cursor", nullptr}},
            "invalid args `limit` for command `list_dictation_history`: a page holds 1 to 2000 "
            "rows"},
           {{{"search", ""}, {"limit", 2001}, {"cursor", nullptr}},
            "invalid args `limit` for command `list_dictation_history`: a page holds 1 to 2000 "
            "rows"},
           {{{"search", ""}, {"limit", 2}, {"cursor", "7"}},
            "invalid args `cursor` for command `list_dictation_history`: not a page cursor"},
           {{{"search", ""}, {"cursor", nullptr}},
            "command list_dictation_history missing required key limit"},
       }) {
    auto r = env.call("list_dictation_history", c.args);
    ASSERT_FALSE(r.has_value()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

// The cases run one after another on the same store, so the rows left go from 2 to 1 to 0. The
// order must stay from the mildest setting to the strictest, as purged rows don't come back.
TEST_F(HistoryCommands, SettingsTellTheWorkerAndPurgeAtOnce) {
  const std::int64_t now = util::now_ms_since_epoch(util::system_clock());
  add(now - 10 * DAY, "ten days old");
  add(now - 1000, "fresh");
  auto count = [&] {
    return env.call("list_dictation_history", {{"search", ""}, {"offset", 0}, {"limit", 100}})
        .value()
        .size();
  };
  // Taken while both rows exist, so it holds 4 words. The last check compares against it after
  // those rows are gone.
  auto stats_before = env.call("dictation_stats").value();
  struct Case {
    bool keep;
    std::int64_t days;
    std::size_t left;
    bool worker_keeps;
  };
  // Forever keeps everything; a week drops the old one; 0 drops all and keeps nothing new.
  for (auto c : {Case{true, -1, 2, true}, Case{true, 7, 1, true}, Case{true, 0, 0, false}}) {
    ASSERT_TRUE(env.call("set_dictation_history",
                         {{"keep", c.keep}, {"days", c.days}, {"excluded", {"Slack", "com.x.y"}}})
                    .value()
                    .is_null());
    // The setting is shared by the whole process, not held by this app. The last call of the test
    // leaves it at -1, which keeps everything.
    EXPECT_EQ(history::KEEP_DAYS.load(), c.days);
    EXPECT_EQ(count(), c.left) << c.days;
    // Takes one event per round. Leaving it in the queue would make the next round read the
    // settings of this one.
    auto e = env.dictation_rx.try_recv();
    ASSERT_TRUE(e.has_value());
    auto* settings = std::get_if<dictation::Event::History>(&*e);
    ASSERT_NE(settings, nullptr);
    // For 0 days this is false although `keep` was sent as true: the worker must not save what a
    // purge would delete again.
    EXPECT_EQ(settings->save, c.worker_keeps);
    EXPECT_EQ(settings->excluded, (std::vector<std::string>{"Slack", "com.x.y"}));
  }
  // Keeping switched off deletes nothing by itself; the day totals outlive every purge.
  add(now, "again");
  ASSERT_TRUE(env.call("set_dictation_history",
                       {{"keep", false}, {"days", -1}, {"excluded", Json::array()}})
                  .has_value());
  // The row stays because -1 days deletes nothing; switching off `keep` concerns new dictations,
  // as the event below shows.
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(std::get<dictation::Event::History>(*env.dictation_rx.try_recv()).save, false);
  // Two words more than at the start: the new row adds 2, and the purged rows still count with
  // their 4.
  EXPECT_EQ(env.call("dictation_stats").value()["totalWords"],
            stats_before["totalWords"].get<int>() + 2);
}

TEST_F(HistoryCommands, ExcludedAppsAnswerTheDefaultsByNameAndTheMergedLists) {
  // An old settings file: the page's six macOS identifiers and one addition.
  auto answer =
      env.call("history_excluded_apps", {{"excluded",
                                          {"com.1password.1password", "com.agilebits.onepassword7",
                                           "com.bitwarden.desktop", "com.apple.keychainaccess",
                                           "com.apple.Terminal", "com.googlecode.iterm2", "Slack"}},
                                         {"removed", nullptr}})
          .value();
  const auto& defaults = answer["defaults"];
  // Every default group is sent, including those not listed on this desktop, so the page can name
  // an identifier from an older file.
  ASSERT_EQ(defaults.size(), dictation::never_read_groups().size());
  auto xterm = std::find_if(defaults.begin(), defaults.end(),
                            [](const Json& d) { return d["name"] == "XTerm"; });
  ASSERT_NE(xterm, defaults.end());
  EXPECT_EQ((*xterm)["ids"], (Json{"xterm", "uxterm"}));
  EXPECT_EQ((*xterm)["listed"], true);
  // A macOS application stays a default, unlisted on this desktop.
  auto iterm = std::find_if(defaults.begin(), defaults.end(),
                            [](const Json& d) { return d["name"] == "iTerm"; });
  ASSERT_NE(iterm, defaults.end());
  EXPECT_EQ((*iterm)["listed"], false);
  // The six old identifiers merge into the defaults instead of being added to them, so the list is
  // longer by Slack alone, which comes last.
  auto excluded = answer["excluded"].get<std::vector<std::string>>();
  EXPECT_EQ(excluded.size(), dictation::never_read_apps().size() + 1);
  EXPECT_EQ(excluded.back(), "Slack");
  // The old list lacks XTerm, but that doesn't count as taking it off. Removal has to be stated in
  // `removed`, which was null here.
  EXPECT_EQ(answer["removed"], Json::array());

  // Nothing stored, and XTerm taken off.
  EXPECT_EQ(env.call("history_excluded_apps").value()["excluded"].size(),
            dictation::never_read_apps().size());
  answer =
      env.call("history_excluded_apps", {{"excluded", excluded}, {"removed", {"xterm"}}}).value();
  // Removing one identifier removes its whole group: "xterm" takes "uxterm" with it, so the
  // excluded list is two shorter. It wins even though both are still in the excluded list that was
  // passed in.
  EXPECT_EQ(answer["removed"], (Json{"xterm", "uxterm"}));
  EXPECT_EQ(answer["excluded"].size(), excluded.size() - 2);

  // A single text is not taken as a list of one.
  EXPECT_EQ(env.call("history_excluded_apps", {{"excluded", "Slack"}}).error(),
            "invalid args `excluded` for command `history_excluded_apps`: invalid type: string "
            "\"Slack\", expected a sequence");
}

TEST_F(HistoryCommands, PasteAsksForTheDeactivationThenSendsTheText) {
  // The fake window server's state is shared between tests, so earlier calls are cleared before
  // the recorded ones are compared.
  native::fake::reset_ws();
  ASSERT_TRUE(env.call("paste_dictation", {{"text", "hello there"}}).value().is_null());
  auto e = env.dictation_rx.try_recv();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<dictation::Event::PasteText>(*e).text, "hello there");
  // When the worker has the text, the deactivation already waits for the main thread.
  EXPECT_EQ(env.app().pump(), 1u);
  // The call is recorded once the main thread's queue has run. The single task that pump reported
  // was the deactivation.
  EXPECT_EQ(native::fake::with_ws([](native::fake::WsState& s) { return s.calls; }),
            std::vector<std::string>{"ws_deactivate_app"});
  // With the worker gone the paste is still answered.
  env.dictation_rx = {};
  // The receiver is gone, so the event can't be delivered, but the handler doesn't pass that on to
  // the page.
  EXPECT_TRUE(env.call("paste_dictation", {{"text", "x"}}).value().is_null());
}

}  // namespace
}  // namespace quill::commands
