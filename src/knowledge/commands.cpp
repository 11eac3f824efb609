/*
 * Routes the interface's knowledge commands by name and registers the shared objects they look up
 * with app.state. A path travels in two steps: kb_pick records what the file dialog returned in
 * the shared ChosenPaths and sends the same text to the interface, and kb_import later hands the
 * paths it is given, together with that set, to import(). setup_share has to come before the
 * handlers and after_show; without a store kb_import replies with an error, and without a model
 * kb_indexing replies false.
 */
#include "knowledge/commands.h"

#include "engine/stt.h"
#include "knowledge/import.h"
#include "knowledge/kb.h"
#include "knowledge/knowledge_log.h"
#include "knowledge/meetings.h"
#include "knowledge/model.h"
#include "knowledge/utf8.h"
#include "metrics/sink.h"
#include "shell/components.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::knowledge {

namespace {

constexpr std::string_view MAIN_WINDOW = "main";

// These extensions match the ones FileType::of in extract.cpp accepts; one added only here could
// be picked but would then fail as an unsupported file type.
const shell::OpenFiles& documents_dialog() {
  static const shell::OpenFiles options{
      true, {shell::FileFilter{"Documents", {"pdf", "docx", "md", "markdown", "txt", "text"}}}};
  return options;
}

std::shared_ptr<ChosenPaths> chosen_paths(shell::App& app) {
  auto chosen = app.state<ChosenPaths>();
  if (!chosen) {
    app.manage(std::make_shared<ChosenPaths>());
    chosen = app.state<ChosenPaths>();
  }
  return chosen;
}

// A refusal has already been replied to when this returns false, so the caller must not reply
// again.
bool main_only(shell::CommandCall& call) {
  if (call.window == MAIN_WINDOW) return true;
  log()->info("knowledge: refused {} from window {}", call.name, call.window);
  call.reply.error(shell::not_allowed_text(call.name));
  return false;
}

void kb_pick(shell::App& app, shell::CommandCall& call) {
  auto dialogs = app.component<shell::Dialogs>();
  if (!dialogs) {
    call.reply.ok(util::Json::array());
    return;
  }
  auto chosen = chosen_paths(app);
  // The callback owns copies of the reply and of the shared set, so it doesn't depend on `call` or
  // this function's locals still existing when it runs.
  dialogs->pick_files(documents_dialog(),
                      [reply = call.reply, chosen](std::vector<std::filesystem::path> files) {
                        util::Json out = util::Json::array();
                        for (const auto& f : files) {
                          // The converted text, not the raw path, goes into both the set and the
                          // reply, so a string the interface sends back equals the recorded one.
                          // It is added to the set before the move empties it.
                          std::string path = lossy_utf8(f.string());
                          chosen->add(path);
                          out.push_back(std::move(path));
                        }
                        reply.ok(std::move(out));
                      });
}

void kb_import(shell::App& app, shell::CommandCall& call) {
  if (!call.args.is_object() || !call.args.contains("paths")) {
    call.reply.error("command kb_import missing required key paths");
    return;
  }
  const auto& given = call.args["paths"];
  std::vector<std::string> paths;
  // One entry that isn't a string clears the list, so the size check below fails: ["a", 3] leaves
  // 0 paths against 2 given. An empty list passes, as 0 equals 0.
  if (given.is_array())
    for (const auto& p : given) {
      if (!p.is_string()) {
        paths.clear();
        break;
      }
      paths.push_back(p.get<std::string>());
    }
  if (!given.is_array() || paths.size() != given.size()) {
    call.reply.error("invalid args `paths` for command `kb_import`: expected a list of strings");
    return;
  }
  auto kb = app.state<store::SharedStore<Kb>>();
  if (!kb) {
    call.reply.error("The knowledge base isn't ready yet.");
    return;
  }
  auto model = app.state<Model>();
  metrics::Sink sink;
  if (auto s = app.state<metrics::MetricSink>()) sink = metrics::MetricSink::as_sink(s);
  auto engine = engine::Engine::Parakeet;
  if (auto selection = app.state<engine::stt::Selection>()) engine = selection->current_engine();
  auto chosen = chosen_paths(app);
  auto result = import(paths, app, kb, model, sink, engine, chosen.get());
  if (!result) {
    call.reply.error(result.error());
    return;
  }
  util::Json out = util::Json::array();
  for (auto& r : *result) out.push_back(std::move(r));
  call.reply.ok(std::move(out));
}

}  // namespace

// True means the call has been dealt with, even when it was refused or failed; false leaves it
// without a reply.
bool handle_command(shell::App& app, shell::CommandCall& call) {
  if (call.name == "kb_indexing") {
    auto model = app.state<Model>();
    call.reply.ok(model && model->indexing());
  } else if (call.name == "kb_pick") {
    if (main_only(call)) kb_pick(app, call);
  } else if (call.name == "kb_import") {
    if (main_only(call)) kb_import(app, call);
  } else {
    return false;
  }
  return true;
}

std::expected<store::Opener, std::string> setup_share(shell::App& app,
                                                      const std::filesystem::path& database,
                                                      const std::filesystem::path& models) {
  // A failure here returns before anything is registered.
  auto memory = Kb::open(":memory:");
  if (!memory) return std::unexpected(memory.error().text());
  auto kb = store::make_shared_store(std::move(*memory));
  app.manage(kb);
  auto opener = start_kb_opener(database, kb);
  app.manage(std::make_shared<Model>(models));
  chosen_paths(app);
  return opener;
}

// The thread is detached, so its function holds shared pointers that keep the three objects alive
// until the warm-up ends. A thread that can't start is only logged.
void after_show(shell::App& app) {
  auto model = app.state<Model>();
  auto kb = app.state<store::SharedStore<Kb>>();
  auto notes = app.state<store::SharedStore<store::NotesStore>>();
  if (!model || !kb || !notes) return;
  auto thread =
      util::spawn_thread("kb-warm-up", 0, [model, kb, notes] { warm_up(model, kb, notes); });
  if (thread)
    thread->detach();
  else
    log()->warn("knowledge: warm-up not started: {}", thread.error());
}

}  // namespace quill::knowledge
