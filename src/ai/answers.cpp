// The answer reply, the question asked across every meeting and document, and live answers in a
// call (gathered, asked, and saved with the meeting so a later, fuller wording of the same
// question replaces the earlier answer).
#include "ai/answers.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ai/answers_log.h"
#include "metrics/sink.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/perf.h"
#include "util/text.h"

namespace quill::ai::answers {
namespace {

using notes_finalize::LlmError;
using util::Json;

std::string id_text(std::int64_t id) { return std::to_string(id); }

// Ids are compared as decimal text because the reply sends them back as strings: id 42 matches
// "42" but not "042". An id that belongs to none of the passages matches nothing and is ignored.
bool used_contains(const Reply& reply, std::int64_t id) {
  const auto text = id_text(id);
  return std::find(reply.used.begin(), reply.used.end(), text) != reply.used.end();
}

std::expected<std::optional<std::string>, std::string> optional_text(const util::StrictObject& o,
                                                                     std::string_view key) {
  return o.optional<std::string>(key);
}

}  // namespace

// The first failing key ends the reading, and its message becomes the error. A missing "used"
// gives an empty list, so an answer that names no passages is still accepted and simply has no
// sources.
std::expected<Reply, std::string> Reply::read(std::string_view body) {
  auto o = util::parse_strict_object(body, "struct Reply");
  if (!o) return std::unexpected(o.error());
  auto answer = o->require<std::string>("answer");
  if (!answer) return std::unexpected(answer.error());
  auto used = o->or_default<std::vector<std::string>>("used", {});
  if (!used) return std::unexpected(used.error());
  return Reply{std::move(*answer), std::move(*used)};
}

// ---- asking across meetings ----

Json MeetingsAnswer::to_json() const {
  Json sources_json = Json::array();
  for (const auto& p : sources) sources_json.push_back(p.to_json());
  Json j = Json::object();
  j["answer"] = answer;
  j["sources"] = std::move(sources_json);
  return j;
}

// The "facts" key is present either way, with null standing for no facts.
Json ask_meetings_body(std::string_view question, const std::vector<Passage>& labelled,
                       const std::optional<std::string>& facts) {
  Json body = Json::object();
  body["question"] = util::trim(question);
  body["passages"] = passages_json(labelled);
  body["facts"] = facts ? Json(*facts) : Json(nullptr);
  return body;
}

std::expected<MeetingsAnswer, std::string> ask_meetings(const notes_finalize::Backend& backend,
                                                        KnowledgeBase& kb,
                                                        std::string_view question,
                                                        const std::optional<std::string>& facts) {
  const auto trimmed = util::trim(question);
  auto found = kb.search(trimmed, trimmed, MAX_PASSAGES, SearchScope::All);
  if (!found) return std::unexpected(std::move(found.error()));
  // With nothing found, the question ends here and no request goes to the cloud.
  if (found->empty()) return std::unexpected(std::string(NOTHING_MATCHES));

  // The time labels go on a copy made for the request. The passages in `found` keep their own
  // source names, and those are what the caller gets back as sources.
  const auto body = ask_meetings_body(trimmed, label_with_time(*found), facts);
  // post_answer passes its meeting's id in this place; a question across all meetings has no
  // single one, hence 0.
  auto reply = backend.post<Reply>(ASK_PATH, 0, body);
  if (!reply) {
    const auto& e = reply.error();
    // Each case has to return, because the code below reads the reply's value, which does not
    // exist after an error. A new error kind needs its own returning case here.
    switch (e.kind) {
      case LlmError::Kind::CloudOff:
        return std::unexpected(std::string(CLOUD_DISABLED));
      case LlmError::Kind::Offline:
        return std::unexpected(std::string(NO_CONNECTION));
      case LlmError::Kind::Other:
        log()->warn("answers: no answer across meetings: {}", util::escape_controls(e.text));
        return std::unexpected(std::string(NOT_WRITTEN));
    }
  }
  // Only the answer text is moved out of the reply; its `used` list must stay intact for the loop
  // below.
  MeetingsAnswer out{std::move(reply->answer), {}};
  // Sources come out in search order, not in the order the reply named them, and an id repeated in
  // `used` still adds its passage once.
  for (auto& p : *found)
    if (used_contains(*reply, p.id)) out.sources.push_back(std::move(p));
  return out;
}

std::expected<Json, std::string> ask_meetings_question(shell::App& app, std::string_view question,
                                                       const std::optional<std::string>& facts) {
  auto backend = notes_finalize::backend(app);
  if (!backend) return std::unexpected(std::move(backend.error()));
  auto kb = knowledge_of(app);
  if (!kb) return std::unexpected(std::string("The knowledge base is not open"));
  auto answer = ask_meetings(*backend, *kb, question, facts);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return answer->to_json();
}

// ---- live answers ----

std::string_view mode_name(AnswerMode mode) {
  // These names go into the request body and into the saved answer's mode, and mode_from reads
  // modes by comparing with them, so renaming one changes all three. Last60s leaves the switch to
  // reach the final return, which gives the function a result on every path.
  switch (mode) {
    case AnswerMode::KnowledgeAi:
      return "knowledge_ai";
    case AnswerMode::AiOnly:
      return "ai_only";
    case AnswerMode::Last60s:
      break;
  }
  return "last_60s";
}

std::expected<AnswerMode, std::string> mode_from(std::string_view text) {
  // The match is exact, including case, so "AI_ONLY" is refused. A new mode must be added to this
  // list as well as to the message below, or its name will not be read.
  for (auto m : {AnswerMode::KnowledgeAi, AnswerMode::AiOnly, AnswerMode::Last60s})
    if (mode_name(m) == text) return m;
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `knowledge_ai`, `ai_only`, `last_60s`", text));
}

// Keys are read in a fixed order and the first failure is returned, so a value lacking both "text"
// and "timeMs" reports "text". The two optional times stay empty when absent, which later turns
// off the timing report in answer_question.
std::expected<Question, std::string> Question::from_json(const Json& value) {
  auto o = util::StrictObject::from_json(value, "struct Question");
  if (!o) return std::unexpected(o.error());
  Question q;
  auto text = o->require<std::string>("text");
  if (!text) return std::unexpected(text.error());
  auto speaker = o->require<std::string>("speaker");
  if (!speaker) return std::unexpected(speaker.error());
  auto time = o->require<std::int64_t>("timeMs");
  if (!time) return std::unexpected(time.error());
  auto end = o->optional<std::int64_t>("endMs");
  if (!end) return std::unexpected(end.error());
  auto fired = o->optional<std::int64_t>("firedMs");
  if (!fired) return std::unexpected(fired.error());
  return Question{std::move(*text), std::move(*speaker), *time, *end, *fired};
}

std::expected<Options, std::string> Options::from_json(const Json& value) {
  auto o = util::StrictObject::from_json(value, "struct Options");
  if (!o) return std::unexpected(o.error());
  Options out;
  // Each pair joins a key to the address of its field in `out`, so one loop reads all the plain
  // text options. The pairs are copied, but the pointers still write into `out`.
  for (auto [key, field] :
       {std::pair{"aiModel", &out.ai_model}, std::pair{"meetingType", &out.meeting_type},
        std::pair{"answerLength", &out.answer_length}, std::pair{"facts", &out.facts},
        std::pair{"instructions", &out.instructions}}) {
    auto v = optional_text(*o, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  // No list and an empty list stay distinct here. answer_question passes that difference on to
  // knowledge::in_use, whereas post_answer treats a missing list as an empty one.
  auto documents = o->optional<std::vector<std::string>>("documents");
  if (!documents) return std::unexpected(documents.error());
  out.documents = std::move(*documents);
  auto past = o->optional<bool>("pastMeetings");
  if (!past) return std::unexpected(past.error());
  out.past_meetings = *past;
  return out;
}

// Missing options are sent as null, except the instructions, whose key is left out when they are
// blank. They are added after everything else because they must be the body's last key.
Json live_body(std::string_view question, AnswerMode mode, const std::vector<Passage>& passages,
               Json transcript, const Options& options) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
  };
  Json body = Json::object();
  body["question"] = std::string(question);
  body["mode"] = std::string(mode_name(mode));
  body["passages"] = passages_json(passages);
  body["transcript"] = std::move(transcript);
  body["answerLength"] = text_or_null(options.answer_length);
  body["aiModel"] = text_or_null(options.ai_model);
  body["meetingType"] = text_or_null(options.meeting_type);
  body["facts"] = text_or_null(options.facts);
  with_instructions(body, options.instructions);
  return body;
}

std::expected<store::StoredAnswer, std::string> post_answer(
    const notes_finalize::Backend& backend, std::int64_t note_id, const Question& question,
    AnswerMode mode, const Options& options, const NotesStoreHandle& store, KnowledgeBase& kb) {
  perf::Phases phases("answer_live");
  // In Last60s mode the question's own text is ignored: the request carries an empty question and
  // the transcript window instead, and a fixed title is saved as the question.
  const std::string text = mode == AnswerMode::Last60s ? std::string() : util::trim(question.text);

  // Two failures are told apart: the store could not be read, or it has no such note. This store
  // call ends before the search and the cloud request, so the store is not held while they run.
  auto note = store->with([&](store::NotesStore& s) { return s.get_note(note_id); });
  if (!note) return std::unexpected(note.error().text());
  if (!*note) return std::unexpected(std::string(NO_SUCH_NOTE));
  phases.mark("note_read");

  std::vector<Passage> passages;
  Json transcript = Json::array();
  switch (mode) {
    case AnswerMode::Last60s: {
      // The window ends at the question's time: a question at 300,000 ms covers 240,000 to 300,000
      // ms.
      auto r = recent(**note, question.time_ms, LAST_WINDOW_MS);
      if (!r) return std::unexpected(std::move(r.error()));
      transcript = std::move(*r);
      break;
    }
    case AnswerMode::AiOnly: {
      // With no end given, the window is the 120 seconds up to the end of the last line, whatever
      // the question's time. The transcript is all this mode has to draw on, so a refusal ends the
      // request.
      auto r = recent(**note, std::nullopt, LIVE_WINDOW_MS);
      if (!r) return std::unexpected(std::move(r.error()));
      transcript = std::move(*r);
      break;
    }
    case AnswerMode::KnowledgeAi: {
      // The search text may carry a transcript line ahead of the question, while the bare question
      // is passed separately as the keywords.
      const auto search = search_text(**note, question.time_ms, text);
      auto selected = select_passages(kb, search, text, note_id,
                                      options.documents.value_or(std::vector<std::string>{}),
                                      options.past_meetings);
      if (!selected) return std::unexpected(std::move(selected.error()));
      passages = std::move(*selected);
      // A meeting kept as heard sends no transcript; the passages alone still answer.
      if (auto r = recent(**note, std::nullopt, LIVE_WINDOW_MS)) transcript = std::move(*r);
      break;
    }
  }
  phases.mark("search");
  phases.count("passages", passages.size());

  const auto body = live_body(text, mode, passages, std::move(transcript), options);
  auto reply = backend.post<Reply>(ANSWERS_PATH, note_id, body);
  if (!reply) {
    const auto& e = reply.error();
    // Being offline or having the cloud off is only reported to the caller; other failures are
    // also logged and counted as an error. Each case must return, since the reply is read below.
    switch (e.kind) {
      case LlmError::Kind::Offline:
        return std::unexpected(std::string(NO_CONNECTION));
      case LlmError::Kind::CloudOff:
        return std::unexpected(std::string(CLOUD_DISABLED));
      case LlmError::Kind::Other:
        log()->warn("answers: no answer: {}", util::escape_controls(e.text));
        metrics::record(metrics::AppError{metrics::ErrorKind::answer, {}, {}});
        return std::unexpected(std::string(NOT_WRITTEN));
    }
  }
  phases.mark("post");

  store::StoredAnswer fresh;
  fresh.speaker = question.speaker;
  fresh.question = mode == AnswerMode::Last60s ? std::string(LAST_60S_QUESTION) : text;
  fresh.answer = std::move(reply->answer);
  // Only KnowledgeAi fills `passages`, so answers in the other modes are saved without sources.
  // The source names here carry the time labels given by select_passages.
  for (const auto& p : passages)
    if (used_contains(*reply, p.id)) fresh.sources.push_back({p.source, p.page});
  fresh.mode = std::string(mode_name(mode));
  fresh.asked_ms = question.time_ms;

  // Read, compare, delete and insert under one lock and in one transaction, so two answers that
  // finish together see each other and a failed insert leaves the saved answers as they were.
  using Outcome = std::expected<store::StoredAnswer, std::string>;
  return store->with([&](store::NotesStore& s) -> Outcome {
    auto tx = store::Transaction::begin(s.connection());
    if (!tx) return std::unexpected(tx.error().message);
    auto saved = s.answers(note_id);
    if (!saved) return std::unexpected(saved.error().text());
    // A shorter wording can finish after a fuller one. If the question asked at 10 s arrives when
    // its fuller form from 14 s is already saved, the saved answer is returned, and the new one is
    // dropped with nothing written.
    for (const auto& e : *saved)
      if (fuller_form(e, fresh)) return e;
    // Matches are collected before any change because the next loop lowers `fresh.asked_ms`, which
    // fuller_form compares. With `fresh` at 20 s and saved wordings at 12 s and 18 s, both match;
    // lowering it to 12 s first would make the 18 s one look later and miss it. The pointers rely
    // on `saved` staying unchanged.
    std::vector<const store::StoredAnswer*> replaced;
    for (const auto& e : *saved)
      if (fuller_form(fresh, e)) replaced.push_back(&e);
    for (const auto* e : replaced) {
      // The new answer takes the earliest time among those it replaces, and later wordings are
      // measured from there. After a 20 s answer takes over 12 s, one asked at 28 s is 16 s away,
      // past the 15 s limit, and does not replace it.
      fresh.asked_ms = std::min(fresh.asked_ms, e->asked_ms);
      if (auto d = s.delete_answer(note_id, *e); !d) return std::unexpected(d.error().text());
    }
    if (auto a = s.add_answer(note_id, fresh); !a) return std::unexpected(a.error().text());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error().message);
    phases.mark("save");
    return fresh;
  });
}

