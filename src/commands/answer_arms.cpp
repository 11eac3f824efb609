/*
 * Turns the JSON arguments of the question and screen answer commands into typed values, calls
 * ai::answers or ai::questions with them, and puts the outcome into the reply. Arguments are bound
 * one after another, so the first bad one ends the arm before that work starts. The arms that need
 * shared state, such as the knowledge base or the notes store, check for it in the same way.
 */
#include "commands/answer_arms.h"

#include "ai/answers.h"
#include "ai/questions.h"
#include "cloud/api.h"
#include "commands/binding.h"
#include "knowledge/kb.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::commands {
namespace {

// Returns from the arm that uses it, so it fits only void functions with a `call` in scope. The
// variable stays a std::expected, which is why the arms write *note_id afterwards.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

// A record argument read by its own reader; its message becomes the binding's refusal.
template <class T, class Read>
std::expected<T, std::string> record(const CommandCall& call, std::string_view key, Read read) {
  // Two steps can fail: the argument can't be fetched, or the reader rejects its content. The
  // second error is wrapped with the argument's key and the command's name, so the caller can tell
  // which argument was wrong.
  auto raw = arg<Json>(call, key);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto value = read(*raw);
  if (!value) return std::unexpected(invalid_args_text(key, call.name, value.error()));
  return std::move(*value);
}

// The knowledge base of the answers: a registered one, else the registered Kb and model.
std::expected<std::shared_ptr<ai::KnowledgeBase>, std::string> knowledge(shell::App& app,
                                                                         const CommandCall& call) {
  if (auto kb = ai::knowledge_of(app)) return kb;
  return std::unexpected(missing_state_text("kb", call.name));
}

}  // namespace

void arm_answer_question(shell::App& app, shell::CommandCall& call) {
  BIND(note_id, arg<std::int64_t>(call, "noteId"));
  BIND(question, record<ai::answers::Question>(call, "question", ai::answers::Question::from_json));
  // The reader passed here refuses in two ways: the value isn't a string, or mode_from doesn't
  // know the text.
  BIND(
      mode, record<ai::answers::AnswerMode>(call, "mode", [](const Json& v) {
        auto text = util::value_as<std::string>(v);
        if (!text)
          return std::expected<ai::answers::AnswerMode, std::string>(std::unexpected(text.error()));
        return ai::answers::mode_from(*text);
      }));
  BIND(options, record<ai::answers::Options>(call, "options", ai::answers::Options::from_json));
  // kb and notes are bound only for the check: answer_question gets the app, and missing state is
  // refused here before it starts.
  BIND(kb, knowledge(app, call));
  BIND(notes, shared<store::SharedStore<store::NotesStore>>(app, call, "store"));
  auto answer = ai::answers::answer_question(app, *note_id, *question, *mode, std::move(*options));
  if (!answer) return (void)call.reply.error(std::move(answer.error()));
  call.reply.ok(answer->to_json());
}

void arm_answer_screen(shell::App& app, shell::CommandCall& call) {
  ai::answers::ScreenRequest request;
  BIND(note_id, arg<std::int64_t>(call, "noteId"));
  BIND(screenshots, arg<std::vector<std::string>>(call, "screenshots"));
  BIND(time_ms, arg<std::int64_t>(call, "timeMs"));
  BIND(run, arg<std::uint64_t>(call, "run"));
  BIND(facts, opt_arg<std::string>(call, "facts"));
  BIND(instructions, opt_arg<std::string>(call, "instructions"));
  BIND(api, shared<cloud::Api>(app, call, "api"));
  BIND(notes, shared<store::SharedStore<store::NotesStore>>(app, call, "store"));
  // Filled only after every binding has passed, so no half-filled request reaches answer_screen.
  // The run number isn't part of the request and goes along separately.
  request.note_id = *note_id;
  request.screenshots = std::move(*screenshots);
  request.time_ms = *time_ms;
  request.facts = std::move(*facts);
  request.instructions = std::move(*instructions);
  auto answer = ai::answers::answer_screen(app, request, *run);
  if (!answer) return (void)call.reply.error(std::move(answer.error()));
  call.reply.ok(answer->to_json());
}

void arm_ask_meetings_question(shell::App& app, shell::CommandCall& call) {
  BIND(question, arg<std::string>(call, "question"));
  BIND(facts, opt_arg<std::string>(call, "facts"));
  // Checked only, as in arm_answer_question; the call below takes the app.
  BIND(kb, knowledge(app, call));
  auto answer = ai::answers::ask_meetings_question(app, *question, *facts);
  if (!answer) return (void)call.reply.error(std::move(answer.error()));
  call.reply.ok(std::move(*answer));
}

void arm_cancel_screen_answer(shell::App&, shell::CommandCall& call) {
  // Takes no note or run from the caller, and the reply is null whether or not an answer was under
  // way.
  ai::answers::cancel_screen_answer();
  call.reply.ok(nullptr);
}

void arm_classify_question(shell::App& app, shell::CommandCall& call) {
  using ai::questions::LineTimes;
  using ai::questions::Said;
  BIND(note_id, arg<std::int64_t>(call, "noteId"));
  // The reader stands inside the parentheses of record(), so its commas don't split the macro's
  // arguments. A bare comma between template arguments would.
  BIND(recent, record<std::vector<Said>>(call, "recent", [](const Json& v) {
         using Out = std::expected<std::vector<Said>, std::string>;
         if (!v.is_array()) return Out(std::unexpected(util::invalid_type(v, "a sequence")));
         std::vector<Said> lines;
         for (const auto& item : v) {
           auto said = Said::from_json(item);
           // One bad line refuses the whole list, so the classifier never works on a conversation
           // with gaps. An empty array is accepted and gives an empty list.
           if (!said) return Out(std::unexpected(said.error()));
           lines.push_back(std::move(*said));
         }
         return Out(std::move(lines));
       }));
  BIND(previous, opt_arg<std::string>(call, "previousQuestion"));
  BIND(at, record<LineTimes>(call, "at", LineTimes::from_json));
  // No error branch follows: whatever the classifier returns is sent as a success.
  call.reply.ok(ai::questions::classify_question_command(app, *note_id, *recent, *previous, *at));
}

void arm_warm_questions(shell::App& app, shell::CommandCall& call) {
  BIND(note_id, arg<std::int64_t>(call, "noteId"));
  call.reply.ok(ai::questions::warm_questions(app, *note_id));
}

#undef BIND

}  // namespace quill::commands
