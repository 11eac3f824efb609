// Answers: live answers to questions heard or typed in a call, the question asked across all
// meetings and documents, and answers about what is on the screen (streamed while the cloud
// writes them), with the pieces that choose and shape the passages and transcript they draw on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/answer_settings.h"
#include "ai/knowledge_base.h"
#include "ai/notes_finalize.h"
#include "store/notes_store.h"
#include "util/json.h"

namespace quill::shell {
class App;
}

namespace quill::ai::answers {

inline constexpr std::string_view ANSWERS_PATH = "/v1/answers";
inline constexpr std::string_view ASK_PATH = "/v1/notes/ask";
inline constexpr std::string_view SCREEN_PATH = "/v1/screen/analyze";

inline constexpr std::string_view NO_CONNECTION = "No internet connection, so no answer this time.";
inline constexpr std::string_view NOT_WRITTEN = "The answer could not be written. Try again.";
inline constexpr std::string_view CLOUD_DISABLED = "Cloud is disabled";
inline constexpr std::string_view NO_SUCH_NOTE = "No such note";
inline constexpr std::string_view KEPT_AS_HEARD =
    "This note is kept as heard, so AI only answers are off. Pick Knowledge + AI.";
inline constexpr std::string_view NOTHING_MATCHES =
    "None of your meetings or documents mention that.";

// ---- the answer request ----

// The reply of "/v1/answers" and of the question across meetings.
struct Reply {
  std::string answer;
  std::vector<std::string> used;  // passage ids as the request wrote them, as sent back

  // Strict: "answer" a text, "used" (optional) an array of texts and never null; a repeated key
  // or trailing text fail.
  static std::expected<Reply, std::string> read(std::string_view body);
  bool operator==(const Reply&) const = default;
};

// ---- passages and blending ----

inline constexpr std::size_t MAX_PASSAGES = 5;
inline constexpr std::size_t SEARCH_K = 50;
inline constexpr std::size_t PASSAGE_TEXT_BYTES = 2'048;
inline constexpr std::size_t TRANSCRIPT_BYTES = 4'096;
inline constexpr std::int64_t SEARCH_LINE_MS = 15'000;
inline constexpr std::int64_t FULLER_MS = 15'000;
inline constexpr float FOCUS_SCORE = 0.71f;
inline constexpr float FOCUS_GAP = 0.02f;

// The text the knowledge base is searched with: the other side's latest line around the
// question's time followed by the question, or the question alone.
std::string search_text(const store::Note& note, std::int64_t time_ms, std::string_view question);

// Passages whose text is not byte for byte an earlier one's, in order.
std::vector<Passage> distinct_texts(std::vector<Passage> passages);

// A section of one document, scored by the best question score among its passages.
struct Group {
  std::string source;
  std::optional<std::string> section;
  float score = 0;
};
// The position of the passage's group among the first `keep` groups, or `keep`.
std::size_t group_rank(const std::vector<Group>& groups, std::size_t keep, const Passage& passage);

// At most five passages: document passages (a focused section first) and meeting passages.
std::vector<Passage> blend(std::vector<Passage> documents, std::vector<Passage> meetings);

// Meeting passages of meetings other than `note_id`.
std::vector<Passage> passages_from_other_meetings(std::vector<Passage> passages,
                                                  std::int64_t note_id);
// "{source} {mm}:{ss}" for a passage at a meeting time (minutes not wrapped at 60).
std::string time_label(std::string_view source, std::int64_t start_ms);
std::vector<Passage> label_with_time(std::vector<Passage> passages);

// [{"id": "42", "source", "text" (cut to 2,048 bytes on a character boundary)}...]
util::Json passages_json(const std::vector<Passage>& passages);

// The recent transcript [{"speaker", "text"}...], oldest first, at most 4,096 bytes of text, for
// the window ending at `end` (the last line's end when none); refused for a meeting kept as heard.
std::expected<util::Json, std::string> recent(const store::Note& note,
                                              std::optional<std::int64_t> end,
                                              std::int64_t window_ms);

// Sets "instructions" (trimmed) as the body's last key when they are not blank.
void with_instructions(util::Json& body, const std::optional<std::string>& instructions);

// Runs of letters and digits, lower-cased, repeats kept.
std::vector<std::string> question_words(std::string_view question);
// Whether `a` is a fuller wording of `b`: same speaker and mode, asked 0 to 15 s after it, more
// words, and three quarters of b's words among a's.
bool fuller_form(const store::StoredAnswer& a, const store::StoredAnswer& b);

// The passages of a knowledge answer: the chosen documents' passages and (unless past meetings is
// false) other meetings' passages, blended and labelled with their times.
std::expected<std::vector<Passage>, std::string> select_passages(
    KnowledgeBase& kb, std::string_view search, std::string_view keywords, std::int64_t note_id,
    const std::vector<std::string>& documents, std::optional<bool> past_meetings);

// ---- asking across meetings ----

struct MeetingsAnswer {
  std::string answer;
  std::vector<Passage> sources;  // as found, with their own source names
  // {"answer", "sources"}
  util::Json to_json() const;
};

// {"question", "passages", "facts"}
util::Json ask_meetings_body(std::string_view question, const std::vector<Passage>& labelled,
                             const std::optional<std::string>& facts);

std::expected<MeetingsAnswer, std::string> ask_meetings(const notes_finalize::Backend& backend,
                                                        KnowledgeBase& kb,
                                                        std::string_view question,
                                                        const std::optional<std::string>& facts);

// The ask_meetings_question command: the answer's JSON or the error text.
std::expected<util::Json, std::string> ask_meetings_question(
    shell::App& app, std::string_view question, const std::optional<std::string>& facts);

// ---- live answers ----

enum class AnswerMode { KnowledgeAi, AiOnly, Last60s };
std::string_view mode_name(AnswerMode mode);
// The argument binding's reading: any other text is an unknown variant.
std::expected<AnswerMode, std::string> mode_from(std::string_view text);

inline constexpr std::string_view LAST_60S_QUESTION = "Latest question (last 60 s)";
inline constexpr std::int64_t LIVE_WINDOW_MS = 120'000;
inline constexpr std::int64_t LAST_WINDOW_MS = 60'000;

struct Question {
  std::string text;
  std::string speaker;
  std::int64_t time_ms = 0;
  std::optional<std::int64_t> end_ms;
  std::optional<std::int64_t> fired_ms;