std::expected<store::StoredAnswer, std::string> answer_question(shell::App& app,
                                                                std::int64_t note_id,
                                                                const Question& question,
                                                                AnswerMode mode, Options options) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::pair<std::int64_t, std::int64_t>> times;
  // Timing is reported only when both times were given; either one alone is ignored.
  if (question.end_ms && question.fired_ms) times = {*question.end_ms, *question.fired_ms};

  // Wrapping the work in a lambda called on the spot brings every early return back here, so the
  // timing below is reported for failed questions too.
  auto outcome = [&]() -> std::expected<store::StoredAnswer, std::string> {
    auto backend = notes_finalize::backend(app);
    if (!backend) return std::unexpected(std::move(backend.error()));
    auto kb = knowledge_of(app);
    if (!kb) return std::unexpected(std::string("The knowledge base is not open"));
    auto store = app.state<store::SharedStore<store::NotesStore>>();
    if (!store) return std::unexpected(std::string("The meeting store is not open"));
    auto documents = kb->list();
    if (!documents) return std::unexpected(std::move(documents.error()));
    // `options` is this function's own copy, so narrowing the document list does not reach the
    // caller.
    options.documents = knowledge::in_use(options.documents, *documents);
    return post_answer(*backend, note_id, question, mode, options, store, *kb);
  }();

  if (times) {
    const auto [end_ms, fired_ms] = *times;
    const auto took = std::chrono::steady_clock::now() - start;
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // The elapsed time is added to the sending time to place the answer on the note's timeline:
    // sent at 62,000 and taking 1,800 ms gives 63,800.
    log()->info("answers: question ended {}, sent {}, answered {} (note ms)", end_ms, fired_ms,
                fired_ms + took_ms);
    // A question sent before its recorded end would give a negative delay, which the unsigned cast
    // below would turn into a huge number. An end at 5,000 and a sending at 4,900 therefore give
    // 0.
    const std::int64_t detect = std::max<std::int64_t>(fired_ms - end_ms, 0);
    perf::emit(
        "answer_done",
        {{"detect_ms", static_cast<std::uint64_t>(detect)},
         {"command_ms", perf::Duration(took)},
         {"t_ms", perf::Duration(std::chrono::steady_clock::now() - perf::launch_instant())}});
  }
  return outcome;
}

}  // namespace quill::ai::answers
