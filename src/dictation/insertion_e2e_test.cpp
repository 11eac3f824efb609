// Text insertion on a private desktop: the real X11 clipboard and XTest, AT-SPI for the focused
// field, openbox, and the GTK test window as the application dictated into.
#include <thread>

#include <gtest/gtest.h>

#include "dictation/fake/fake_os.h"
#include "dictation/insertion.h"
#include "support/test_window.h"
#include "support/xvfb.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TestWindow;

class InsertionE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::shared_desktop({.accessibility = true, .window_manager = true});
    if (!desktop_) desktop_ = Desktop::linux_desktop();
  }
  // One clipboard owner for the whole program, as in the application.
  static std::shared_ptr<Desktop> desktop_;

  void SetUp() override { ASSERT_TRUE(desktop().accessibility_granted()); }

  Desktop& desktop() { return *desktop_; }

  std::unique_ptr<TestWindow> open(std::vector<std::string> args = {}) {
    auto w = TestWindow::start(std::move(args));
    EXPECT_TRUE(w.has_value()) << w.error();
    if (!w) return nullptr;
    EXPECT_TRUE(eventually([&] {
      if (desktop().frontmost_pid() != (*w)->pid()) (*w)->present();
      return desktop().frontmost_pid() == (*w)->pid();
    }));
    return std::move(*w);
  }

  // The restore, once the pasted text has landed (the worker would wake at this time).
  void restore_when_due(Inserter& inserter) {
    ASSERT_TRUE(inserter.restore_due().has_value());
    std::this_thread::sleep_until(*inserter.restore_due());
    inserter.settle_restore(desktop().clock().now(), false);
    EXPECT_FALSE(inserter.pending().has_value());
  }

  std::string clipboard_text(TestWindow& w) {
    auto c = w.clipboard();
    if (!c) return "(" + c.error() + ")";
    return c->value("kind", "") == "text" ? c->value("text", "") : "(" + c->dump() + ")";
  }

  FakeOs ui;
  Inserter inserter{desktop(), ui, 300ms};
};

std::shared_ptr<Desktop> InsertionE2E::desktop_;

TEST_F(InsertionE2E, PastesIntoTheEntryAndPutsTheUsersTextBack) {
  auto w = open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(w->set("entry", "Note: "));
  ASSERT_TRUE(w->copy_text("the user's own text"));

  ASSERT_TRUE(inserter.paste_text("dictated wörds"));
  EXPECT_TRUE(eventually([&] { return w->get("entry")->text == "Note: dictated wörds"; }))
      << w->get("entry")->text;
  EXPECT_EQ(clipboard_text(*w), "dictated wörds");
  restore_when_due(inserter);
  EXPECT_EQ(clipboard_text(*w), "the user's own text");
}

TEST_F(InsertionE2E, PastesIntoTheTextView) {
  auto w = open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("text"));
  ASSERT_TRUE(w->copy_text("kept"));
  ASSERT_TRUE(inserter.paste_text("first line\nsecond line"));
  EXPECT_TRUE(eventually([&] { return w->get("text")->text == "first line\nsecond line"; }));
  restore_when_due(inserter);
  EXPECT_EQ(clipboard_text(*w), "kept");
}

TEST_F(InsertionE2E, AnImageOnTheClipboardComesBack) {
  auto w = open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  auto copied = w->command({{"cmd", "copy_image"}, {"width", 5}, {"height", 3}});
  ASSERT_TRUE(copied.has_value()) << copied.error();
  ASSERT_TRUE(inserter.paste_text("over an image"));
  EXPECT_TRUE(eventually([&] { return w->get("entry")->text == "over an image"; }));
  restore_when_due(inserter);
  auto back = w->clipboard();
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->value("kind", ""), "image") << back->dump();
  EXPECT_EQ(back->value("width", 0), 5);
  EXPECT_EQ(back->value("height", 0), 3);
  EXPECT_EQ(back->value("sum", 0UL), copied->value("sum", 1UL));
}

TEST_F(InsertionE2E, AnotherApplicationsCopyIsLeftAlone) {
  auto w = open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(w->copy_text("before"));
  ASSERT_TRUE(inserter.paste_text("dictated"));
  ASSERT_TRUE(eventually([&] { return w->get("entry")->text == "dictated"; }));
  ASSERT_TRUE(w->copy_text("copied meanwhile"));
  restore_when_due(inserter);
  EXPECT_EQ(clipboard_text(*w), "copied meanwhile");
}