  static std::expected<Question, std::string> from_json(const util::Json& value);
};

struct Options {
  std::optional<std::string> ai_model;
  std::optional<std::string> meeting_type;
  std::optional<std::string> answer_length;
  std::optional<std::vector<std::string>> documents;
  std::optional<std::string> facts;
  std::optional<bool> past_meetings;
  std::optional<std::string> instructions;

  // Every key optional; null is the same as absent.
  static std::expected<Options, std::string> from_json(const util::Json& value);
};

// The "/v1/answers" body.
util::Json live_body(std::string_view question, AnswerMode mode,
                     const std::vector<Passage>& passages, util::Json transcript,
                     const Options& options);

// Gathers, asks, and saves the answer (replacing earlier, shorter wordings of the question, or
// giving back an earlier fuller one). `options.documents` is the narrowed list.
std::expected<store::StoredAnswer, std::string> post_answer(
    const notes_finalize::Backend& backend, std::int64_t note_id, const Question& question,
    AnswerMode mode, const Options& options, const NotesStoreHandle& store, KnowledgeBase& kb);

// The answer_question command.
std::expected<store::StoredAnswer, std::string> answer_question(shell::App& app,
                                                                std::int64_t note_id,
                                                                const Question& question,
                                                                AnswerMode mode, Options options);

// ---- screen answers ----

// The run id of the screen answer that may still deliver; 0 for none.
extern std::atomic<std::uint64_t> SCREEN_RUN;
inline constexpr std::string_view SCREEN_STOPPED = "SCREEN_STOPPED";
inline constexpr std::string_view SCREEN_FAILED = "The screen could not be analyzed. Try again.";
inline constexpr std::string_view SCREEN_OFFLINE =
    "No internet connection, so the screen wasn't analyzed.";

// Stores 0 in SCREEN_RUN; the running answer stops at its next check.
void cancel_screen_answer();

struct ScreenReply {
  std::string problem;
  std::string formatted_answer;

  // From {"problem", "formattedAnswer"} or ["problem", "formattedAnswer"], with the reader's
  // messages for anything else.
  static std::expected<ScreenReply, std::string> from_json(const util::Json& value);
  static std::expected<ScreenReply, std::string> read(std::string_view body);
  bool operator==(const ScreenReply&) const = default;
};

// {"screenshots", "facts", "instructions"?}
util::Json screen_body(const std::vector<std::string>& screenshots,
                       const std::optional<std::string>& facts,
                       const std::optional<std::string>& instructions);

// Cuts a byte stream into lines: each complete line (with its newline) is handed over as soon as
// its newline arrives; the bytes after the last newline wait. A line (or a wait for a newline)
// longer than `cap` bytes breaks the stream.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t cap) : cap_(cap) {}
  // Calls `line` for every completed line until it returns false; false when a line returned
  // false or the waiting bytes passed the cap.
  bool feed(std::string_view chunk, const std::function<bool(std::string_view)>& line);
  bool over_cap() const { return over_cap_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::size_t cap_;
  std::string pending_;
  bool over_cap_ = false;
};

using TextCallback = std::function<void(const std::string& text)>;
using CurrentCheck = std::function<bool()>;

struct ScreenRequest {
  std::int64_t note_id = 0;
  std::vector<std::string> screenshots;
  std::int64_t time_ms = 0;
  std::optional<std::string> facts;
  std::optional<std::string> instructions;
};

std::expected<store::StoredAnswer, std::string> analyze_screen(
    const ScreenRequest& request, const NotesStoreHandle& store,
    const notes_finalize::Backend& backend, std::string_view stream_url, const TextCallback& text,
    const CurrentCheck& current, const AnswerSettings& settings = {});

// The answer_screen command: marks `run` as the current screen answer and runs it.
std::expected<store::StoredAnswer, std::string> answer_screen(shell::App& app,
                                                              const ScreenRequest& request,
                                                              std::uint64_t run);

}  // namespace quill::ai::answers
