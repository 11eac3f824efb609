/*
 * Writes finished dictations to the shared history and swaps in the new text when one is polished
 * later. The id returned by a save is what the polish update needs to find its row. Store errors
 * end here, as a log line and a metric, so a caller sees at most a missing id.
 */
#include "dictation/history_writer.h"

#include <fstream>
#include <system_error>

#include "dictation/dictation_log.h"
#include "metrics/sink.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::dictation {

bool mark_once(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(path, ec)) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    log()->warn("dictation: could not save marker {}: {}", path.string(),
                std::error_code(errno, std::generic_category()).message());
  }
  return true;
}

// The clock is kept by reference and must outlive the writer.
HistoryWriter::HistoryWriter(history::HistoryHandle store, std::filesystem::path marker,
                             std::function<void()> notice, const util::Clock& clock)
    : store_(std::move(store)), marker_(std::move(marker)), notice_(std::move(notice)),
      clock_(clock) {}

std::optional<std::int64_t> HistoryWriter::save(const NewDictation& d) {
  if (!store_) return std::nullopt;
  history::NewDictation row;
  row.at = util::now_ms_since_epoch(clock_);
  row.text = d.text;
  row.app_name = d.app_name;
  row.bundle_id = d.app_id;
  row.heard = d.heard;
  row.words = static_cast<std::int64_t>(d.words);
  row.speaking_ms = static_cast<std::int64_t>(d.speaking_ms);
  row.latency_ms = static_cast<std::int64_t>(d.latency_ms);
  auto saved = store_->with([&](history::History& h) { return h.save(row); });
  if (!saved) {
    log()->warn("dictation: history save failed: {}", saved.error().text());
    metrics::record(metrics::AppError{metrics::ErrorKind::history_save, std::nullopt, std::nullopt});
    return std::nullopt;
  }
  // Runs only after a successful save, so a failed first one leaves the notice for a later one.
  // The marker is created even when no notice is set. While it can't be written, each save
  // announces again.
  if (mark_once(marker_) && notice_) notice_();
  return *saved;
}

// Words are counted again from the new text, so the count can't drift from what the row holds.
void HistoryWriter::polished(std::int64_t id, std::string_view text) {
  if (!store_) return;
  const auto words = static_cast<std::int64_t>(util::whitespace_words(text).size());
  auto r = store_->with([&](history::History& h) { return h.replace_text(id, text, words); });
  if (!r) {
    log()->warn("dictation: history polish update failed: {}", r.error().text());
    metrics::record(metrics::AppError{metrics::ErrorKind::history_save, std::nullopt, std::nullopt});
  }
}

}  // namespace quill::dictation
