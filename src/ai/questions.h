// Question classification: a second opinion from the cloud on whether a line the other side said
// is a question worth answering, within a hard limit; without a verdict in time (or on any failure)
// the interface decides alone. Also the warm-up request and the reasons the interface gives for
// holding a question back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/notes_finalize.h"
#include "util/json.h"

namespace quill::shell {
class App;
}

namespace quill::ai::questions {

inline constexpr std::string_view CLASSIFY_PATH = "/v1/questions/classify";

// One recent line of the other side.
struct Said {
  std::string speaker;
  std::string text;

  // Both keys required, other keys ignored.
  static std::expected<Said, std::string> from_json(const util::Json& value);
};

// The times of the classified line, in ms of the recording; only the log line uses them.
struct LineTimes {
  std::int64_t line_start_ms = 0;
  std::int64_t line_end_ms = 0;
  std::int64_t sent_ms = 0;

  static std::expected<LineTimes, std::string> from_json(const util::Json& value);
};

// The classifier's reply.
struct Verdict {
  bool question = false;
  double asks = 0;
  std::string kind;
  std::optional<double> same;

  // Strict: a repeated key, a missing required key, a wrong type or trailing text fail.
  static std::expected<Verdict, std::string> read(std::string_view body);
  // {"question", "asks", "kind", "same"?}
  util::Json to_json() const;
  bool operator==(const Verdict&) const = default;
};

// The request body: {"recent": [{"speaker", "text"}...], "previous_question": text or null}.
util::Json classify_body(const std::vector<Said>& recent,
                         const std::optional<std::string>& previous);

// What came back from one send: the status, and the body unless reading it broke (the time
// limit ran out while it arrived, or the connection broke).
struct Answered {
  int status = 0;
  std::optional<std::string> body;
};

// One attempt within the classification limit; none (after its "fell back" line) for a transport
// failure or a status of 400 or more, and at once (silently) while Cloud is off.
std::optional<Answered> send(const notes_finalize::Backend& backend, const util::Json& body,
                             std::int64_t note_id, std::chrono::milliseconds limit);

// The text of a classification's log line.
std::string classify_log(const LineTimes& at, std::int64_t took_ms,
                         const std::optional<Verdict>& verdict);

// A number in its shortest form that reads back as the same double ("1" for 1.0).
std::string shortest(double value);

// The classification; none when no verdict could be had. Always writes the classification line.
std::optional<Verdict> classify_question(shell::App& app, std::int64_t note_id,
                                         const std::vector<Said>& recent,
                                         const std::optional<std::string>& previous,
                                         const LineTimes& at);

// Command bodies.
// classify_question {"noteId", "recent", "previousQuestion"?, "at"}: the verdict's JSON or null.
util::Json classify_question_command(shell::App& app, std::int64_t note_id,
                                     const std::vector<Said>& recent,
                                     const std::optional<std::string>& previous,
                                     const LineTimes& at);
// warm_questions {"noteId"}: always null.
util::Json warm_questions(shell::App& app, std::int64_t note_id);

// Why the interface held a detected question back before showing it.
enum class HeldBy { OwnVerdict, PartialHold, Cooldown };
// "own verdict", "partial hold", "cooldown"
std::string_view held_by_text(HeldBy reason);
// Any other text fails with the reader's unknown-variant error, naming the three texts.
std::expected<HeldBy, std::string> held_by_from(std::string_view text);

}  // namespace quill::ai::questions
