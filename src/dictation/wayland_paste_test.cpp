// Pasting into a Wayland window: the clipboard as everywhere, the paste key through the
// desktop's keyboard (here a stand-in that answers as the user would), and, where there is no
// keyboard, the text left on the clipboard with the key to press.
#include <gtest/gtest.h>

#include "dictation/desktop.h"
#include "dictation/fake/fake_os.h"
#include "dictation/insertion.h"
#include "platform/native/fake/window_server_fake.h"
#include "shell/remote_keyboard.h"
#include "shell/session.h"
#include "util/log.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using Grant = shell::RemoteKeyboard::Grant;
using native::fake::Field;
using native::fake::with_ws;
using native::fake::WsState;

constexpr pid_t WAYLAND_EDITOR = 100;
constexpr pid_t OTHER_APP = 101;

// The desktop's keyboard: answers the first ask with `answer` once `waits` waits have passed
// without one (the user reading the dialog), records the keys it presses.
class StandInKeyboard : public shell::RemoteKeyboard {
 public:
  explicit StandInKeyboard(Grant answer, int waits = 0)
      : RemoteKeyboard({}), answer_(answer), waits_(waits) {}
  Grant grant() const override { return grant_; }
  void ask() override {
    ++asks;
    if (grant_ == Grant::not_asked) grant_ = Grant::asking;
  }
  Grant wait(std::chrono::milliseconds limit) override {
    waited += limit;
    if (during_wait) during_wait();
    if (grant_ == Grant::asking && waits_-- <= 0) grant_ = answer_;
    return grant_;
  }
  // The user's answer after the paste stopped waiting for it.
  void answer_now() { grant_ = answer_; }
  bool key(std::uint32_t keysym, bool down) override {
    if (grant_ != Grant::granted) return false;
    keys.push_back(fmt::format("{:#x} {}", keysym, down ? "down" : "up"));
    return true;
  }
  int asks = 0;
  std::vector<std::string> keys;
  std::chrono::milliseconds waited{0};
  std::function<void()> during_wait;

 private:
  Grant answer_;
  int waits_;
  Grant grant_ = Grant::not_asked;
};

const std::vector<std::string> WAYLAND_CTRL_V = {"0xffe3 down", "0x76 down", "0x76 up",
                                                 "0xffe3 up"};
const std::vector<std::string> WAYLAND_CTRL_SHIFT_V = {"0xffe3 down", "0xffe1 down", "0x76 down",
                                                       "0x76 up",     "0xffe1 up",   "0xffe3 up"};

class WaylandPasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    native::fake::reset_ws();
    with_ws([](WsState& s) {
      s.apps[WAYLAND_EDITOR] = {"gnome-text-editor", "Text Editor"};
      s.frontmost = WAYLAND_EDITOR;
      s.focus[WAYLAND_EDITOR] = Field{};
    });
    clipboard->set(std::string("user text"));
  }

  void use(Grant answer, bool wayland_front = true, int waits = 0) {
    keyboard = std::make_shared<StandInKeyboard>(answer, waits);
    desktop.use_wayland({keyboard, [wayland_front] { return wayland_front; }, session});
  }
  void wake_at(std::chrono::milliseconds after) {
    clock.advance(after);
    inserter.settle_restore(clock.now(), false);
  }
  std::vector<std::string> xtest_keys() {
    return xtest ? xtest->events() : std::vector<std::string>{};
  }

  util::LogCapture log;
  util::FakeClock clock;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  FakeKeys* xtest = nullptr;
  Desktop desktop{clipboard,
                  [this]() -> std::unique_ptr<KeySimulator> {
                    auto k = std::make_unique<FakeKeys>();
                    xtest = k.get();
                    return k;
                  },
                  clock};
  FakeOs ui;
  Inserter inserter{desktop, ui, 1000ms};
  std::shared_ptr<shell::DesktopSession> session = std::make_shared<shell::DesktopSession>(
      shell::read_session([](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "XDG_SESSION_TYPE") return "wayland";
        if (std::string_view(name) == "DISPLAY") return ":5";
        return std::nullopt;
      }));
  std::shared_ptr<StandInKeyboard> keyboard;
};

TEST_F(WaylandPasteTest, TheFirstPasteSaysWhyThenTheDesktopsKeyboardPastes) {
  use(Grant::granted);
  ASSERT_TRUE(inserter.paste_text("dictated words"));
  EXPECT_EQ(keyboard->keys, WAYLAND_CTRL_V);
  EXPECT_TRUE(xtest_keys().empty()) << "XTest reaches no Wayland window";
  EXPECT_EQ(keyboard->asks, 1);
  auto calls = ui.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "bar keyboard-ask"), calls.end());
  EXPECT_FALSE(inserter.copied_key().has_value());
  EXPECT_EQ(session->insertion(), shell::InsertionWay::portal_keyboard);
  wake_at(1000ms);
  EXPECT_EQ(describe(clipboard->content()), "text:user text");

  // Asked once a run: the next paste goes straight through.
  ui.clear_calls();
  ASSERT_TRUE(inserter.paste_text("more"));
  EXPECT_EQ(keyboard->asks, 1);
  calls = ui.calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "bar keyboard-ask"), calls.end());
}

