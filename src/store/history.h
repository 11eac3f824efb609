// The dictation history, "history.db": every saved dictation and one row of totals per local
// calendar day.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/pages.h"
#include "store/shared_store.h"
#include "store/sqlite.h"
#include "util/json.h"

namespace quill::util {
class Clock;
}

namespace quill::history {

using store::SqlResult;

// Days of dictations to keep: negative keeps everything, 0 keeps nothing.
inline std::atomic<std::int64_t> KEEP_DAYS{14};

inline constexpr std::chrono::seconds PURGE_INTERVAL{3600};

// One past dictation as the history shows it.
struct DictationEntry {
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::string text;
  std::optional<std::string> app_name;
  std::int64_t words = 0;
  std::optional<std::string> heard;

  // From a row of (id, at, text, app_name, words, heard).
  static SqlResult<DictationEntry> from_row(const store::Statement& row);
  util::Json to_json() const;
  // A compact JSON array text, "[]" when empty.
  static std::string serialize(const std::vector<DictationEntry>& entries);
  bool operator==(const DictationEntry&) const = default;
};

// A dictation to save.
struct NewDictation {
  std::int64_t at = 0;
  std::string text;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::int64_t words = 0;
  std::int64_t speaking_ms = 0;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::string> heard;
};

struct Totals {
  std::int64_t words = 0;
  std::int64_t speaking_ms = 0;
  std::vector<std::int64_t> days;
};

// Where a page of the history starts: a dictation's time and id.
using HistoryCursor = store::PageCursor<std::int64_t>;
using HistoryPage = store::Page<DictationEntry, std::int64_t>;

class History;
using HistoryHandle = store::StoreHandle<History>;

class History {
 public:
  static SqlResult<History> open(const std::filesystem::path& path);

  store::Connection& connection() { return conn_; }

  // Newest first; `search` is a plain substring test (ASCII letters folded).
  SqlResult<std::vector<DictationEntry>> list(std::string_view search, std::uint32_t offset,
                                              std::uint32_t limit);
  // At most `limit` dictations of the same order and search, those after `after`.
  SqlResult<HistoryPage> list_page(std::string_view search, std::size_t limit,
                                   const std::optional<HistoryCursor>& after);
  // Adds the dictation and its day's totals together; the new id.
  SqlResult<std::int64_t> save(const NewDictation& d);
  // The text replaced after polish; the first recognised text stays in `heard`.
  SqlResult<void> replace_text(std::int64_t id, std::string_view text, std::int64_t words);
  // None takes the rating back.
  SqlResult<void> set_polish_rating(std::int64_t id, std::optional<std::int64_t> rating);
  // Removes one entry; the day totals stay.
  SqlResult<void> delete_dictation(std::int64_t id);
  SqlResult<Totals> totals();
  // Empties both tables and compacts the file.
  SqlResult<void> delete_all();

  // Deletes dictations older than KEEP_DAYS (taking the handle's lock itself).
  static void purge(const HistoryHandle& handle, const util::Clock& clock);
  // The purge thread: purges at once and then every hour after the previous one ended. Returns
  // only when `stop` is set (tests); the application never sets it.
  static void purge_loop(HistoryHandle handle, util::Clock& clock,
                         const std::atomic<bool>* stop = nullptr);

 private:
  explicit History(store::Connection conn) : conn_(std::move(conn)) {}
  store::Connection conn_;
};

// The purge cut-off for `now` and `days` (days >= 0), saturating instead of overflowing.
std::int64_t purge_cutoff(std::int64_t now_ms, std::int64_t days);

}  // namespace quill::history
