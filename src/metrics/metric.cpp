/*
 * Converts a tagged metric into an event with a wire name and a JSON object of properties.
 * to_props visits the variant twice, with WireName for the name and with Props for the kind's own
 * keys, then adds the engine and hardware class. Both visitors need an overload for each
 * alternative, so a new kind of metric does not compile until both handle it. Error kinds are
 * translated through one table in both directions, and transcript edits are sized by comparing
 * word lists.
 */
#include "metrics/metric.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "util/text.h"

namespace quill::metrics {
namespace {

// Indexed by the numeric value of ErrorKind, so the entries must stand in the enum's order. Too
// many entries fail to compile, but a missing one only leaves an empty name at the end.
constexpr std::array<std::string_view, ERROR_KIND_COUNT> ERROR_KIND_NAMES = {
    "dictation_transcribe",
    "dictation_mic_open",
    "dictation_mic_start",
    "dictation_model_load",
    "history_save",
    "polish",
    "notes_start",
    "notes_transcribe",
    "notes_segment_save",
    "worker_panic",
    "notes_finish",
    "notes_finalize",
    "answer",
    "screen_answer",
    "knowledge_index",
    "voice_setup",
    "store_in_memory",
};

std::string_view name_of(Stream s) { return s == Stream::mic ? "mic" : "system"; }
std::string_view name_of(DictationMode m) {
  return m == DictationMode::hold ? "hold" : "hands_free";
}
std::string_view name_of(DictationResult r) {
  return r == DictationResult::pasted ? "pasted" : "copied";
}
std::string_view name_of(NoteSource s) {
  return s == NoteSource::meeting ? "meeting" : "quick_note";
}
std::string_view name_of(FileType t) {
  switch (t) {
    case FileType::pdf:
      return "pdf";
    case FileType::docx:
      return "docx";
    case FileType::md:
      return "md";
    case FileType::txt:
      return "txt";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new file type is not handled.
  return "pdf";
}

// JSON has no notation for NaN or infinity, so these become null and the key stays in place.
util::Json number(double v) { return std::isfinite(v) ? util::Json(v) : util::Json(nullptr); }

template <class T>
void put_optional(util::Json& props, const char* key, const std::optional<T>& value) {
  // The value is stored as it is, without the finite check of number(); an optional float
  // therefore needs the explicit form used for battery_pct_per_hour.
  if (value) props[key] = *value;
}

struct Props {
  // Refers to the event's own object, so the overloads write in place. The order of their
  // assignments is the order of the keys in the output.
  util::Json& p;
  void operator()(const NotesStream& m) const {
    p["stream"] = name_of(m.stream);
    p["audio_ms"] = m.audio_ms;
    p["rtf"] = number(m.rtf);
    p["lag_avg_ms"] = m.lag_avg_ms;
    p["lag_max_ms"] = m.lag_max_ms;
    p["guard_dropped"] = m.guard_dropped;
  }
  void operator()(const Dictation& m) const {
    p["words"] = m.words;
    p["latency_ms"] = m.latency_ms;
    p["audio_ms"] = m.audio_ms;
  }
  void operator()(const NotesRecording& m) const {
    p["duration_s"] = number(m.duration_s);
    p["peak_memory_mb"] = number(m.peak_memory_mb);
    if (m.battery_pct_per_hour) p["battery_pct_per_hour"] = number(*m.battery_pct_per_hour);
  }
  void operator()(const Crash&) const {}
  void operator()(const Panic&) const {}
  void operator()(const Regenerate&) const {}
  void operator()(const DictationCancel&) const {}
  void operator()(const PasteLast&) const {}
  void operator()(const TranscriptEdit& m) const {
    p["words_changed"] = m.words_changed;
    p["note_words"] = m.note_words;
    p["edits_per_100_words"] = number(m.edits_per_100_words);
  }
  void operator()(const DictationDone& m) const {
    p["duration_s"] = number(m.duration_s);
    p["words"] = m.words;
    p["mode"] = name_of(m.mode);
    p["result"] = name_of(m.result);
  }
  void operator()(const NoteRecorded& m) const {
    p["duration_s"] = number(m.duration_s);
    p["words"] = m.words;
    p["source"] = name_of(m.source);
    p["live_answers"] = m.live_answers;
  }
  void operator()(const KnowledgeAdded& m) const {
    p["file_type"] = name_of(m.file_type);
    put_optional(p, "pages", m.pages);
    p["chars"] = m.chars;
  }
  void operator()(const AppError& m) const {
    p["kind"] = name(m.kind);
    put_optional(p, "status", m.status);
    put_optional(p, "attempt", m.attempt);
  }
};

struct WireName {
  std::string_view operator()(const NotesStream&) const { return "notes_stream"; }
  std::string_view operator()(const Dictation&) const { return "dictation"; }
  std::string_view operator()(const NotesRecording&) const { return "notes_recording"; }
  std::string_view operator()(const Crash&) const { return "crash"; }
  std::string_view operator()(const Panic&) const { return "panic"; }
  std::string_view operator()(const Regenerate&) const { return "regenerate"; }
  std::string_view operator()(const DictationCancel&) const { return "dictation_cancel"; }
  std::string_view operator()(const PasteLast&) const { return "paste_last"; }
  std::string_view operator()(const TranscriptEdit&) const { return "transcript_edit"; }
  std::string_view operator()(const DictationDone&) const { return "dictation_done"; }
  std::string_view operator()(const NoteRecorded&) const { return "note_recorded"; }
  std::string_view operator()(const KnowledgeAdded&) const { return "knowledge_added"; }
  std::string_view operator()(const AppError&) const { return "app_error"; }
};

// The length of the longest common subsequence, with one row of counters.
std::size_t common_words(const std::vector<std::u32string>& a,
                         const std::vector<std::u32string>& b) {
  if (a.empty() || b.empty()) return 0;
  // After each word of `a`, row[j] is the longest common subsequence of the words read so far and
  // the first j words of `b`. row[0] stays 0, the result for an empty prefix. Time grows with the
  // product of the two lengths, memory only with `b`.
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (const auto& word : a) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before being overwritten, because the next column needs it as its
      // diagonal. For "a b c d" against "b a d c" the row ends as 0 1 1 2 2, so two words are
      // common.
      const std::size_t above = row[j];
      row[j] = word == b[j - 1] ? diagonal + 1 : std::max(row[j - 1], above);
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string_view name(ErrorKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // An integer cast to ErrorKind beyond the table gives an empty view instead of an out-of-range
  // read.
  return i < ERROR_KIND_NAMES.size() ? ERROR_KIND_NAMES[i] : std::string_view();
}

std::optional<ErrorKind> error_kind_from(std::string_view text) {
  for (std::size_t i = 0; i < ERROR_KIND_NAMES.size(); ++i)
    if (ERROR_KIND_NAMES[i] == text) return static_cast<ErrorKind>(i);
  return std::nullopt;
}

util::Json MetricEvent::to_json() const {
  util::Json j = util::Json::object();
  j["name"] = name;
  j["props"] = props;
  return j;
}

std::string event_json(const MetricEvent& event) { return util::to_compact(event.to_json()); }

std::string_view Metric::name() const { return std::visit(WireName{}, value_); }

MetricEvent Metric::to_props(Engine engine, HardwareClass hardware_class) const {
  MetricEvent event;
  event.name = std::string(name());
  // A kind's own key called "engine" or "hardware_class" would be overwritten by the two
  // assignments that follow.
  std::visit(Props{event.props}, value_);
  event.props["engine"] = engine::engine_name(engine);
  event.props["hardware_class"] = engine::select::hardware_class_name(hardware_class);
  return event;
}

Metric Metric::transcript_edit(std::string_view old_text, std::string_view new_text,
                               std::uint32_t note_words) {
  const auto before = util::whitespace_words(old_text);
  const auto after = util::whitespace_words(new_text);
  const std::size_t common = common_words(before, after);
  TranscriptEdit m;
  // A replaced word counts once, not as a removal plus an addition: "the cat sat" to "the dog sat"
  // gives max(3, 3) - 2 = 1. The common length cannot exceed either list, so the unsigned
  // subtraction does not wrap.
  m.words_changed = static_cast<std::uint32_t>(std::max(before.size(), after.size()) - common);
  m.note_words = note_words;
  // A note of zero words divides by one, which keeps the rate finite: one changed word then gives
  // 100. With 200 words it gives 1 * 100 / 200 = 0.5.
  m.edits_per_100_words = m.words_changed * 100.0 / (note_words == 0 ? 1.0 : note_words);
  return m;
}

}  // namespace quill::metrics
