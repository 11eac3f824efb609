// Small long-running tasks and short threads of the start-up that connect other subsystems to
// the interface: the voice-status and signed-out emitters, the sign-in wait and the wake
// warm-up. They run on the shared runtime's blocking pool (they wait on channels, never on a
// worker thread) or on threads of their own.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <stop_token>

#include "engine/voice_model/setup.h"
#include "util/channel.h"
#include "util/runtime.h"

namespace quill::shell {
class App;
}
namespace quill::cloud {
class Api;
class AuthState;
}  // namespace quill::cloud

namespace quill::app {

using engine::voice_model::VoiceState;
using engine::voice_model::VoiceStatus;

// Emits "voice-status" with the status's name for every change of the watch after the value it
// was created with; changes that come while one is being emitted fold into the newest. Ends when
// the sending side is gone.
void voice_status_emitter(shell::App& app, util::WatchReceiver<VoiceState> status);
void start_voice_status_emitter(shell::App& app, util::WatchReceiver<VoiceState> status,
                                util::Runtime& runtime = util::runtime());

// Emits "signed-out" (payload null) once for each permit of the sign-in state's signed-out
// notifier, until `stop` is requested (the product never stops it).
void signed_out_emitter(shell::App& app, cloud::AuthState& auth, std::stop_token stop = {});
void start_signed_out_emitter(shell::App& app, std::shared_ptr<cloud::AuthState> auth,
                              util::Runtime& runtime = util::runtime(), std::stop_token stop = {});

// The sign-in wait: waits until the saved sign-in has been read (joining a read already under
// way), then calls `sign_in_known`, which posts that event to the dictation worker (a worker
// that is gone drops it). The start form runs it on an unnamed thread of its own.
void startup_sign_in_wait(std::shared_ptr<cloud::AuthState> auth,
                          std::function<void()> sign_in_known);
void start_sign_in_wait(std::shared_ptr<cloud::AuthState> auth,
                        std::function<void()> sign_in_known);

// The wake warm-up: one warm-up request of the cloud client (nothing while Cloud is off); the
// outcome is dropped and nothing is logged. The future only tells that it ended.
std::future<void> start_warm_up(const cloud::Api& api, util::Runtime& runtime = util::runtime());

// What a wake from sleep does, in this order: posts the early voice-load event to the dictation
// worker (a worker that is gone drops it), signals the sign-in state's upkeep so the session is
// checked at once, and starts a wake warm-up of the cloud client. It only posts, signals and
// spawns: the native layer may call it on any thread, many times.
struct WakeHandler {
  std::function<void()> early_voice_load;
  std::shared_ptr<cloud::AuthState> auth;
  std::shared_ptr<const cloud::Api> api;
  util::Runtime* runtime = &util::runtime();
};
void on_wake(const WakeHandler& handler);
// Hands the handler to the desktop's wake observer for the life of the process.
void register_wake_handler(WakeHandler handler);

}  // namespace quill::app
