// Dictation as the program runs it in a Wayland session, for the tests that drive it through a
// real desktop (wayland_session_e2e_test.cpp, gnome_shell_e2e_test.cpp): the voice keys and
// Escape over the product's global shortcuts, the worker on a thread of its own with a test clock,
// the speech engine of engine/testing that answers "hello world" to sound, and the paste through
// the desktop's keyboard.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "dictation/desktop.h"
#include "dictation/system_os.h"
#include "dictation/voice_shortcuts.h"
#include "dictation/worker.h"
#include "engine/testing/sound_engine.h"
#include "shell/components.h"
#include "shell/remote_keyboard.h"
#include "shell/session.h"
#include "support/eventually.h"
#include "util/clock.h"
#include "util/thread.h"

namespace quill::wayland_test {

// A second of a loud tone at the rate the worker takes before a microphone starts.
inline std::vector<std::int16_t> sound() {
  std::vector<std::int16_t> out(24000);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 220 * i / 24000.0));
  return out;
}

class Dictation {
 public:
  // The worker's and the desktop's clock: a hold lasts as long as the test says. Both kept for
  // the program's life, as the product keeps its desktop (its clipboard owner may still be asked
  // for the text after a case is over).
  static util::FakeClock& clock() {
    static util::FakeClock c;
    return c;
  }

  Dictation(std::shared_ptr<shell::GlobalShortcuts> keys,
            std::shared_ptr<shell::DesktopSession> session, const std::filesystem::path& data)
      : keys_(std::move(keys)) {
    static auto desktop = std::make_shared<dictation::Desktop>(dictation::make_x11_clipboard(),
                                                               dictation::make_xtest_keys, clock(),
                                                               dictation::make_x11_primary());
    desktop->use_wayland({std::make_shared<shell::RemoteKeyboard>(data / "grant"),
                          [] { return dictation::x11_front_is_none(); }, session});
    auto [tx, rx] = dictation::make_channel();
    tx_ = tx;
    os_ = std::make_unique<dictation::SystemOs>(nullptr, desktop, tx, data, nullptr,
                                                std::chrono::milliseconds(1000));
    // Escape is claimed for each press where the program claims it: its global shortcuts.
    os_->use_shortcuts(keys_);
    dictation::WorkerSetup setup;
    setup.clock = &clock();
    setup.os = os_.get();
    setup.receiver = std::move(rx);
    setup.sender = tx;
    setup.cloud = std::make_shared<std::atomic<bool>>(false);
    setup.load_engine = [](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
      return engine::BoxedEngine(std::make_unique<engine::testing::SoundEngine>());
    };
    worker_ = std::make_unique<dictation::Worker>(std::move(setup));
    dictation::send(tx, dictation::Event::EngineChanged{engine::Engine::Parakeet});
    dictation::send(tx, dictation::Event::SignInLoaded{});
    turning_ = util::spawn_thread("test-dictation", 0, [this] {
                 while (!stopping_.load()) worker_->turn();
                 stopped_.store(true);
               }).value();
    voice_ = std::make_unique<dictation::voice_shortcuts::Keys>(
        tx, std::make_shared<dictation::voice_shortcuts::OsRegistrar>(keys_),
        dictation::voice_shortcuts::VoiceShortcuts{});
    voice_->register_all();
  }

  ~Dictation() {
    stopping_.store(true);
    dictation::send(tx_, dictation::Event::Woke{});
    (void)test::eventually([&] {
      clock().advance(std::chrono::milliseconds(50));
      return stopped_.load();
    });
    if (turning_.joinable()) turning_.join();
    keys_->unregister_all();
  }

  const dictation::EventSender& sender() const { return tx_; }

 private:
  std::shared_ptr<shell::GlobalShortcuts> keys_;
  dictation::EventSender tx_;
  std::unique_ptr<dictation::SystemOs> os_;
  std::unique_ptr<dictation::Worker> worker_;
  std::unique_ptr<dictation::voice_shortcuts::Keys> voice_;
  std::atomic<bool> stopping_{false}, stopped_{false};
  util::Thread turning_;
};

}  // namespace quill::wayland_test
