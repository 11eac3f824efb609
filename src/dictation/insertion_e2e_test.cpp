// Text insertion on a private desktop: the real X11 clipboard and XTest, AT-SPI for the focused
// field, openbox, and the GTK test window as the application dictated into; and real terminals
// (xterm, xfce4-terminal, st) whose program writes whatever reaches it to a file.
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include "dictation/fake/fake_os.h"
#include "dictation/fake/fixed_engine.h"
#include "dictation/insertion.h"
#include "dictation/system_os.h"
#include "dictation/voice_shortcuts.h"
#include "dictation/worker.h"
#include "shell/components.h"
#include "shell/remote_keyboard.h"
#include "shell/session.h"
#include "support/mutter.h"
#include "support/temp_dir.h"
#include "support/test_window.h"
#include "support/xvfb.h"
#include "util/log.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TestWindow;

// A terminal emulator whose program puts the terminal in raw mode (no echo, no line editing, no
// signal keys) and writes every byte it reads to a file: what the terminal sends is what lands
// there, a Control+V as the byte 0x16.
class Terminal {
 public:
  // `argv`: the terminal and its option that runs a command, for example {"xterm", "-e"}. With
  // `shell` the program runs under the shell, which stays the terminal's child.
  static std::unique_ptr<Terminal> start(std::vector<std::string> argv, bool shell = false) {
    auto t = std::unique_ptr<Terminal>(new Terminal);
    const std::string script = "stty raw -echo && : > '" + (t->dir / "ready").string() + "' && " +
                               (shell ? "" : "exec ") + "cat > '" + (t->dir / "out").string() + "'";
    argv.insert(argv.end(), {"sh", "-c", script});
    t->pid_ = ::fork();
    if (t->pid_ == 0) {
      ::setenv("LC_ALL", "C.UTF-8", 1);
      test::exec_or_exit(argv);
    }
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(t->dir / "ready"); }))
        << argv[0] << " did not start its program";
    return t;
  }
  ~Terminal() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // What its program has read so far.
  std::string output() const {
    return std::filesystem::exists(dir / "out") ? test::read_text(dir / "out") : "";
  }
  // Waits until its program has read exactly `expected`.
  ::testing::AssertionResult received(const std::string& expected) const {
    if (eventually([&] { return output() == expected; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "waiting for the terminal to pass on " << ::testing::PrintToString(expected)
           << ", it passed on " << ::testing::PrintToString(output());
  }

 private:
  Terminal() = default;
  test::TempDir dir;
  pid_t pid_ = -1;
};

// The server's keyboard mapping, every keysym of every key.
std::vector<xcb_keysym_t> keymap() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto* map = xcb_get_keyboard_mapping_reply(
      c,
      xcb_get_keyboard_mapping(c, setup->min_keycode,
                               static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  std::vector<xcb_keysym_t> out;
  if (map) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    out.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
    std::free(map);
  }
  xcb_disconnect(c);
  return out;
}

// Stands in for a Wayland compositor taking an X client's clipboard up as GNOME's does: on each
// new owner it asks for the kinds at once, and reads the contents, to keep a copy, once it has
// the clipboard ready for its windows: `ready_after` later, or never (nullopt), as a compositor
// that keeps no copy.
class CompositorStandIn {
 public:
  explicit CompositorStandIn(std::optional<std::chrono::milliseconds> ready_after)
      : ready_after_(ready_after), c_(xcb_connect(nullptr, nullptr)) {
    auto atom = [&](const char* name) {
      auto* r = xcb_intern_atom_reply(
          c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
      const xcb_atom_t a = r ? r->atom : XCB_NONE;
      std::free(r);
      return a;
    };
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    utf8_ = atom("UTF8_STRING");
    property_ = atom("QUILL_STAND_IN");
    std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
    window_ = xcb_generate_id(c_);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_xfixes_select_selection_input(c_, window_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    xcb_flush(c_);
    first_event_ = xcb_get_extension_data(c_, &xcb_xfixes_id)->first_event;
    thread_ = std::thread([this] { run(); });
  }
  ~CompositorStandIn() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  // When it asked for the contents of what the owner it saw last holds.
  std::optional<std::chrono::steady_clock::time_point> contents_asked() {
    std::lock_guard lock(mutex_);
    return contents_asked_;
  }

 private:
  void run() {
    while (!stop_) {
      xcb_generic_event_t* e = next(100ms);
      if (!e) continue;
      const bool owner = (e->response_type & 0x7f) == first_event_ + XCB_XFIXES_SELECTION_NOTIFY;
      const auto time = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e)->timestamp;
      std::free(e);
      if (!owner) continue;
      {
        std::lock_guard lock(mutex_);
        contents_asked_.reset();
      }
      ask(targets_, time);
      if (!ready_after_) continue;
      std::this_thread::sleep_for(*ready_after_);
      {
        std::lock_guard lock(mutex_);
        contents_asked_ = std::chrono::steady_clock::now();
      }
      ask(utf8_, time);
    }
  }
  // Asks the owner for `target` and waits for its answer.
  void ask(xcb_atom_t target, xcb_timestamp_t time) {
    xcb_convert_selection(c_, window_, clipboard_, target, property_, time);
    xcb_flush(c_);
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up && !stop_) {
      xcb_generic_event_t* e = next(100ms);
      const bool answered = e && (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      std::free(e);
      if (answered) return;
    }
  }
  xcb_generic_event_t* next(std::chrono::milliseconds limit) {
    if (auto* e = xcb_poll_for_event(c_)) return e;
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(limit.count()));
    return xcb_poll_for_event(c_);
  }

  std::optional<std::chrono::milliseconds> ready_after_;
  xcb_connection_t* c_;
  xcb_atom_t clipboard_ = XCB_NONE, targets_ = XCB_NONE, utf8_ = XCB_NONE, property_ = XCB_NONE;
  xcb_window_t window_ = XCB_NONE;
  std::uint8_t first_event_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> contents_asked_;
  std::thread thread_;
};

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

  std::string clipboard_text(TestWindow& w) { return text_of(w.clipboard()); }
  std::string primary_text(TestWindow& w) { return text_of(w.primary()); }
  static std::string text_of(const std::expected<util::Json, std::string>& c) {
    if (!c) return "(" + c.error() + ")";
    return c->value("kind", "") == "text" ? c->value("text", "") : "(" + c->value("kind", "") + ")";
  }

  // The GTK test window holding the user's clipboard and selection.
  std::unique_ptr<TestWindow> user_window() {
    auto w = open();
    EXPECT_TRUE(w && w->copy_text("the user's clipboard") &&
                w->select_primary("the user's selection"));
    return w;
  }

  // The terminal once it is the active window, known by its window class.
  std::unique_ptr<Terminal> open_terminal(std::vector<std::string> argv, const std::string& id,
                                          bool shell = false) {
    auto t = Terminal::start(std::move(argv), shell);
    EXPECT_TRUE(eventually([&] { return desktop().frontmost_app_id() == id; }))
        << "waiting for " << id << " to be in front, not "
        << desktop().frontmost_app_id().value_or("(none)");
    return t;
  }

  FakeOs ui;
  Inserter inserter{desktop(), ui, 300ms};
  test::TempDir dir;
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

// Nothing on the clipboard before the paste: nothing on it after the restore delay, not the
// dictated text for any program to read later.
TEST_F(InsertionE2E, AnEmptyClipboardIsEmptyAgain) {
  auto w = open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(desktop().write_clipboard_text("x"));
  desktop().write_clipboard(std::nullopt);
  ASSERT_EQ(w->clipboard()->value("kind", ""), "none");

  ASSERT_TRUE(inserter.paste_text("dictated words"));
  EXPECT_TRUE(eventually([&] { return w->get("entry")->text == "dictated words"; }));
  EXPECT_EQ(clipboard_text(*w), "dictated words");
  restore_when_due(inserter);
  EXPECT_EQ(w->clipboard()->value("kind", ""), "none");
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

// Whether another program asked for what was written last, as a Wayland compositor does when it
// takes an X client's clipboard over: not before anyone asks, once a window reads it, and not
// again after the next write.
TEST_F(InsertionE2E, TheClipboardTellsWhetherAnotherProgramAskedForIt) {
  auto w = open();
  ASSERT_TRUE(w);
  auto clipboard = make_x11_clipboard();
  ASSERT_TRUE(clipboard);
  ASSERT_TRUE(clipboard->write_text("asked for", false));
  EXPECT_FALSE(clipboard->wait_until_asked(0ms));
  EXPECT_EQ(clipboard_text(*w), "asked for");
  EXPECT_TRUE(clipboard->wait_until_asked(5s));
  ASSERT_TRUE(clipboard->write_text("not yet asked for", false));
  EXPECT_FALSE(clipboard->wait_until_asked(0ms));
}

// An ask for the kinds alone is not a read of the contents; a read of the contents is both.
TEST_F(InsertionE2E, TheClipboardTellsAnAskForItsKindsFromAReadOfItsContents) {
  auto w = open();
  ASSERT_TRUE(w);
  auto clipboard = make_x11_clipboard();
  ASSERT_TRUE(clipboard);
  {
    CompositorStandIn kinds_only(std::nullopt);
    ASSERT_TRUE(clipboard->write_text("kinds only", false));
    EXPECT_TRUE(clipboard->wait_until_asked(5s, Clipboard::Asked::kinds));
    EXPECT_FALSE(clipboard->wait_until_asked(200ms, Clipboard::Asked::contents));
  }
  ASSERT_TRUE(clipboard->write_text("read whole", false));
  EXPECT_EQ(clipboard_text(*w), "read whole");
  EXPECT_TRUE(clipboard->wait_until_asked(5s, Clipboard::Asked::contents));
  EXPECT_TRUE(clipboard->wait_until_asked(0ms, Clipboard::Asked::kinds));
}

// A paste into a Wayland window under GNOME: its compositor asks for the new clipboard's kinds
// at once, and has it ready for its windows only when it reads the contents, which on a busy
// machine can come much later; a paste key sent in between pastes what the clipboard held
// before. The key waits for that read. A compositor under GNOME's name that never reads the
// contents costs the first paste the whole wait, and no paste after it.
TEST_F(InsertionE2E, AWaylandPasteUnderGnomeWaitsForItsCompositorToTakeTheClipboardUp) {
  auto portal = test::TestPortal::start();
  ASSERT_TRUE(portal) << portal.error();
  test::TempDir data;
  shell::SessionFacts facts;
  facts.type = shell::SessionType::wayland;
  facts.desktop = "GNOME";
  auto session = std::make_shared<shell::DesktopSession>(facts);
  // Its own clipboard owner, kept for the program's life as the product keeps it.
  static auto gnome = Desktop::linux_desktop();
  auto keyboard = std::make_shared<shell::RemoteKeyboard>(data.path() / "grant");
  gnome->use_wayland({keyboard, [] { return true; }, session});
  std::thread user([&] {
    if ((*portal)->wait_for("asked")) (*portal)->send({{"cmd", "grant"}});
  });
  util::LogCapture log(spdlog::level::info);
  FakeOs ui;
  {
    CompositorStandIn compositor(300ms);
    Inserter inserter(*gnome, ui, 1000ms);
    ASSERT_TRUE(inserter.paste_text("dictated into GNOME"));
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_TRUE((*portal)->wait_for("key"));
    ASSERT_TRUE(eventually([&] { return compositor.contents_asked().has_value(); }));
    EXPECT_LT(*compositor.contents_asked(), returned)
        << "the paste key went before the compositor had the clipboard";
  }
  user.join();
  CompositorStandIn keeps_no_copy(std::nullopt);
  for (int paste = 0; paste < 2; ++paste) {
    SCOPED_TRACE(paste);
    Inserter inserter(*gnome, ui, 1000ms);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(inserter.paste_text(fmt::format("dictated, paste {}", paste)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE((*portal)->wait_for("key"));
    if (paste == 0) {
      EXPECT_GE(took, 2s);
      EXPECT_TRUE(log.contains("kept no copy")) << ::testing::PrintToString(log.lines());
    } else {
      EXPECT_LT(took, 1s) << "the paste waited again for a read that never comes";
    }
  }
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
  ASSERT_TRUE(eventually([&] { return desktop().frontmost_app_id() == "org.gnome.Terminal"; }))
      << desktop().frontmost_app_id().value_or("(none)");
  ASSERT_TRUE(terminal->focus("entry"));
  ASSERT_TRUE(terminal->copy_text("user's"));
  ASSERT_TRUE(inserter.paste_text("make test\nrm -rf build\n"));
  EXPECT_TRUE(eventually([&] { return terminal->get("entry")->text == "make test rm -rf build"; }))
      << terminal->get("entry")->text;
  EXPECT_EQ(terminal->keys(), (std::vector<std::string>{"ctrl+shift+v"}));
  restore_when_due(inserter);
  EXPECT_EQ(clipboard_text(*terminal), "user's");
}

TEST_F(InsertionE2E, XTermPastesThePrimarySelectionOnShiftInsertAndGetsItBack) {
  auto w = user_window();
  ASSERT_TRUE(w);
  auto xterm = open_terminal({"xterm", "-u8", "-e"}, "XTerm");
  ASSERT_TRUE(inserter.paste_text("echo wörds ☕\n"));
  // The line break is gone, and no Control+V (0x16) came before the text.
  EXPECT_TRUE(xterm->received("echo wörds ☕"));
  restore_when_due(inserter);
  EXPECT_EQ(primary_text(*w), "the user's selection");
  EXPECT_EQ(clipboard_text(*w), "the user's clipboard");

  // Nobody had selected anything: PRIMARY has no owner again afterwards, not the dictated text.
  desktop().write_clipboard(std::nullopt, Selection::primary);
  ASSERT_EQ(primary_text(*w), "(none)");
  ASSERT_TRUE(inserter.paste_text(" and more"));
  EXPECT_TRUE(xterm->received("echo wörds ☕ and more"));
  restore_when_due(inserter);
  EXPECT_EQ(primary_text(*w), "(none)");

  // The user selects something before the restore: that selection stays.
  ASSERT_TRUE(w->select_primary("selected before"));
  ASSERT_TRUE(inserter.paste_text("!"));
  EXPECT_TRUE(xterm->received("echo wörds ☕ and more!"));
  ASSERT_TRUE(w->select_primary("selected meanwhile"));
  restore_when_due(inserter);
  EXPECT_EQ(primary_text(*w), "selected meanwhile");
}

TEST_F(InsertionE2E, XfceTerminalPastesTheClipboardOnControlShiftV) {
  auto w = user_window();
  ASSERT_TRUE(w);
  auto xfce = open_terminal({"xfce4-terminal", "--disable-server", "-x"}, "Xfce4-terminal");
  ASSERT_TRUE(inserter.paste_text("make test\nrm -rf build\n"));
  EXPECT_TRUE(xfce->received("make test rm -rf build"));
  restore_when_due(inserter);
  EXPECT_EQ(clipboard_text(*w), "the user's clipboard");
  EXPECT_EQ(primary_text(*w), "the user's selection");  // not needed here, so not touched
}

TEST_F(InsertionE2E, ATerminalWithNoKnownPasteKeyIsTypedIntoKeyByKey) {
  auto w = user_window();
  ASSERT_TRUE(w);
  const auto before = keymap();
  // A terminal whose paste key isn't known, by its class (xterm standing in for one)...
  {
    auto t = open_terminal({"xterm", "-u8", "-class", "org.wezfurlong.wezterm", "-e"},
                           "org.wezfurlong.wezterm");
    ASSERT_TRUE(inserter.paste_text("café ☕ 日本\n"));
    EXPECT_TRUE(t->received("café ☕ 日本"));
  }
  // ...and one that only its accessible screen gives away.
  test::TempDir bin;
  std::filesystem::create_symlink("/usr/bin/xfce4-terminal", bin / "screen-shell");
  auto t = open_terminal({(bin / "screen-shell").string(), "--disable-server", "-x"},
                         "Screen-shell");
  ASSERT_TRUE(eventually([&] { return desktop().paste_way().key == PasteKey::none; }))
      << "waiting for the terminal's screen to have the focus";
  ASSERT_TRUE(inserter.paste_text("naïve ok"));
  EXPECT_TRUE(t->received("naïve ok"));
  EXPECT_EQ(keymap(), before);
  EXPECT_EQ(clipboard_text(*w), "the user's clipboard");
}

// st (Debian's stterm) pastes the clipboard on Control+Shift+V; the same program under names that
// mark no terminal is still known as one when its window's name says so or when it runs a shell,
// and is typed into. Without either it would get Control+V, the byte 0x16.
TEST_F(InsertionE2E, StPastesOnControlShiftVAndAnUnlistedTerminalIsTypedInto) {
  auto w = user_window();
  ASSERT_TRUE(w);
  {
    auto st = open_terminal({"st", "-e"}, "st-256color");
    EXPECT_EQ(desktop().paste_way(), (PasteWay{PasteKey::control_shift_v, true, true}));
    ASSERT_TRUE(inserter.paste_text("make test\nrm -rf build\n"));
    EXPECT_TRUE(st->received("make test rm -rf build"));
    restore_when_due(inserter);
    EXPECT_EQ(clipboard_text(*w), "the user's clipboard");
  }
  const struct {
    std::vector<std::string> argv;
    std::string id;
    bool shell;  // the program runs under a shell that stays
  } cases[] = {
      {{"st", "-n", "notes", "-c", "Notesterm", "-e"}, "Notesterm", false},
      {{"st", "-n", "notes", "-c", "Notes", "-e"}, "Notes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto t = open_terminal(c.argv, c.id, c.shell);
    EXPECT_EQ(desktop().paste_way(), (PasteWay{PasteKey::none, true, true}));
    ASSERT_TRUE(inserter.paste_text("ls ~"));
    EXPECT_TRUE(t->received("ls ~"));
  }
  EXPECT_EQ(clipboard_text(*w), "the user's clipboard");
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

// A connection of its own that presses and releases keys through XTest, each batch sent at once.
class TestKeyboard {
 public:
  TestKeyboard() : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_ = setup->min_keycode;
    map_ = keymap();
    per_ = map_.size() / (setup->max_keycode - setup->min_keycode + 1u);
  }
  ~TestKeyboard() { xcb_disconnect(c_); }
  // Presses (down) or releases the keys in order; returns once the server has them.
  void keys(std::initializer_list<xcb_keysym_t> keysyms, bool down) {
    for (xcb_keysym_t sym : keysyms)
      xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code(sym), XCB_CURRENT_TIME,
                          XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_keycode_t code(xcb_keysym_t sym) const {
    for (std::size_t i = 0; i < map_.size(); i += per_)
      if (map_[i] == sym) return static_cast<xcb_keycode_t>(min_ + i / per_);
    ADD_FAILURE() << "no key for keysym " << sym;
    return 0;
  }
  xcb_connection_t* c_;
  xcb_keycode_t min_ = 8;
  std::size_t per_ = 1;
  std::vector<xcb_keysym_t> map_;
};

constexpr xcb_keysym_t CONTROL_L = 0xffe3, SHIFT_L = 0xffe1;

// The paste-last shortcut (Control+Shift+L) on the shell's real X11 shortcuts, tapped through
// XTest as fast as the server takes it, and the worker on its thread with the real desktop: the
// whole last dictation lands in st and xterm. A tap may let L up last: until it is, the
// shortcut's grab takes every key sent, so a paste key sent as soon as Control and Shift were up
// went nowhere (st got nothing, and typing lost the first characters) while the log said it
// pasted. The key comes up the moment Quill has taken the shortcut: once it logged either its
// paste or its wait for the keys.
TEST_F(InsertionE2E, AQuickTapOfPasteLastPastesTheWholeDictationIntoTerminals) {
  const std::string said =
      "Please run the whole build again with the new settings and tell me which of the tests "
      "still fail so that we can look at them together tomorrow";
  auto [tx, rx] = make_channel();
  SystemOs os(nullptr, desktop_, tx, dir.path(), nullptr, 300ms);
  WorkerSetup setup;
  setup.os = &os;
  setup.receiver = std::move(rx);
  setup.cloud = std::make_shared<std::atomic<bool>>(false);
  setup.load_engine = [said](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
    return engine::BoxedEngine(std::make_unique<FixedEngine>(said));
  };
  Worker worker(std::move(setup));
  worker.set_rate(16000);
  send(tx, Event::EngineChanged{engine::Engine::Parakeet});
  send(tx, Event::SignInLoaded{});
  std::atomic<bool> stopping{false};
  std::thread loop([&] {
    while (!stopping.load()) worker.turn();
  });
  voice_shortcuts::Keys keys(
      tx, std::make_shared<voice_shortcuts::OsRegistrar>(shell::make_x11_global_shortcuts()),
      voice_shortcuts::VoiceShortcuts{});
  keys.register_all();
  ASSERT_TRUE(keys.refused().empty());
  TestKeyboard keyboard;

  const struct {
    std::vector<std::string> argv;
    std::string id;
  } terminals[] = {{{"st", "-e"}, "st-256color"}, {{"xterm", "-u8", "-e"}, "XTerm"}};
  std::string pasted;
  for (const auto& t : terminals) {
    SCOPED_TRACE(t.id);
    auto term = open_terminal(t.argv, t.id);
    if (pasted.empty()) {
      // The dictation itself, held past the hold threshold, lands in the first terminal.
      send(tx, Event::Press{});
      std::vector<std::int16_t> sound(16000);
      for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = (i % 2) ? 3000 : -3000;
      send(tx, Event::Audio{std::move(sound)});
      // The hold itself: this worker times the press on the system clock, as the product's does.
      std::this_thread::sleep_for(Worker::HOLD_THRESHOLD + 50ms);
      send(tx, Event::Release{});
      ASSERT_TRUE(eventually([&] { return !term->output().empty(); }, 20s));
      ASSERT_TRUE(eventually([&] { return worker.phase().kind == PhaseKind::Idle; }));
      pasted = term->output();
      ASSERT_GE(pasted.size(), said.size() - 1) << pasted;
    }
    for (const bool key_last : {false, true}) {
      SCOPED_TRACE(key_last ? "L up last" : "L up first");
      util::LogCapture log(spdlog::level::info);
      const std::string expected = term->output() + pasted;
      keyboard.keys({CONTROL_L, SHIFT_L, 'l'}, true);
      if (key_last) {
        keyboard.keys({CONTROL_L, SHIFT_L}, false);
        EXPECT_TRUE(eventually([&] {
          return log.contains("waiting for them to come up") ||
                 log.contains("perf: dictation_paste") || log.contains("nothing pasted");
        }));
        keyboard.keys({'l'}, false);
      } else {
        keyboard.keys({'l', SHIFT_L, CONTROL_L}, false);
      }
      EXPECT_TRUE(term->received(expected));
      EXPECT_EQ(log.count("dictation: pasting into " + t.id), 1u);
    }
  }
  stopping.store(true);
  send(tx, Event::Woke{});
  loop.join();
}

}  // namespace
}  // namespace quill::dictation
