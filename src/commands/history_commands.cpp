/*
 * Turns command calls from the page into queries on the shared dictation history and events for
 * the dictation worker. The handlers read their arguments and shared objects first, and the first
 * one that fails answers its error and ends the call, so nothing has been changed by then. Queries
 * run under the store's lock inside with(), and the reply is built from their result afterwards.
 * The statistics rest on the daily table rather than on the listed dictations, so a purge doesn't
 * lower them.
 */
#include "commands/history_commands.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "commands/arm_support.h"
#include "commands/binding.h"
#include "dictation/app_lists.h"
#include "dictation/event.h"
#include "platform/native/window_server.h"
#include "util/clock.h"

namespace quill::commands {

namespace {

// Typing is taken as 1,500 ms a word (40 words a minute).
constexpr std::int64_t TYPING_MS_PER_WORD = 1500;

// Saturates instead of wrapping. The products for speed and saved time are computed in 128 bits,
// since a large word total times 60,000 may not fit in 64.
std::int64_t clamp64(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

util::Json DictationStats::to_json() const {
  util::Json out = util::Json::object();
  out["totalWords"] = total_words;
  out["wpm"] = wpm;
  out["streakDays"] = streak_days;
  out["savedMs"] = saved_ms;
  return out;
}

// Combines three reads: the totals, today's day number and the days that have an entry. The first
// failing read ends it with that error. For example, 300 words in 120,000 ms give 300 * 60000 /
// 120000 = 150 words a minute and 300 * 1500 - 120000 = 330,000 ms saved.
store::SqlResult<DictationStats> dictation_stats(store::Connection& history, std::int64_t now_ms) {
  // SUM over an empty table is NULL, which COALESCE turns into 0 so both columns read as integers.
  auto totals =
      history.first_row("SELECT COALESCE(SUM(words), 0), COALESCE(SUM(speaking_ms), 0) FROM daily");
  if (!totals) return std::unexpected(totals.error());
  auto words = totals->int64(0);
  if (!words) return std::unexpected(words.error());
  auto speaking = totals->int64(1);
  if (!speaking) return std::unexpected(speaking.error());
  // 'localtime' shifts the seconds to the local wall clock before the division, so the day number
  // changes at local midnight. 1,773,140,400 s is day 20522 in UTC, but at UTC+14 it is already
  // day 20523.
  auto today = history.query_value<std::int64_t>(
      "SELECT CAST(strftime('%s', ?1 / 1000, 'unixepoch', 'localtime') AS INTEGER) / 86400",
      now_ms);
  if (!today) return std::unexpected(today.error());
  auto days = history.query_column<std::int64_t>("SELECT day FROM daily");
  if (!days) return std::unexpected(days.error());

  DictationStats s;
  const std::int64_t w = *words;
  const std::int64_t ms = *speaking;
  s.total_words = w;
  // No speaking time gives a speed of 0 instead of a division by zero.
  s.wpm = ms == 0 ? 0 : clamp64(static_cast<__int128>(w) * 60000 / ms);
  // The streak still shows before the day's first dictation: it may start yesterday.
  const std::unordered_set<std::int64_t> set(days->begin(), days->end());
  std::int64_t day = set.contains(*today) ? *today : *today - 1;
  // Walks back until the first day without an entry. If neither today nor yesterday has one, the
  // loop doesn't run and the streak is 0.
  while (set.contains(day)) {
    ++s.streak_days;
    --day;
  }
  // Speaking more slowly than typing saves nothing: 10 words in 20,000 ms would give 15,000 -
  // 20,000, which is shown as 0.
  s.saved_ms = std::max<std::int64_t>(
      0, clamp64(static_cast<__int128>(w) * TYPING_MS_PER_WORD - static_cast<__int128>(ms)));
  return s;
}

// Declares `var` in the handler's scope and leaves the handler with an error reply if it holds
// none. It expands to two statements, so it can't be the body of an unbraced if, and it needs a
// parameter named `call`.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

using HistoryStore = store::SharedStore<history::History>;

void arm_dictation_stats(shell::App& app, shell::CommandCall& call) {
  BIND(history, shared<HistoryStore>(app, call, "history"));
  const std::int64_t now = util::now_ms_since_epoch(util::system_clock());
  // One lock for the three queries, so a dictation being written is seen whole or not at all.
  auto stats =
      (*history)->with([&](history::History& h) { return dictation_stats(h.connection(), now); });
  if (!stats) return (void)call.reply.error(stats.error().text());
  call.reply.ok(stats->to_json());
}

void arm_list_dictation_history(shell::App& app, shell::CommandCall& call) {
  BIND(search, arg<std::string>(call, "search"));
  // With "cursor" (null for the top) a page read by time and id, {"entries", "next"}; without
  // it the rows at "offset", as the callers that don't page have them.
  bool bytes = false;
  // The presence of the key decides, not its value: a null cursor still selects the paged form and
  // means its first page.
  if (detail::lookup(call, "cursor", bytes) || bytes) {
    BIND(limit, arg<std::uint64_t>(call, "limit"));
    BIND(cursor, support::cursor_arg<std::int64_t>(call));
    BIND(size, support::page_size(call, *limit));
    BIND(history, shared<HistoryStore>(app, call, "history"));
    auto page =
        (*history)->with([&](history::History& h) { return h.list_page(*search, *size, *cursor); });
    if (!page) return (void)call.reply.error(page.error().text());
    return (void)call.reply.ok(support::json_page("entries", *page));
  }
  BIND(offset, arg<std::uint64_t>(call, "offset"));
  BIND(limit, arg<std::uint64_t>(call, "limit"));
  BIND(history, shared<HistoryStore>(app, call, "history"));
  // The store takes 32-bit numbers. Larger values are capped, because a plain cast would wrap: an
  // offset of 4,294,967,296 would become 0 and return the top of the list.
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  auto list = (*history)->with([&](history::History& h) {
    return h.list(*search, static_cast<std::uint32_t>(std::min(*offset, most)),
                  static_cast<std::uint32_t>(std::min(*limit, most)));
  });
  if (!list) return (void)call.reply.error(list.error().text());
  call.reply.ok(support::json_list(*list));
}

void arm_set_dictation_history(shell::App& app, shell::CommandCall& call) {
  BIND(keep, arg<bool>(call, "keep"));
  BIND(days, arg<std::int64_t>(call, "days"));
  BIND(excluded, arg<std::vector<std::string>>(call, "excluded"));
  BIND(dictation, shared<dictation::EventSender>(app, call, "dictation"));
  BIND(history, shared<HistoryStore>(app, call, "history"));
  // Set before the purge below, which is given no day count of its own. With 0 days the worker is
  // told not to save even if `keep` is true, or new dictations would be kept under a setting that
  // holds none.
  history::KEEP_DAYS.store(*days);
  (void)(*dictation)->send(dictation::Event::History{std::move(*excluded), *keep && *days != 0});
  // Days already kept go at once (0 empties the list); the daily totals stay.
  history::History::purge(*history, util::system_clock());
  call.reply.ok(nullptr);
}

// Works from the arguments alone and stores nothing. A list that is absent or null counts as not
// stored, which is different from a wrong type, which is an error.
void arm_history_excluded_apps(shell::App&, shell::CommandCall& call) {
  BIND(excluded, opt_arg<std::vector<std::string>>(call, "excluded"));
  BIND(removed, opt_arg<std::vector<std::string>>(call, "removed"));
  auto lists = dictation::history_exclusions(*excluded, *removed);
  util::Json defaults = util::Json::array();
  for (const auto& app : dictation::never_read_groups())
    defaults.push_back({{"name", app.name}, {"ids", app.ids}, {"listed", app.listed}});
  call.reply.ok(util::Json{
      {"defaults", std::move(defaults)}, {"excluded", lists.excluded}, {"removed", lists.removed}});
}

void arm_paste_dictation(shell::App& app, shell::CommandCall& call) {
  BIND(text, arg<std::string>(call, "text"));
  BIND(dictation, shared<dictation::EventSender>(app, call, "dictation"));
  // Quill steps back first, so the application used before its window was clicked is in front
  // again when the worker pastes.
  (void)app.run_on_main_thread([] { ws_deactivate_app(); });
  (void)(*dictation)->send(dictation::Event::PasteText{std::move(*text)});
  // Null says the request was handed over, not that the text was pasted. The results of both steps
  // are dropped, so a worker that has stopped gives the same answer.
  call.reply.ok(nullptr);
}

#undef BIND

}  // namespace quill::commands
