// Question classification and its warm-up. Nothing here fails with an error text: every failure
// ends without a verdict, and the interface then decides with its own rules.
#include "ai/questions.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "ai/answer_settings.h"
#include "shell/shell.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::ai::questions {
namespace {

using util::Json;

auto log() { return util::logger("questions"); }

// Hands out a copy, and default settings when the app has none registered.
AnswerSettings answer_settings(shell::App& app) {
  if (auto s = app.state<AnswerSettings>()) return *s;
  return {};
}

// Without registered call settings the time is taken from the system clock.
util::Clock& call_clock(shell::App& app) {
  if (auto s = app.state<CallSettings>()) return s->clock_or_system();
  return util::system_clock();
}

}  // namespace

std::expected<Said, std::string> Said::from_json(const Json& value) {
  auto o = util::StrictObject::from_json(value, "struct Said");
  if (!o) return std::unexpected(o.error());
  auto speaker = o->require<std::string>("speaker");
  if (!speaker) return std::unexpected(speaker.error());
  auto text = o->require<std::string>("text");
  if (!text) return std::unexpected(text.error());
  return Said{std::move(*speaker), std::move(*text)};
}

std::expected<LineTimes, std::string> LineTimes::from_json(const Json& value) {
  auto o = util::StrictObject::from_json(value, "struct LineTimes");
  if (!o) return std::unexpected(o.error());
  LineTimes t;
  // Pairs each camelCase key with the field it fills. All three are required, and the first one
  // missing ends the reading with its error.
  for (auto [key, out] :
       {std::pair{"lineStartMs", &t.line_start_ms}, std::pair{"lineEndMs", &t.line_end_ms},
        std::pair{"sentMs", &t.sent_ms}}) {
    auto v = o->require<std::int64_t>(key);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  return t;
}

std::expected<Verdict, std::string> Verdict::read(std::string_view body) {
  auto o = util::parse_strict_object(body, "struct Verdict");
  if (!o) return std::unexpected(o.error());
  auto question = o->require<bool>("question");
  if (!question) return std::unexpected(question.error());
  auto asks = o->require<double>("asks");
  if (!asks) return std::unexpected(asks.error());
  auto kind = o->require<std::string>("kind");
  if (!kind) return std::unexpected(kind.error());
  // The one key that may be absent; it then stays empty and to_json leaves it out again.
  auto same = o->optional<double>("same");
  if (!same) return std::unexpected(same.error());
  return Verdict{*question, *asks, std::move(*kind), *same};
}

Json Verdict::to_json() const {
  Json j = Json::object();
  j["question"] = question;
  j["asks"] = asks;
  j["kind"] = kind;
  if (same) j["same"] = *same;
  return j;
}

Json classify_body(const std::vector<Said>& recent, const std::optional<std::string>& previous) {
  Json lines = Json::array();
  for (const auto& s : recent) {
    Json line = Json::object();
    line["speaker"] = s.speaker;
    line["text"] = s.text;
    lines.push_back(std::move(line));
  }
  Json body = Json::object();
  body["recent"] = std::move(lines);
  // Unlike an absent "same" in a verdict, a missing previous question is sent as an explicit null.
  body["previous_question"] = previous ? Json(*previous) : Json(nullptr);
  return body;
}

std::optional<Answered> send(const notes_finalize::Backend& backend, const Json& body,
                             std::int64_t note_id, std::chrono::milliseconds limit) {
  auto request = backend.llm(CLASSIFY_PATH);
  if (!request) return std::nullopt;
  request->header("X-Note-Id", std::to_string(note_id));
  // One limit over the whole exchange, connecting to the last byte of the body.
  request->timeout = limit;
  request->header("Content-Type", "application/json");
  request->body = util::to_compact(body);
  // Remembers the status as soon as it arrives, because a transfer that breaks later returns only
  // an error. It stays 0 if no status ever came.
  int status = 0;
  request->on_status = [&status](int s) {
    status = s;
    return true;
  };
  auto answer = backend.transfer(*request);
  if (answer) {
    if (answer->status >= 400) {
      log()->info("questions: classify fell back: Some({})", answer->status);
      return std::nullopt;
    }
    return Answered{answer->status, std::move(answer->body)};
  }
  // A good status came and then the body broke off (or the limit ran out while it arrived): that
  // is a body that couldn't be read, not a failed send.
  if (status > 0 && status < 400) return Answered{status, std::nullopt};
  if (status >= 400) {
    log()->info("questions: classify fell back: Some({})", status);
    return std::nullopt;
  }
  // No status arrived at all, so the log can only say whether time ran out or the connection
  // failed in another way.
  log()->info("questions: classify fell back: timeout {}",
              answer.error().kind == cloud::TransportKind::timeout);
  return std::nullopt;
}

std::string shortest(double value) {
  char buf[64];
  // Without a format or precision, to_chars picks the shortest text that reads back the same, such
  // as "0.5", and 64 bytes are enough for it. It writes no closing zero, so the string is built up
  // to the returned end.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

std::string classify_log(const LineTimes& at, std::int64_t took_ms,
                         const std::optional<Verdict>& verdict) {
  const std::string asks = verdict ? shortest(verdict->asks) : "-";
  // The kind is free text from the reply; a line break in it would otherwise split the log line.
  const std::string kind = verdict ? util::escape_controls(verdict->kind) : "-";
  const std::string same = verdict && verdict->same ? shortest(*verdict->same) : "-";
  // The verdict's time is the sending time plus the time taken: sent at 5000 and taking 320 ms
  // gives 5320. Missing values show as "-", and fallback is true exactly when there is no verdict.
  return fmt::format(
      "questions: classify line {}-{}, sent {}, verdict {} (took {} ms), asks {}, kind {}, same "
      "{}, fallback {}",
      at.line_start_ms, at.line_end_ms, at.sent_ms, at.sent_ms + took_ms, took_ms, asks, kind, same,
      !verdict.has_value());
}

std::optional<Verdict> classify_question(shell::App& app, std::int64_t note_id,
                                         const std::vector<Said>& recent,
                                         const std::optional<std::string>& previous,
                                         const LineTimes& at) {
  // The same clock gives both ends of the measured time, which also covers finding the backend and
  // reading the reply.
  auto& clock = call_clock(app);
  const auto start = clock.now();
  // Stays empty unless there is a backend, a body arrives and the body reads as a verdict. None of
  // these failures returns early, so the log line below is written for each of them.
  std::optional<Verdict> verdict;
  if (auto backend = notes_finalize::backend(app)) {
    const auto limit = answer_settings(app).classify_limit;
    if (auto answered = send(*backend, classify_body(recent, previous), note_id, limit);
        answered && answered->body) {
      if (auto read = Verdict::read(*answered->body)) verdict = std::move(*read);
    }
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  log()->info("{}", classify_log(at, took, verdict));
  return verdict;
}

Json classify_question_command(shell::App& app, std::int64_t note_id,
                               const std::vector<Said>& recent,
                               const std::optional<std::string>& previous, const LineTimes& at) {
  auto verdict = classify_question(app, note_id, recent, previous, at);
  return verdict ? verdict->to_json() : Json(nullptr);
}

// Goes through the same path and time limit as a real classification, so the call can last as long
// as that limit. The reply and any failure are dropped.
Json warm_questions(shell::App& app, std::int64_t note_id) {
  auto backend = notes_finalize::backend(app);
  if (!backend) return nullptr;
  (void)send(*backend, Json{{"warm", true}}, note_id, answer_settings(app).classify_limit);
  return nullptr;
}

std::string_view held_by_text(HeldBy reason) {
  switch (reason) {
    case HeldBy::OwnVerdict:
      return "own verdict";
    case HeldBy::PartialHold:
      return "partial hold";
    case HeldBy::Cooldown:
      // Leaves the switch so that the last return serves this reason and also gives every path a
      // value.
      break;
  }
  return "cooldown";
}

std::expected<HeldBy, std::string> held_by_from(std::string_view text) {
  // Compares with the texts of held_by_text, so the two directions cannot drift apart. The match
  // is exact: "Cooldown" with a capital fails. A new reason has to be added to this list and to
  // the error text as well.
  for (auto r : {HeldBy::OwnVerdict, HeldBy::PartialHold, HeldBy::Cooldown})
    if (held_by_text(r) == text) return r;
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `own verdict`, `partial hold`, `cooldown`", text));
}

}  // namespace quill::ai::questions
