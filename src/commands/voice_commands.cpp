/*
 * Reports on the voice model's setup and passes on two requests: to try the setup again and to
 * change the spoken language. The state comes from a shared status cell, while progress is worked
 * out from the models folder, the manifest key and the engine now selected. A retry only wakes a
 * waiter through the auth object, so its outcome has to be read from the status later.
 */
#include "commands/voice_commands.h"

#include "cloud/auth.h"
#include "commands/binding.h"
#include "commands/commands_log.h"
#include "engine/engine.h"
#include "quill/build_settings.h"
#include "shell/components.h"

namespace quill::commands {

namespace voice_model = engine::voice_model;

// An empty reason becomes null. The time is given only for a failed setup with a positive time:
// Failed with 0 gives null, and so does any other status whatever its time.
util::Json voice_state_json(const voice_model::VoiceState& state) {
  util::Json reason = nullptr;
  if (!state.reason.empty()) reason = state.reason;
  util::Json tried_at = nullptr;
  if (state.status == voice_model::VoiceStatus::Failed && state.tried_at_ms > 0)
    tried_at = state.tried_at_ms;
  return {{"status", std::string(voice_model::status_name(state.status))},
          {"reason", reason},
          {"retry", state.retryable()},
          {"triedAt", tried_at}};
}

std::optional<int> voice_progress(const std::filesystem::path& models_dir, std::string_view pubkey,
                                  const engine::stt::Selection& selection) {
  return voice_model::voice_progress(models_dir, pubkey,
                                     engine::engine_name(selection.current_engine()));
}

std::expected<void, std::string> set_voice_language(engine::stt::Selection& selection,
                                                    const dictation::EventSender& dictation,
                                                    const std::string& lang) {
  // A refused language returns here, before the event, so the worker never hears of one that the
  // selection didn't take.
  if (auto chosen = selection.set_language(lang); !chosen) return std::unexpected(chosen.error());
  // The selection keeps "auto" as chosen, but the worker gets a real language: with "de" as the
  // system language, "auto" is sent as "de". The result of the send is dropped, so success speaks
  // for the selection only.
  const std::string in_use = lang == "auto" ? selection.system_language() : lang;
  (void)dictation.send(dictation::Event::Language{in_use});
  return {};
}

#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

void arm_get_voice_state(shell::App& app, shell::CommandCall& call) {
  BIND(status, shared<VoiceStatusCell>(app, call, "status"));
  call.reply.ok(voice_state_json((*status)->borrow()));
}

void arm_get_voice_status(shell::App& app, shell::CommandCall& call) {
  BIND(status, shared<VoiceStatusCell>(app, call, "status"));
  call.reply.ok(std::string(voice_model::status_name((*status)->borrow().status)));
}

void arm_get_voice_progress(shell::App& app, shell::CommandCall& call) {
  BIND(selection, shared<engine::stt::Selection>(app, call, "selection"));
  auto folder = shell::app_data_folder(app.context().identifier);
  // Without a data folder there is nothing to measure, which is answered with null and not as an
  // error.
  if (!folder) return (void)call.reply.ok(nullptr);
  // The key the setup checks the manifest with: the one it was given, else the build's.
  std::string pubkey = build::UPDATER_PUBKEY;
  // The config may be unregistered or have an empty key; in both cases the build's key stays.
  if (auto config = app.state<voice_model::VoiceSetupConfig>(); config && !config->pubkey.empty())
    pubkey = config->pubkey;
  auto percent = voice_progress(*folder / "models", pubkey, **selection);
  // Null stands for no known progress, so that it can't be mistaken for 0 percent.
  if (!percent) return (void)call.reply.ok(nullptr);
  call.reply.ok(*percent);
}

void arm_retry_voice_setup(shell::App& app, shell::CommandCall& call) {
  BIND(auth, shared<cloud::AuthState>(app, call, "auth"));
  BIND(status, shared<VoiceStatusCell>(app, call, "status"));
  // Nothing runs that could try again: say so rather than wake nobody.
  if (const auto state = (*status)->borrow(); state.blocked()) {
    log()->info("voice: a retry was asked for, but voice can't be set up: {}", state.reason);
    return (void)call.reply.error(voice_model::not_ready_text(state));
  }
  log()->info("voice: setup retry asked for");
  (*auth)->voice_setup_retry()->notify_one();
  // Null says that the wake-up was given, not that the setup has run or succeeded.
  call.reply.ok(nullptr);
}

void arm_set_voice_language(shell::App& app, shell::CommandCall& call) {
  BIND(lang, arg<std::string>(call, "lang"));
  BIND(selection, shared<engine::stt::Selection>(app, call, "selection"));
  BIND(dictation, shared<dictation::EventSender>(app, call, "dictation"));
  auto done = set_voice_language(**selection, **dictation, *lang);
  if (!done) return (void)call.reply.error(std::move(done.error()));
  call.reply.ok(nullptr);
}

#undef BIND

}  // namespace quill::commands
