/*
 * Keeps the app's front end and cloud side up to date from background threads: two loops turn
 * voice status changes and sign-outs into app events, one thread loads the sign-in, and a system
 * wake sets off follow-up work. The loops and the sign-in load are plain blocking functions, each
 * with a start_ function that moves it off the caller's thread. The loops hold the app by
 * reference, so it must outlive them.
 */
#include "app/startup_tasks.h"

#include "cloud/api.h"
#include "cloud/auth.h"
#include "platform/native/devices.h"
#include "shell/shell.h"
#include "util/thread.h"

namespace quill::app {

void voice_status_emitter(shell::App& app, util::WatchReceiver<VoiceState> status) {
  while (status.changed()) {
    const VoiceStatus now = status.borrow_and_update().status;
    // A failed emit is dropped so that it doesn't end the loop; the next change is still sent.
    try {
      app.emit("voice-status", util::Json(engine::voice_model::status_name(now)));
    } catch (...) {
    }
  }
}

void start_voice_status_emitter(shell::App& app, util::WatchReceiver<VoiceState> status,
                                util::Runtime& runtime) {
  (void)runtime.spawn_blocking([&app, status = std::move(status)]() mutable {
    voice_status_emitter(app, std::move(status));
  });
}

void signed_out_emitter(shell::App& app, cloud::AuthState& auth, std::stop_token stop) {
  auto& notify = auth.signed_out_notify();
  // A stored permit, so a stop between two waits is not missed.
  std::stop_callback wake(stop, [&notify] { notify.notify_one(); });
  while (!stop.stop_requested()) {
    notify.notified();
    // The wake-up may come from the stop callback, which must not be reported as a sign-out.
    if (stop.stop_requested()) break;
    try {
      app.emit("signed-out", nullptr);
    } catch (...) {
    }
  }
}

void start_signed_out_emitter(shell::App& app, std::shared_ptr<cloud::AuthState> auth,
                              util::Runtime& runtime, std::stop_token stop) {
  (void)runtime.spawn_blocking([&app, auth = std::move(auth), stop = std::move(stop)] {
    // The task's own shared_ptr keeps the object behind this reference alive until the loop ends.
    signed_out_emitter(app, *auth, stop);
  });
}

void startup_sign_in_wait(std::shared_ptr<cloud::AuthState> auth,
                          std::function<void()> sign_in_known) {
  // Loaded first, so the callback runs only once load() has returned.
  auth->load();
  if (sign_in_known) sign_in_known();
}

void start_sign_in_wait(std::shared_ptr<cloud::AuthState> auth,
                        std::function<void()> sign_in_known) {
  auto thread = util::spawn_thread(
      "sign-in-wait", 0, [auth = std::move(auth), sign_in_known = std::move(sign_in_known)]() mutable {
        startup_sign_in_wait(std::move(auth), std::move(sign_in_known));
      });
  if (thread) thread->detach();
}

std::future<void> start_warm_up(const cloud::Api& api, util::Runtime& runtime) {
  // The task works on its own copy of the Api, so the caller's may go away meanwhile.
  return runtime.run_blocking([api] { api.warm_up(); });
}

void on_wake(const WakeHandler& handler) {
  if (handler.early_voice_load) handler.early_voice_load();
  if (handler.auth) handler.auth->upkeep_wake().notify_one();
  // A handler with an api must also have a runtime, which is not checked here.
  if (handler.api) (void)start_warm_up(*handler.api, *handler.runtime);
}

void register_wake_handler(WakeHandler handler) {
  // Kept for the life of the process, as long as the observer may call it.
  auto* kept = new WakeHandler(std::move(handler));
  // The lambda captures nothing, so it can pass as a plain function pointer; the handler reaches
  // it through ctx.
  dc_on_wake([](void* ctx) { on_wake(*static_cast<const WakeHandler*>(ctx)); }, kept);
}

}  // namespace quill::app
