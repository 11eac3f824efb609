// The cloud cleanup of transcript and dictated text: the live line cleanup of a meeting being
// recorded (the worker fed by the capture's channel), the cleanup request and reply, the checks a
// cleaned line must pass before it replaces the raw text, the batches of the re-clean, the body of
// the dictation polish request and the word split of the transcript-line edit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/cleanup.h"
#include "util/json.h"

namespace quill::shell {
class App;
}
namespace quill::store {
class NotesStore;
template <class T>
class SharedStore;
}  // namespace quill::store

namespace quill::ai::notes_finalize {
class Backend;
struct LlmError;
}  // namespace quill::ai::notes_finalize

namespace quill::ai::notes_cleanup {

// ---- dictation polish ----

inline constexpr std::size_t POLISH_DICTIONARY_ENTRIES = 200;
inline constexpr std::size_t POLISH_DICTIONARY_BYTES = 4'000;

// {"text", "audio_ms", "dictionary", "mode": "selection" only for a selected text}. The
// dictionary sent is its leading entries within 200 entries and 4,000 bytes; the first entry that
// does not fit ends it.
util::Json polish_body(std::string_view text, std::uint64_t audio_ms,
                       const std::vector<std::string>& dictionary, bool selection);

// ---- the transcript-line edit ----

// The words of a line: pieces between white space, each trimmed at both ends of . , ; : ! ? " ' ( )
// and dropped when nothing is left.
std::vector<std::string> punctuation_trimmed_words(std::string_view text);

// ---- cleanup request and reply ----

// The channel from the meeting capture (Begin = Start, AddLine = Line, End = Stop,
// Forget = Discard).
using Msg = notes::cleanup::Msg;

// A live batch goes once more than this much fresh speech has gathered.
inline constexpr std::int64_t BATCH_SPEECH_MS = 89'999;
// A line goes out in at most this many batches of the worker.
inline constexpr std::uint8_t MAX_TRIES = 2;
// The context stops growing once it covers more than this.
inline constexpr std::int64_t CONTEXT_MS = 59'999;
// The re-clean closes a batch once its speech reaches this.
inline constexpr std::int64_t RECLEAN_BATCH_MS = 90'000;

inline constexpr std::string_view CLEANUP_PATH = "/v1/notes/cleanup";

// One line of the meeting as the live cleanup and the re-clean hold it.
struct PendingLine {
  std::string stream;
  std::string text;
  std::optional<std::string> clean;
  std::int64_t id = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::uint8_t tries = 0;
};

struct CleanupSegment {
  std::string stream;
  std::string text;
  std::int64_t id = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const CleanupSegment&) const = default;
};

struct CleanupBatch {
  std::vector<CleanupSegment> segments;
  std::string context;

  // {"segments": [{"id", "start_ms", "end_ms", "stream", "text"}...], "context"}
  std::string body() const;
  bool operator==(const CleanupBatch&) const = default;
};

struct CleanedLine {
  std::int64_t id = 0;
  std::string text;
  bool operator==(const CleanedLine&) const = default;
};

// The reply {"lines": [{"id", "text"}...]}; each record may also come as an array of its values.
struct CleanupResponse {
  std::vector<CleanedLine> lines;
  static std::expected<CleanupResponse, std::string> read(std::string_view body);
};

// The context of a batch that follows lines[0, n): about the last 60 s of cleaned lines,
// "{stream}: {clean}" each, oldest first, joined with "\n".
std::string context_text(const std::vector<PendingLine>& lines, std::size_t n);

// The re-clean's batches: runs of uncleaned lines closing at 90 s of speech, each with the
// context of the cleaned lines before it.
std::vector<CleanupBatch> all_uncleaned_batches(const std::vector<PendingLine>& lines);

// One cleanup call for a meeting's batch.
std::expected<std::vector<CleanedLine>, notes_finalize::LlmError> send_batch(
    const notes_finalize::Backend& backend, std::int64_t note_id, const CleanupBatch& batch);

// ---- acceptance ----

// Which cleaned texts may replace their raw lines, tidied; (id, text) in reply order.
std::vector<std::pair<std::int64_t, std::string>> accept_cleaned(
    const std::vector<PendingLine>& raw, const std::vector<CleanedLine>& cleaned);

// ---- the live worker ----

class Worker {
 public:
  void on(const Msg& msg);
  std::optional<CleanupBatch> next_batch() const;
  // Nothing when no batch is due; else one batch was tried and the accepted pairs come back.
  std::optional<std::vector<std::pair<std::int64_t, std::string>>> send_next(
      const notes_finalize::Backend* backend);
  // Stores the clean text of the first pending line with that id.
  void set_clean(std::int64_t id, const std::string& text);

  const std::vector<PendingLine>& lines() const { return lines_; }
  std::int64_t note_id() const { return note_id_; }
  bool local_only() const { return local_only_; }
  bool stopping() const { return stopping_; }
  // Reads and clears the drained flag.
  bool take_drain() { return std::exchange(drain_pending_, false); }
  bool drain_pending() const { return drain_pending_; }

 private:
  std::vector<PendingLine> lines_;
  std::int64_t note_id_ = 0;
  bool local_only_ = false;
  bool stopping_ = false;
  bool drain_pending_ = false;
};

using NotesStoreHandle = std::shared_ptr<store::SharedStore<store::NotesStore>>;

// The task body: applies each message, sends the batches that are due, saves and announces the
// accepted texts and starts the notes pass once a stopped meeting has nothing left to send.
// Returns when every sender is gone.
void run(shell::App& app, NotesStoreHandle store, notes::cleanup::CleanupRx rx);

// The notes pass of a meeting whose live cleanup has sent everything, then today's focus.
void finish_drained(shell::App& app, std::int64_t note_id);

}  // namespace quill::ai::notes_cleanup
