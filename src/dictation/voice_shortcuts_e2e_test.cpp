// The dictate key held on a private X display with the server's own auto-repeat: the shell's
// global shortcuts, the voice keys and the worker's press state machine see one press and one
// release, however many repeats the server makes while the key is down.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/fake/fake_os.h"
#include "dictation/fake/fixed_engine.h"
#include "dictation/voice_shortcuts.h"
#include "dictation/worker.h"
#include "shell/components.h"
#include "support/eventually.h"
#include "support/xvfb.h"
#include "util/log.h"

// Xlib's macros (None, Bool, Status) clash with names in the headers above, so it comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr std::uint32_t RATE = 16000;

// The shell's real shortcuts, noting each state change of every key before it goes on.
class NotingRegistrar : public voice_shortcuts::Registrar {
 public:
  explicit NotingRegistrar(std::shared_ptr<shell::GlobalShortcuts> shortcuts)
      : os_(std::move(shortcuts)) {}
  std::expected<void, std::string> register_key(const std::string& key,
                                                voice_shortcuts::ShortcutHandler handler) override {
    return os_.register_key(key, [this, key, handler = std::move(handler)](bool pressed) {
      {
        std::lock_guard lock(mutex_);
        noted_.emplace_back(key, pressed);
      }
      handler(pressed);
    });
  }
  void unregister(const std::string& key) override { os_.unregister(key); }
  std::vector<std::pair<std::string, bool>> noted() const {
    std::lock_guard lock(mutex_);
    return noted_;
  }

 private:
  voice_shortcuts::OsRegistrar os_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> noted_;
};

// The number after "held_ms=" in the first line holding it; -1 without one.
long held_ms(const util::LogCapture& log) {
  for (const auto& line : log.lines()) {
    auto at = line.find("held_ms=");
    if (at != std::string::npos) return std::stol(line.substr(at + 8));
  }
  return -1;
}

// The captured lines holding `needle`, one a line.
std::string lines_with(const util::LogCapture& log, std::string_view needle) {
  std::string out;
  for (const auto& line : log.lines())
    if (line.find(needle) != std::string::npos) out += line + "\n";
  return out;
}

TEST(VoiceShortcutsE2E, AHeldDictateKeyIsOnePressAndOneRelease) {
  test::shared_desktop({.accessibility = true, .window_manager = true});
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  XKeyboardState keyboard{};
  XGetKeyboardControl(dpy, &keyboard);
  ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn) << "the server does not repeat keys";

  util::LogCapture log(spdlog::level::info);
  FakeOs os;
  os.script.app_name = "Editor";
  auto [tx, rx] = make_channel();
  WorkerSetup setup;
  setup.os = &os;
  setup.receiver = std::move(rx);
  setup.cloud = std::make_shared<std::atomic<bool>>(false);
  setup.load_engine = [](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
    return engine::BoxedEngine(std::make_unique<FixedEngine>());
  };
  Worker worker(std::move(setup));
  worker.set_rate(RATE);
  send(tx, Event::EngineChanged{engine::Engine::Parakeet});
  send(tx, Event::SignInLoaded{});
  std::atomic<bool> stopping{false};
  std::thread loop([&] {
    while (!stopping.load()) worker.turn();
  });

  const voice_shortcuts::VoiceShortcuts keys_in_use;
  auto registrar = std::make_shared<NotingRegistrar>(shell::make_x11_global_shortcuts());
  voice_shortcuts::Keys keys(tx, registrar, keys_in_use);
  keys.register_all();
  for (const auto& refused : keys.refused()) EXPECT_NE(refused, keys_in_use.dictate);
  auto dictate_states = [&] {
    std::vector<bool> out;
    for (const auto& [key, pressed] : registrar->noted())
      if (key == keys_in_use.dictate) out.push_back(pressed);
    return out;
  };

  // Control+Shift+Space held for three seconds: the server repeats the space many times.
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  const KeyCode space = XKeysymToKeycode(dpy, XK_space);
  XTestFakeKeyEvent(dpy, ctrl, True, 0);
  XTestFakeKeyEvent(dpy, shift, True, 0);
  XTestFakeKeyEvent(dpy, space, True, 0);
  XSync(dpy, False);
  const auto down = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return !dictate_states().empty(); }, 2s));
  // The microphone's part: some sound for the press, once the worker holds it (the key's
  // handler sends the press on the same channel a moment after it is noted).
  EXPECT_TRUE(eventually([&] { return worker.phase().kind == PhaseKind::Hold; }, 2s));
  std::vector<std::int16_t> tone(RATE / 2);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i % 2) ? 3000 : -3000;
  send(tx, Event::Audio{std::move(tone)});
  std::this_thread::sleep_until(down + 3s);
  XTestFakeKeyEvent(dpy, space, False, 0);
  XTestFakeKeyEvent(dpy, shift, False, 0);
  XTestFakeKeyEvent(dpy, ctrl, False, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);

  auto pasted = [&] {
    std::size_t n = 0;
    for (const auto& call : os.calls()) n += call == "paste_text Hello world";
    return n;
  };
  EXPECT_TRUE(eventually([&] { return pasted() > 0; }, 5s));
  EXPECT_TRUE(eventually([&] { return worker.phase().kind == PhaseKind::Idle; }, 2s));
  stopping.store(true);
  send(tx, Event::Woke{});
  loop.join();

  EXPECT_TRUE(log.contains("(XKB detectable auto-repeat)"));
  EXPECT_EQ(dictate_states(), (std::vector<bool>{true, false}));
  EXPECT_EQ(log.count("perf: hotkey_down"), 1u);
  EXPECT_EQ(log.count("perf: hotkey_up"), 1u);
  const long held = held_ms(log);
  RecordProperty("held_ms", static_cast<int>(held));
  EXPECT_GE(held, 2900);
  EXPECT_LE(held, 3500);
  EXPECT_EQ(log.count("press ended ("), 1u) << lines_with(log, "dictation");
  EXPECT_TRUE(log.contains("press ended (hold, ")) << "the press did not end as a hold";
  EXPECT_TRUE(log.contains(", released)")) << lines_with(log, "dictation");
  EXPECT_EQ(pasted(), 1u);
}

}  // namespace
}  // namespace quill::dictation
