// Product metrics: one tagged record per kind of event, and the form the interface forwards to
// the analytics service (a name and an object of properties, with the speech engine and the
// machine's hardware class added last).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/engine.h"
#include "engine/select.h"
#include "util/json.h"

namespace quill::metrics {

using engine::Engine;
using engine::select::HardwareClass;

// The failing operation of an app error.
enum class ErrorKind : std::uint8_t {
  dictation_transcribe,
  dictation_mic_open,
  dictation_mic_start,
  dictation_model_load,
  history_save,
  polish,
  notes_start,
  notes_transcribe,
  notes_segment_save,
  worker_panic,
  notes_finish,
  notes_finalize,
  answer,
  screen_answer,
  knowledge_index,
  voice_setup,
  store_in_memory,
};
inline constexpr int ERROR_KIND_COUNT = 17;

// "dictation_transcribe", ..., "store_in_memory".
std::string_view name(ErrorKind kind);
// The kind with that name, for producers that carry it as text.
std::optional<ErrorKind> error_kind_from(std::string_view name);

enum class Stream : std::uint8_t { mic, system };
enum class DictationMode : std::uint8_t { hold, hands_free };
enum class DictationResult : std::uint8_t { pasted, copied };
enum class NoteSource : std::uint8_t { meeting, quick_note };
enum class FileType : std::uint8_t { pdf, docx, md, txt };

struct NotesStream {
  Stream stream = Stream::mic;
  std::uint64_t audio_ms = 0;
  double rtf = 0;  // engine time over audio time
  std::uint64_t lag_avg_ms = 0;
  std::uint64_t lag_max_ms = 0;
  std::uint32_t guard_dropped = 0;
};
struct Dictation {
  std::uint32_t words = 0;
  std::uint64_t latency_ms = 0;
  std::uint64_t audio_ms = 0;
};
struct NotesRecording {
  double duration_s = 0;
  double peak_memory_mb = 0;
  std::optional<double> battery_pct_per_hour;
};
struct Crash {};
struct Panic {};
struct Regenerate {};
struct DictationCancel {};
struct PasteLast {};
struct TranscriptEdit {
  std::uint32_t words_changed = 0;
  std::uint32_t note_words = 0;
  double edits_per_100_words = 0;
};
struct DictationDone {
  double duration_s = 0;
  std::uint32_t words = 0;
  DictationMode mode = DictationMode::hold;
  DictationResult result = DictationResult::pasted;
};
struct NoteRecorded {
  double duration_s = 0;
  std::uint32_t words = 0;
  NoteSource source = NoteSource::meeting;
  bool live_answers = false;
};
struct KnowledgeAdded {
  FileType file_type = FileType::pdf;
  std::optional<std::uint32_t> pages;
  std::uint64_t chars = 0;
};
struct AppError {
  ErrorKind kind = ErrorKind::dictation_transcribe;
  std::optional<std::uint16_t> status;  // the failed call's status, or a store bit set
  std::optional<std::uint32_t> attempt;
};

// One converted metric: its name and its properties in insertion order.
struct MetricEvent {
  std::string name;
  util::Json props = util::Json::object();

  // {"name": ..., "props": {...}}: the payload of "ab_metric".
  util::Json to_json() const;
  bool operator==(const MetricEvent&) const = default;
};

// The compact JSON text of an event.
std::string event_json(const MetricEvent& event);

class Metric {
 public:
  using Value = std::variant<NotesStream, Dictation, NotesRecording, Crash, Panic, Regenerate,
                             DictationCancel, PasteLast, TranscriptEdit, DictationDone,
                             NoteRecorded, KnowledgeAdded, AppError>;

  template <class T>
  requires std::is_constructible_v<Value, T> Metric(T value) : value_(std::move(value)) {}

  const Value& value() const { return value_; }
  // The wire name ("notes_stream", ..., "app_error").
  std::string_view name() const;
  // The app error this metric is, or null.
  const AppError* app_error() const { return std::get_if<AppError>(&value_); }

  // The name and the properties, followed by "engine" and "hardware_class". A property that is
  // absent leaves no key; a float that is not finite becomes null.
  MetricEvent to_props(Engine engine, HardwareClass hardware_class) const;

  // The size of an edit of a transcript line, counted in whole words (a longest common
  // subsequence of whitespace-separated words, compared byte for byte).
  static Metric transcript_edit(std::string_view old_text, std::string_view new_text,
                                std::uint32_t note_words);

 private:
  Value value_;
};

// A callable that takes anything and does nothing, for metric slots that must be filled.
inline constexpr auto noop = [](auto&&...) {};

}  // namespace quill::metrics