TEST_F(WaylandPasteTest, RefusedTheTextStaysOnTheClipboardWithTheKeyToPress) {
  struct Case {
    const char* name;
    Grant answer;
    bool terminal;
    const char* key;
  };
  for (const Case& c : {Case{"refused", Grant::refused, false, "Ctrl+V"},
                        Case{"no portal", Grant::unavailable, false, "Ctrl+V"},
                        Case{"refused in a terminal", Grant::refused, true, "Ctrl+Shift+V"}}) {
    SCOPED_TRACE(c.name);
    with_ws([&](WsState& s) { s.focus[WAYLAND_EDITOR].terminal = c.terminal; });
    clipboard->set(std::string("user text"));
    use(c.answer);
    ASSERT_TRUE(inserter.paste_text("dictated\nwords"));
    ASSERT_TRUE(inserter.copied_key().has_value());
    EXPECT_EQ(*inserter.copied_key(), c.key);
    EXPECT_TRUE(keyboard->keys.empty());
    // Long after the restore time the text is still there to paste.
    wake_at(5000ms);
    EXPECT_EQ(describe(clipboard->content()),
              c.terminal ? "text:dictated words" : "text:dictated\nwords");
    EXPECT_EQ(session->insertion(), shell::InsertionWay::clipboard_only);
  }
}

std::size_t asked_on_the_bar(const FakeOs& ui) {
  auto calls = ui.calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "bar keyboard-ask"));
}

// The user takes a while over the dialog: the bar keeps saying what to press there (its notice
// would end after 8 s), and the answer that comes within the wait pastes; the old clipboard
// comes back after it.
TEST_F(WaylandPasteTest, AYesWithinTheWaitPastesWithTheSentenceInViewMeanwhile) {
  use(Grant::granted, true, /*waits=*/3);
  ASSERT_TRUE(inserter.paste_text("dictated words"));
  EXPECT_EQ(keyboard->keys, WAYLAND_CTRL_V);
  EXPECT_FALSE(inserter.copied_key().has_value());
  EXPECT_EQ(keyboard->waited, 24s);
  EXPECT_EQ(asked_on_the_bar(ui), 4u);
  wake_at(1000ms);
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
}

// No answer in the wait: the text stays on the clipboard for the user's own paste key, with no
// restore over it; the yes that comes later pastes nothing of it, and serves the next paste.
TEST_F(WaylandPasteTest, NoAnswerInTheWaitLeavesTheTextCopiedAndALaterYesServesTheNextPaste) {
  use(Grant::granted, true, /*waits=*/1000);
  ASSERT_TRUE(inserter.paste_text("dictated words"));
  EXPECT_EQ(keyboard->waited, 30s);
  ASSERT_TRUE(inserter.copied_key().has_value());
  EXPECT_EQ(*inserter.copied_key(), "Ctrl+V");
  EXPECT_TRUE(keyboard->keys.empty());
  EXPECT_TRUE(log.contains("got no answer in 30 s"));
  wake_at(5000ms);
  EXPECT_EQ(describe(clipboard->content()), "text:dictated words");

  keyboard->answer_now();
  EXPECT_TRUE(keyboard->keys.empty());
  ui.clear_calls();
  ASSERT_TRUE(inserter.paste_text("the next one"));
  EXPECT_EQ(keyboard->keys, WAYLAND_CTRL_V);
  EXPECT_EQ(keyboard->asks, 1);
  EXPECT_EQ(asked_on_the_bar(ui), 0u);
  EXPECT_FALSE(inserter.copied_key().has_value());
}

// The user went to another application while the dialog was up: the yes pastes nothing there.
TEST_F(WaylandPasteTest, AnotherApplicationInFrontAfterTheDialogGetsNothing) {
  use(Grant::granted, true, /*waits=*/1);
  keyboard->during_wait = [] {
    with_ws([](WsState& s) {
      s.apps[OTHER_APP] = {"org.gnome.Nautilus", "Files"};
      s.frontmost = OTHER_APP;
    });
  };
  clock.set_auto_advance(true);
  ASSERT_TRUE(inserter.paste_text("dictated words"));
  EXPECT_TRUE(keyboard->keys.empty());
  ASSERT_TRUE(inserter.copied_key().has_value());
  wake_at(5000ms);
  EXPECT_EQ(describe(clipboard->content()), "text:dictated words");
}

TEST_F(WaylandPasteTest, AnXWindowInFrontStillGetsXTest) {
  use(Grant::granted, /*wayland_front=*/false);
  ASSERT_TRUE(inserter.paste_text("dictated"));
  EXPECT_EQ(xtest_keys(),
            (std::vector<std::string>{"Control_L down", "v down", "v up", "Control_L up"}));
  EXPECT_EQ(keyboard->asks, 0);
}

}  // namespace
}  // namespace quill::dictation