TEST_F(InsertionE2E, ATerminalGetsOneLineThroughControlShiftV) {
  auto terminal = open({"--terminal"});
  ASSERT_TRUE(terminal);
  // The window manager activates the new window a moment after it is shown.
  ASSERT_TRUE(eventually([&] { return desktop().frontmost_bundle_id() == "org.gnome.Terminal"; }))
      << desktop().frontmost_bundle_id().value_or("(none)");
  ASSERT_TRUE(terminal->focus("entry"));
  ASSERT_TRUE(terminal->copy_text("user's"));
  ASSERT_TRUE(inserter.paste_text("make test\nrm -rf build\n"));
  EXPECT_TRUE(eventually([&] { return terminal->get("entry")->text == "make test rm -rf build"; }))
      << terminal->get("entry")->text;
  EXPECT_EQ(terminal->keys(), (std::vector<std::string>{"ctrl+shift+v"}));
  restore_when_due(inserter);
  EXPECT_EQ(clipboard_text(*terminal), "user's");
}

TEST_F(InsertionE2E, APasswordIsMarkedSecretAndLeavesTheClipboard) {
  auto w = open();
  ASSERT_TRUE(w);
  // Nothing on the clipboard to put back.
  ASSERT_TRUE(desktop().write_clipboard_text("x"));
  desktop().write_clipboard(std::nullopt);
  ASSERT_EQ(w->clipboard()->value("kind", ""), "none");

  ASSERT_TRUE(w->focus("password"));
  ASSERT_TRUE(eventually([&] { return desktop().focused_is_secure(); }));
  ASSERT_TRUE(inserter.paste_text("hunter2"));
  EXPECT_TRUE(eventually([&] { return w->get("password")->text == "hunter2"; }));
  auto during = w->clipboard();
  ASSERT_TRUE(during.has_value());
  const auto& targets = (*during)["targets"];
  EXPECT_NE(std::find(targets.begin(), targets.end(), "x-kde-passwordManagerHint"), targets.end())
      << during->dump();
  restore_when_due(inserter);
  EXPECT_EQ(w->clipboard()->value("kind", ""), "none");
}

TEST_F(InsertionE2E, SelectionFromTheFieldOrThroughControlC) {
  auto w = open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(w->set("entry", "polish these words"));
  ASSERT_TRUE(w->select("entry", 7, 12));
  SelectionRead read;
  // Read through the accessibility bus once the field's selection is there (on a busy machine
  // a read can time out first and take the Control+C way instead).
  ASSERT_TRUE(eventually([&] {
    read = inserter.selection_or_copy();
    return read.text.has_value() && read.source == "text";
  })) << read.source;
  EXPECT_EQ(read.text, "these");

  // A button has no text to ask: Control+C runs and copies nothing.
  ASSERT_TRUE(w->copy_text("user's"));
  ASSERT_TRUE(w->focus("button"));
  ASSERT_TRUE(
      eventually([&] { return desktop().selected_text().kind == SelectedText::Kind::unreadable; }));
  read = inserter.selection_or_copy();
  EXPECT_FALSE(read.text.has_value());
  EXPECT_EQ(read.source, "unreadable");
  EXPECT_EQ(read.note, "copy fallback ran, nothing copied");
  const auto keys = w->keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ctrl+c"), keys.end());
  EXPECT_EQ(clipboard_text(*w), "user's");
}

TEST_F(InsertionE2E, TheFocusGoesBackWhereTheDictationStarted) {
  auto first = open({"--title", "first"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->focus("entry"));
  ASSERT_TRUE(first->set("entry", "abcdef"));
  ASSERT_TRUE(first->caret("entry", 2));
  ASSERT_TRUE(first->copy_text("user's"));
  FocusTarget target;
  ASSERT_TRUE(eventually([&] {
    target = desktop().focus_target();
    return target.element && target.selection_location == 2;
  }));
  auto second = open({"--title", "second"});
  ASSERT_TRUE(second);
  ASSERT_TRUE(first->caret("entry", 6));

  // The product gives the window manager 500 ms to bring the application forward (and keeps the
  // dictated text on the clipboard when it takes longer); on a busy machine the window manager
  // can take longer, so the refocus is asked again until it has.
  ASSERT_TRUE(eventually([&] { return desktop().refocus(target); }, 20s));
  EXPECT_EQ(desktop().frontmost_pid(), first->pid());
  EXPECT_EQ(first->get("entry")->caret, 2);
  // Pasting now lands where the dictation started.
  ASSERT_TRUE(inserter.paste_text("X"));
  EXPECT_TRUE(eventually([&] { return first->get("entry")->text == "abXcdef"; }));
  restore_when_due(inserter);
}

}  // namespace
}  // namespace quill::dictation
