// Asking a meeting and catching up: the meeting's lines, notes, the open to-dos and the answer
// facts go to "/v1/notes/ask"; the answer comes back with the to-dos it points to.
#include <set>

#include "ai/answers.h"
#include "ai/finalize_log.h"
#include "ai/notes_finalize.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::ai::notes_finalize {
namespace {

using util::Json;

using answers::ASK_PATH;

// Expects entries in the form that to_send builds: at() throws when "id" is missing, and get
// throws when it is not a number. An empty array gives an empty set.
std::set<std::int64_t> sent_ids(const Json& todos) {
  std::set<std::int64_t> ids;
  for (const auto& t : todos) ids.insert(t.at("id").get<std::int64_t>());
  return ids;
}

}  // namespace

std::expected<Answer, std::string> Answer::read(std::string_view body) {
  auto o = util::parse_strict_object(body, "struct Answer");
  if (!o) return std::unexpected(o.error());
  auto answer = o->require<std::string>("answer");
  if (!answer) return std::unexpected(answer.error());
  auto todos = o->or_default<std::vector<std::int64_t>>("todos", {});
  if (!todos) return std::unexpected(todos.error());
  return Answer{std::move(*answer), std::move(*todos)};
}

Json Answer::to_json() const {
  Json j = Json::object();
  j["answer"] = answer;
  j["todos"] = todos;
  return j;
}

// Keeps the building of the body apart from the sending, so its exact size can be measured. The
// keys go out in the order set here, and the tests compare the bytes.
std::string ask_body(const store::Note& note, std::string_view question,
                     std::optional<std::int64_t> window_ms, const Json& todos,
                     const std::optional<std::string>& facts) {
  const auto& lines = note.segments;
  Json segments = Json::array();
  std::optional<std::int64_t> cutoff;
  // The end of the last line in store order, not the largest end.
  if (window_ms && !lines.empty()) cutoff = lines.back().end_ms - *window_ms;
  for (const auto& line : lines) {
    // A line is kept by its end, so one that began before the cutoff is still sent whole. With a
    // last end of 900'000 and a window of 300'000 the cutoff is 600'000: a line ending at 600'000
    // is dropped, and one ending at 600'001 is kept.
    if (cutoff && !(line.end_ms > *cutoff)) continue;
    segments.push_back(Said::of(line).to_json());
  }
  Json body = Json::object();
  body["question"] = std::string(question);
  body["segments"] = std::move(segments);
  body["notes"] = note.notes ? note.notes->serialize() : Json(nullptr);
  body["todos"] = todos;
  body["facts"] = facts ? Json(*facts) : Json(nullptr);
  return util::to_compact(body);
}

// A window means a catch-up: fewer lines and no to-dos. Without one the whole transcript goes out
// with the open to-dos.
std::expected<Answer, std::string> ask(std::optional<std::int64_t> window_ms,
                                       const NotesStoreHandle& store, const Backend& backend,
                                       std::string_view question, std::int64_t note_id,
                                       const std::optional<std::string>& facts) {
  auto note = store->with([&](store::NotesStore& s) { return s.get_note(note_id); });
  if (!note) return std::unexpected(note.error().text());
  // There are two layers here: the outer one is a failed read of the store, the inner one a note
  // that does not exist.
  if (!*note) return std::unexpected(std::string("No such note"));
  // A note whose mode was never set does not equal "cloud" either, so it is refused too and
  // nothing of it is sent.
  if ((*note)->cleanup_mode != std::optional<std::string>("cloud"))
    return std::unexpected(std::string("This note is kept as heard, so it can't be asked about."));

  Json todos = Json::array();
  // The list covers to-dos from other cloud meetings as well, not just this note's. For a catch-up
  // it stays empty, which also means that no id in the reply can pass the filter at the end.
  if (!window_ms) {
    auto listed = store->with([](store::NotesStore& s) { return s.askable_todos(); });
    if (!listed) return std::unexpected(listed.error().text());
    todos = to_send(std::move(*listed));
  }

  const std::string body = ask_body(**note, util::trim(question), window_ms, todos, facts);
  // Checked before anything is sent, Cloud on or off; nothing is shortened to fit.
  if (body.size() > ASK_BODY_LIMIT)
    return std::unexpected(std::string("This note is too long to ask about."));

  auto reply = backend.post<Answer>(ASK_PATH, note_id, body);
  if (!reply) {
    const auto& e = reply.error();
    // Each kind returns, so the code after this block runs only with a reply. Just the last kind
    // is logged, because its text to the user does not tell the cause.
    switch (e.kind) {
      case LlmError::Kind::CloudOff:
        return std::unexpected(std::string("Cloud is disabled"));
      case LlmError::Kind::Offline:
        return std::unexpected(
            std::string("No internet connection. Ask again when you're connected."));
      case LlmError::Kind::Other:
        log()->warn("notes: could not answer a question: {}", e.text);
        return std::unexpected(std::string("The answer could not be generated. Try again."));
    }
  }
  // Only ids of to-dos that were sent count (repeats and order as the reply gives them).
  const auto ids = sent_ids(todos);
  // If 5 and 7 were sent and the reply names 5, 1007, 5, the result is 5, 5.
  std::vector<std::int64_t> kept;
  for (auto id : reply->todos)
    if (ids.contains(id)) kept.push_back(id);
  reply->todos = std::move(kept);
  return std::move(*reply);
}

// A missing question means a catch-up, while an empty one is still a question and gets the whole
// transcript. The backend is fetched first, so its error comes before any about the store or the
// note.
std::expected<Answer, std::string> ask_or_catch_up(shell::App& app, std::int64_t note_id,
                                                   std::optional<std::string> question,
                                                   std::optional<std::string> facts) {
  auto b = backend(app);
  if (!b) return std::unexpected(std::move(b.error()));
  auto store = app.state<store::SharedStore<store::NotesStore>>();
  if (!store) return std::unexpected(std::string("The meeting store is not open"));
  if (question) return ask(std::nullopt, store, *b, *question, note_id, facts);
  return ask(CATCH_UP_WINDOW_MS, store, *b, CATCH_UP_QUESTION, note_id, facts);
}

std::expected<Json, std::string> ask_note(shell::App& app, std::int64_t note_id,
                                          std::string question, std::optional<std::string> facts) {
  auto answer = ask_or_catch_up(app, note_id, std::move(question), std::move(facts));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return answer->to_json();
}

// Passing no question is what selects the catch-up window and its fixed question.
std::expected<Json, std::string> catch_up_note(shell::App& app, std::int64_t note_id,
                                               std::optional<std::string> facts) {
  auto answer = ask_or_catch_up(app, note_id, std::nullopt, std::move(facts));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return answer->to_json();
}

}  // namespace quill::ai::notes_finalize
