/*
 * Checks the exact JSON of metrics, the mapping between error kinds and names, and the counting of
 * edited words. The tests are mostly tables of cases, each run through the public functions and
 * compared with text or numbers written out by hand. Comparing compact JSON as text checks the
 * order of the keys and the absence of optional ones along with the values.
 */
#include "metrics/metric.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quill::metrics {
namespace {

using engine::select::HardwareClass;

TEST(MetricProps, EveryVariantInOrderWithEngineAndClassLast) {
  // Neither value can be written in JSON; the cases using them expect null under the key, unlike
  // an empty optional, whose key is missing altogether.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Metric metric;
    const char* name;
    const char* props;  // the variant's own keys; engine and class follow
  };
  // Some kinds appear more than once to cover both the presence and the absence of optional
  // fields, and the names of different enum values. A whole float such as 60 is expected as 60.0,
  // while integer fields have no decimal point.
  const Case cases[] = {
      {NotesStream{Stream::system, 60'000, 0.25, 800, 2'100, 3}, "notes_stream",
       R"("stream":"system","audio_ms":60000,"rtf":0.25,"lag_avg_ms":800,"lag_max_ms":2100,)"
       R"("guard_dropped":3)"},
      {NotesStream{Stream::mic, 0, nan, 0, 0, 0}, "notes_stream",
       R"("stream":"mic","audio_ms":0,"rtf":null,"lag_avg_ms":0,"lag_max_ms":0,"guard_dropped":0)"},
      {Dictation{12, 340, 4'000}, "dictation", R"("words":12,"latency_ms":340,"audio_ms":4000)"},
      {NotesRecording{1800.5, 512.25, 4.5}, "notes_recording",
       R"("duration_s":1800.5,"peak_memory_mb":512.25,"battery_pct_per_hour":4.5)"},
      {NotesRecording{60, inf, std::nullopt}, "notes_recording",
       R"("duration_s":60.0,"peak_memory_mb":null)"},
      {Crash{}, "crash", ""},
      {Panic{}, "panic", ""},
      {Regenerate{}, "regenerate", ""},
      {DictationCancel{}, "dictation_cancel", ""},
      {PasteLast{}, "paste_last", ""},
      {TranscriptEdit{1, 200, 0.5}, "transcript_edit",
       R"("words_changed":1,"note_words":200,"edits_per_100_words":0.5)"},
      {DictationDone{3.5, 9, DictationMode::hands_free, DictationResult::copied}, "dictation_done",
       R"("duration_s":3.5,"words":9,"mode":"hands_free","result":"copied")"},
      {DictationDone{}, "dictation_done",
       R"("duration_s":0.0,"words":0,"mode":"hold","result":"pasted")"},
      {NoteRecorded{600, 1200, NoteSource::quick_note, true}, "note_recorded",
       R"("duration_s":600.0,"words":1200,"source":"quick_note","live_answers":true)"},
      {KnowledgeAdded{FileType::docx, 12, 34'000}, "knowledge_added",
       R"("file_type":"docx","pages":12,"chars":34000)"},
      {KnowledgeAdded{FileType::md, std::nullopt, 10}, "knowledge_added",
       R"("file_type":"md","chars":10)"},
      {AppError{ErrorKind::polish, std::nullopt, std::nullopt}, "app_error", R"("kind":"polish")"},
      {AppError{ErrorKind::answer, 503, 2}, "app_error",
       R"("kind":"answer","status":503,"attempt":2)"},
      {AppError{ErrorKind::notes_finalize, std::nullopt, 4}, "app_error",
       R"("kind":"notes_finalize","attempt":4)"},
  };
  for (const auto& c : cases) {
    const auto event = c.metric.to_props(Engine::WhisperTurbo, HardwareClass::CpuOnly);
    EXPECT_EQ(event.name, c.name);
    EXPECT_EQ(c.metric.name(), c.name);
    const std::string own = c.props;
    // The separating comma is added only when the kind has keys of its own; for a crash the object
    // starts directly with "engine".
    const std::string expected = "{" + own + (own.empty() ? "" : ",") +
                                 R"("engine":"whisper-turbo","hardware_class":"cpu_only"})";
    EXPECT_EQ(util::to_compact(event.props), expected) << c.name;
  }
}

TEST(MetricProps, EngineAndHardwareClassNames) {
  const auto a = Metric(Crash{}).to_props(Engine::Parakeet, HardwareClass::Gpu);
  EXPECT_EQ(util::to_compact(a.props), R"({"engine":"parakeet","hardware_class":"gpu"})");
  const auto b = Metric(Panic{}).to_props(Engine::WhisperSmall, HardwareClass::CpuOnly);
  EXPECT_EQ(b.props["engine"], "whisper-small");
}

TEST(MetricProps, EventJsonHasNameThenProps) {
  // Status 5 stands for history (1) and notes (4) together.
  const auto event = Metric(AppError{ErrorKind::store_in_memory, 5, std::nullopt})
                         .to_props(Engine::Parakeet, HardwareClass::CpuOnly);
  EXPECT_EQ(event_json(event),
            R"({"name":"app_error","props":{"kind":"store_in_memory","status":5,)"
            R"("engine":"parakeet","hardware_class":"cpu_only"}})");
}

TEST(ErrorKinds, EveryNameAndBack) {
  // Written out again in enum order instead of being taken from the table, so that a swapped or
  // renamed entry there makes the test fail.
  const char* names[] = {"dictation_transcribe",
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
                         "store_in_memory"};
  // An assertion that stops the test, because the loop below indexes `names` up to
  // ERROR_KIND_COUNT.
  ASSERT_EQ(std::size(names), static_cast<std::size_t>(ERROR_KIND_COUNT));
  for (int i = 0; i < ERROR_KIND_COUNT; ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(name(kind), names[i]) << i;
    EXPECT_EQ(error_kind_from(names[i]), kind);
  }
  // The lookup does not fold case, so "Polish" is not "polish".
  EXPECT_FALSE(error_kind_from("Polish").has_value());
  // Empty text finds nothing only while each slot of the name table is filled; a forgotten entry
  // would be an empty view and match here.
  EXPECT_FALSE(error_kind_from("").has_value());
}

TEST(TranscriptEdit, CountsChangedWords) {
  struct Case {
    const char* before;
    const char* after;
    std::uint32_t note_words;
    std::uint32_t changed;
    double per_100;
  };
  // The expected count is the longer word list minus the common words. Adding "down" gives 4 - 3 =
  // 1, and clearing three words gives 3 - 0 = 3. The rate then scales by the note's length: two
  // words typed into an empty line of a 10-word note give 2 * 100 / 10 = 20. In the reordered case
  // two of the four words stay in sequence, so 4 - 2 = 2 are changed, and 2 * 100 / 50 = 4.
  const Case cases[] = {
      {"the cat sat", "the dog sat", 200, 1, 0.5},
      {"the cat sat", "the cat sat down", 200, 1, 0.5},
      {"the cat sat", "", 200, 3, 1.5},
      {"", "hello there", 10, 2, 20.0},
      {"", "", 10, 0, 0.0},
      {" \t\n", "\u3000 ", 10, 0, 0.0},
      // Case and punctuation make different words.
      {"Hello world", "hello, world", 100, 1, 1.0},
      // Repeated spaces and line breaks between words change nothing.
      {"one  two\n\nthree", "one two three", 100, 0, 0.0},
      // Unicode white space (an ideographic space) separates words too.
      {"one\u3000two", "one two", 100, 0, 0.0},
      // A meeting of no words divides by one.
      {"a b", "a c", 0, 1, 100.0},
      // Reordering: the longest common run of words is kept.
      {"a b c d", "b a d c", 50, 2, 4.0},
  };
  for (const auto& c : cases) {
    const auto m = Metric::transcript_edit(c.before, c.after, c.note_words);
    // The pointer refers into `m`, which therefore has to be a named local that outlives the
    // checks.
    const auto* edit = std::get_if<TranscriptEdit>(&m.value());
    // Has to stop the test on failure, since the pointer is dereferenced right after.
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->words_changed, c.changed) << c.before << " -> " << c.after;
    EXPECT_EQ(edit->note_words, c.note_words);
    // Compares with a tolerance of a few representable steps, as the rate comes from a
    // floating-point division.
    EXPECT_DOUBLE_EQ(edit->edits_per_100_words, c.per_100) << c.before << " -> " << c.after;
  }
}

}  // namespace
}  // namespace quill::metrics
