/*
 * Keeps dictations in one SQLite table and running totals per local day in another. Opening brings
 * a new or an older file to the same schema before a History exists, so the other methods can rely
 * on every column. Saving writes both tables in one transaction; purging and deleting a single
 * dictation leave the totals alone, and only delete_all clears them. Both ways of listing share
 * one order, time and then id, both descending, and build their entries through from_row.
 */
#include "store/history.h"

#include <limits>

#include <fmt/format.h>

#include "util/clock.h"
#include "util/log.h"

namespace quill::history {

using store::Connection;
using store::SqlError;
using store::Statement;
using store::Transaction;

namespace {

auto log() { return util::logger("history"); }

constexpr std::int64_t DAY_MS = 86'400'000;

// The local day number of a time in ms: local wall time read back as if it were UTC. The operand
// is "?1" or a column name, never outside input.
std::string local_day_of(std::string_view operand) {
  // The whole-number division drops the time of day. In Berlin in winter, 1741127400000 is 23:30
  // local, read back as 1741131000 seconds, which gives day 20151; an hour later it is 00:30 and
  // day 20152, though the UTC date is the same.
  return fmt::format("CAST(strftime('%s', {} / 1000, 'unixepoch', 'localtime') AS INTEGER) / 86400",
                     operand);
}

}  // namespace

SqlResult<DictationEntry> DictationEntry::from_row(const Statement& row) {
  DictationEntry e;
  // Columns are read by position, so the selects in list and PAGE_QUERY must keep this order. Only
  // app_name and heard may be NULL.
  auto id = row.int64(0);
  auto at = row.int64(1);
  auto text = row.text(2);
  auto app = row.opt_text(3);
  auto words = row.int64(4);
  auto heard = row.opt_text(5);
  if (!id) return std::unexpected(id.error());
  if (!at) return std::unexpected(at.error());
  if (!text) return std::unexpected(text.error());
  if (!app) return std::unexpected(app.error());
  if (!words) return std::unexpected(words.error());
  if (!heard) return std::unexpected(heard.error());
  e.id = *id;
  e.at = *at;
  e.text = std::move(*text);
  e.app_name = std::move(*app);
  e.words = *words;
  e.heard = std::move(*heard);
  return e;
}

util::Json DictationEntry::to_json() const {
  util::Json j = util::Json::object();
  j["id"] = id;
  j["at"] = at;
  j["text"] = text;
  // A missing value is written as null, not left out, so the key is there for every entry.
  j["appName"] = app_name ? util::Json(*app_name) : util::Json(nullptr);
  j["words"] = words;
  j["heard"] = heard ? util::Json(*heard) : util::Json(nullptr);
  return j;
}

std::string DictationEntry::serialize(const std::vector<DictationEntry>& entries) {
  util::Json array = util::Json::array();
  for (const auto& e : entries) array.push_back(e.to_json());
  return util::to_compact(array);
}

SqlResult<History> History::open(const std::filesystem::path& path) {
  auto conn = Connection::open(path.string());
  if (!conn) return std::unexpected(conn.error());
  store::prepare_connection(*conn);
  // The table is created in its oldest form, even in a new file. The later columns come from the
  // loop below, so new and old files take the same path and end with the same columns.
  if (auto r = conn->execute_batch(
          "CREATE TABLE IF NOT EXISTS dictations (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, "
          "text TEXT NOT NULL, app_name TEXT, bundle_id TEXT, words INTEGER NOT NULL, "
          "speaking_ms INTEGER NOT NULL);"
          "CREATE INDEX IF NOT EXISTS dictations_at ON dictations(at);");
      !r)
    return std::unexpected(r.error());
  static constexpr std::pair<const char*, const char*> ADDED[] = {
      {"latency_ms", "INTEGER"}, {"heard", "TEXT"}, {"polish_rating", "INTEGER"}};
  for (auto [name, type] : ADDED) {
    auto has = conn->query_value<std::int64_t>(
        "SELECT 1 FROM pragma_table_info('dictations') WHERE name = ?1", name);
    if (has) continue;
    // Finding no row is reported as an error too. Here it means that the column is missing and has
    // to be added; any other error ends the opening.
    if (!has.error().no_rows()) return std::unexpected(has.error());
    // Names and types are constants of this file.
    if (auto r =
            conn->execute_batch(fmt::format("ALTER TABLE dictations ADD COLUMN {} {}", name, type));
        !r)
      return std::unexpected(r.error());
  }
  // The presence of the daily table is the sign that the old dictations have been counted, so the
  // totals are filled only once.
  auto daily = conn->query_value<std::int64_t>(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'daily'");
  if (!daily && !daily.error().no_rows()) return std::unexpected(daily.error());
  if (!daily) {
    // Creating and filling the table must commit together. If the empty table were left behind by
    // a crash, the next opening would take it as filled and the old dictations would be missing
    // from the totals.
    auto tx = Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = conn->execute_batch(fmt::format(
            "CREATE TABLE daily (day INTEGER PRIMARY KEY, words INTEGER NOT NULL, "
            "speaking_ms INTEGER NOT NULL, dictations INTEGER NOT NULL);"
            "INSERT INTO daily SELECT {}, SUM(words), SUM(speaking_ms), COUNT(*) FROM dictations "
            "GROUP BY 1;",
            local_day_of("at")));
        !r)
      return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }
  auto version = store::user_version(*conn);
  if (!version) return std::unexpected(version.error());
  // Version 0 is what SQLite gives a file that never set one, so the vacuum is for files not yet
  // marked with 1. VACUUM can't run inside a transaction, so it has to come after the commit
  // above. A failure is only logged and the history opens all the same.
  if (*version < 1) {
    if (auto r = conn->execute_batch("VACUUM; PRAGMA user_version = 1;"); !r)
      log()->warn("history: vacuum failed: {}", r.error().message);
  }
  return History(std::move(*conn));
}

SqlResult<std::vector<DictationEntry>> History::list(std::string_view search, std::uint32_t offset,
                                                     std::uint32_t limit) {
  // instr takes % and _ as plain characters, unlike LIKE, and finds an empty search at position 1,
  // so an empty search lists everything. lower folds only ASCII letters here. The id settles the
  // order of dictations with equal times, without which an offset could repeat or skip them.
  auto stmt = conn_.prepare(
      "SELECT id, at, text, app_name, words, heard FROM dictations\n"
      "WHERE instr(lower(text), lower(?3)) > 0\n"
      "ORDER BY at DESC, id DESC LIMIT ?1 OFFSET ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(std::int64_t{limit}, std::int64_t{offset}, search); !b)
    return std::unexpected(b.error());
  std::vector<DictationEntry> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto e = DictationEntry::from_row(*stmt);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
}

namespace {

// Newest first from the top or from a cursor (the `at` index walked backwards from the cursor's
// place, which an OR in the condition would keep SQLite from seeking to); the search is SQL's
// own, so the LIMIT holds for a search too. ?1 and ?2 go unused from the top.
const std::string PAGE_QUERY =
    "SELECT id, at, text, app_name, words, heard FROM dictations\n"
    "WHERE {}instr(lower(text), lower(?3)) > 0 ORDER BY at DESC, id DESC LIMIT ?4";
// These strings are built at start-up in the order they are defined, so PAGE_QUERY must stay above
// the two made from it.
const std::string PAGE_FROM_TOP = fmt::format(fmt::runtime(PAGE_QUERY), "");
// The pair is compared like the sort order, time first and then id. After the cursor (1000, 7)
// come the rows at 1000 with an id below 7 and all earlier ones.
const std::string PAGE_AFTER = fmt::format(fmt::runtime(PAGE_QUERY), "(at, id) < (?1, ?2) AND ");

}  // namespace

SqlResult<HistoryPage> History::list_page(std::string_view search, std::size_t limit,
                                          const std::optional<HistoryCursor>& after) {
  // A page of no rows has no last row to continue from, so it is answered without a query and
  // without a cursor.
  if (limit == 0) return HistoryPage{};
  auto stmt = conn_.prepare_kept(after ? PAGE_AFTER : PAGE_FROM_TOP);
  if (!stmt) return std::unexpected(stmt.error());
  // One row more than the page holds is asked for, to tell whether anything follows: a limit of 10
  // fetches up to 11, and exactly 10 rows found mean the last page.
  if (auto b = stmt->bind_all(after ? std::optional(after->key) : std::nullopt,
                              after ? std::optional(after->id) : std::nullopt, search,
                              static_cast<std::int64_t>(limit) + 1);
      !b)
    return std::unexpected(b.error());
  return store::read_page<DictationEntry, std::int64_t>(
      *stmt, limit, DictationEntry::from_row, [](const DictationEntry& e) { return e.at; });
}

SqlResult<std::int64_t> History::save(const NewDictation& d) {
  auto tx = Transaction::begin(conn_);
  if (!tx) return std::unexpected(tx.error());
  // The first dictation of a day inserts its row and later ones add to it: a day at 2 words and 1
  // dictation becomes 5 and 2 after a dictation of 3 words.
  if (auto r = conn_.execute(
          fmt::format(
              "INSERT INTO daily (day, words, speaking_ms, dictations) VALUES ({}, ?2, ?3, 1)\n"
              "ON CONFLICT(day) DO UPDATE SET words = words + excluded.words,\n"
              "speaking_ms = speaking_ms + excluded.speaking_ms, dictations = dictations + 1",
              local_day_of("?1")),
          d.at, d.words, d.speaking_ms);
      !r)
    return std::unexpected(r.error());
  // This insert must come after the one into daily. The day is that table's rowid, so a new day's
  // insert sets the last rowid too, and in the other order the caller could get a day number as
  // the id.
  if (auto r = conn_.execute(
          "INSERT INTO dictations (at, text, app_name, bundle_id, words, speaking_ms, latency_ms, "
          "heard)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          d.at, d.text, d.app_name, d.bundle_id, d.words, d.speaking_ms, d.latency_ms, d.heard);
      !r)
    return std::unexpected(r.error());
  std::int64_t id = conn_.last_insert_rowid();
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return id;
}

SqlResult<void> History::replace_text(std::int64_t id, std::string_view text, std::int64_t words) {
  // The right-hand sides of an UPDATE see the row as it was, so heard takes the old text although
  // text is assigned in the same statement. Once heard is set, COALESCE keeps it through further
  // replacements. The day's totals keep the word count given at saving.
  auto r = conn_.execute(
      "UPDATE dictations SET heard = COALESCE(heard, text), text = ?2, words = ?3 WHERE id = ?1",
      id, text, words);
  if (!r) return std::unexpected(r.error());
  return {};
}

SqlResult<void> History::set_polish_rating(std::int64_t id, std::optional<std::int64_t> rating) {
  auto r = conn_.execute("UPDATE dictations SET polish_rating = ?2 WHERE id = ?1", id, rating);
  if (!r) return std::unexpected(r.error());
  return {};
}

SqlResult<void> History::delete_dictation(std::int64_t id) {
  auto r = conn_.execute("DELETE FROM dictations WHERE id = ?1", id);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Sums the day rows, not the dictations, so purged and deleted ones still count. SUM over no rows
// is NULL, which COALESCE turns into 0 for an empty history.
SqlResult<Totals> History::totals() {
  Totals t;
  auto stmt =
      conn_.prepare("SELECT COALESCE(SUM(words), 0), COALESCE(SUM(speaking_ms), 0) FROM daily");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    auto w = stmt->int64(0);
    auto s = stmt->int64(1);
    if (!w) return std::unexpected(w.error());
    if (!s) return std::unexpected(s.error());
    t.words = *w;
    t.speaking_ms = *s;
  }
  auto days = conn_.query_column<std::int64_t>("SELECT day FROM daily");
  if (!days) return std::unexpected(days.error());
  t.days = std::move(*days);
  return t;
}

SqlResult<void> History::delete_all() {
  auto tx = Transaction::begin(conn_);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = conn_.execute_batch("DELETE FROM dictations; DELETE FROM daily;"); !r) return r;
  if (auto r = tx->commit(); !r) return r;
  // Runs only once the deletion is committed, so an error from here means that the file wasn't
  // compacted, not that the rows are still there.
  return store::compact_database(conn_);
}

std::int64_t purge_cutoff(std::int64_t now_ms, std::int64_t days) {
  // A very large number of days would overflow the subtraction and wrap to a cut-off in the
  // future, deleting everything; clamp it to the oldest representable time instead. The check
  // itself must not overflow either (`now_ms - MIN` did, for any time after 1970).
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  std::int64_t span = 0;
  std::int64_t cutoff = 0;
  // The subtraction runs only if the product fits. 106'000'000'000 days make about 9.16e18 ms,
  // which fits in 64 bits; 200'000'000'000 make about 1.73e19 and give the minimum.
  if (__builtin_mul_overflow(days, DAY_MS, &span) || __builtin_sub_overflow(now_ms, span, &cutoff))
    return MIN;
  return cutoff;
}

void History::purge(const HistoryHandle& handle, const util::Clock& clock) {
  const std::int64_t now = util::now_ms_since_epoch(clock);
  handle->with([&](History& h) {
    const std::int64_t days = KEEP_DAYS.load(std::memory_order_relaxed);
    if (days < 0) return;
    // The bound is inclusive: a dictation exactly KEEP_DAYS old goes. With 0 days the cut-off is
    // now itself, so everything up to this moment is deleted.
    auto r = h.conn_.execute("DELETE FROM dictations WHERE at <= ?1", purge_cutoff(now, days));
    if (!r) log()->warn("history: purge failed: {}", r.error().message);
  });
}

void History::purge_loop(HistoryHandle handle, util::Clock& clock, const std::atomic<bool>* stop) {
  // The flag is looked at only between rounds, so setting it takes effect when the current sleep
  // ends.
  while (!(stop && stop->load())) {
    auto start = clock.now();
    purge(handle, clock);
    auto took =
        std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(clock.now() - start);
    log()->debug("startup: history purge took {:.1f}ms", took.count());
    clock.sleep_for(PURGE_INTERVAL);
  }
}

}  // namespace quill::history
