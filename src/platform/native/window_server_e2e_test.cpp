// The Linux ws_ family on a private desktop: openbox, the accessibility bus, the GTK test window
// as the other application, and windows of this process for the overlay functions and for the
// accessibility of this process's own widgets.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include "platform/native/window_server.h"
#include "support/main_loop.h"
#include "support/test_window.h"
#include "support/xvfb.h"

// Xlib's macros (None, Bool) clash with names in the headers above, so it comes last.
// clang-format off
#include <gdk/gdkx.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using quill::test::eventually;
using quill::test::TestWindow;

struct Free {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, Free>;

struct Release {
  void operator()(ws_element* e) const { ws_release_element(e); }
};
using Element = std::unique_ptr<ws_element, Release>;

std::string front_app_id() {
  char buf[256];
  return ws_frontmost_bundle_id(buf, sizeof buf) ? buf : "";
}

std::string app_name() {
  char buf[256];
  return ws_frontmost_app_name(buf, sizeof buf) ? buf : "";
}

struct Caret {
  std::string text;
  int64_t offset = -1;
  bool operator==(const Caret&) const = default;
};

std::optional<Caret> focused_text() {
  Caret c;
  Text t(ws_focused_text(&c.offset));
  if (!t) return std::nullopt;
  c.text = t.get();
  return c;
}

// Runs GTK's loop of this process while waiting (its windows and accessibility live on it).
template <class F>
bool pump_until(F check, std::chrono::milliseconds timeout = 10s) {
  return quill::test::pump_until(check, timeout);
}

class WsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quill::test::shared_desktop({.accessibility = true, .window_manager = true});
  }

  // A test window that has become the active application.
  std::unique_ptr<TestWindow> open(std::vector<std::string> args = {}) {
    auto w = TestWindow::start(std::move(args));
    EXPECT_TRUE(w.has_value()) << w.error();
    if (!w) return nullptr;
    activate(**w);
    return std::move(*w);
  }
  void activate(TestWindow& w) {
    EXPECT_TRUE(eventually([&] {
      if (ws_frontmost_pid() != w.pid()) w.present();
      return ws_frontmost_pid() == w.pid();
    }));
  }
};

TEST_F(WsE2E, FrontmostApplicationAndItsNames) {
  auto notes = open({"--app-id", "org.example.Notes", "--app-name", "notes-app"});
  ASSERT_TRUE(notes);
  EXPECT_EQ(ws_frontmost_pid(), notes->pid());
  EXPECT_EQ(front_app_id(), "org.example.Notes");
  EXPECT_TRUE(eventually([] { return app_name() == "notes-app"; })) << app_name();
  char small[8];
  EXPECT_EQ(ws_frontmost_bundle_id(small, sizeof small), 0);  // 17 bytes and a NUL do not fit

  // Without an application id the window class names the application.
  auto plain = open({"--class", "QuillProbe"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(front_app_id(), "QuillProbe");
  EXPECT_EQ(app_name(), "quill_gtk_test_window");
}

TEST_F(WsE2E, CaretTextCountsBytesBeforeANonAsciiCharacter) {
  auto w = open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(w->set("entry", "Grüße aus Köln"));
  ASSERT_TRUE(w->caret("entry", 5));
  // Five characters before the caret are seven bytes.
  EXPECT_TRUE(eventually([] {
    return focused_text() == Caret{"Grüße aus Köln", 7};
  })) << (focused_text() ? focused_text()->offset : -2);
  ASSERT_TRUE(w->select("entry", 0, 5));
  EXPECT_TRUE(eventually([] { return focused_text() == Caret{"Grüße aus Köln", -1}; }));
  EXPECT_EQ(ws_focused_is_secure(), 0);
}

TEST_F(WsE2E, SelectBeforeCaret) {
  auto w = open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(w->set("entry", "Say hello world."));
  ASSERT_TRUE(eventually([] { return focused_text() && focused_text()->offset == 16; }));
  EXPECT_EQ(ws_select_before_caret("planet."), 0);
  EXPECT_FALSE(w->get("entry")->selection.has_value());
  EXPECT_EQ(ws_select_before_caret("world."), 1);
  EXPECT_EQ(w->get("entry")->selection, std::make_pair(10, 16));
  // With a selection instead of a caret nothing changes.
  EXPECT_EQ(ws_select_before_caret("world."), 0);
  EXPECT_EQ(w->get("entry")->selection, std::make_pair(10, 16));

  // The same in a text view, across a line break.
  ASSERT_TRUE(w->focus("text"));
  ASSERT_TRUE(w->set("text", "line one\nline twö"));
  ASSERT_TRUE(eventually([] { return focused_text() && focused_text()->offset == 18; }));
  EXPECT_EQ(ws_select_before_caret("one\nline twö"), 1);
  EXPECT_EQ(w->get("text")->selection, std::make_pair(5, 17));
}

TEST_F(WsE2E, SelectionStatuses) {
  auto w = open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(w->set("entry", "pick these words"));
  ASSERT_TRUE(w->select("entry", 5, 10));
  uint8_t status = 9;
  Text selected;
  EXPECT_TRUE(eventually([&] {
    selected.reset(ws_selected_text(&status));
    return selected != nullptr;
  }));
  EXPECT_STREQ(selected.get(), "these");
  EXPECT_EQ(status, 1);
  // A field with nothing selected.
  ASSERT_TRUE(w->caret("entry", 2));
  EXPECT_TRUE(eventually([&] {
    selected.reset(ws_selected_text(&status));
    return !selected && status == 1;
  }));
  // An element that can't tell (no text at all): the copy fallback's case.
  ASSERT_TRUE(w->focus("button"));
  EXPECT_TRUE(eventually([&] {
    selected.reset(ws_selected_text(&status));
    return !selected && status == 0;
  }));
}

TEST_F(WsE2E, PasswordFieldsAreSecureAndNeverRead) {
  auto w = open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("password"));
  ASSERT_TRUE(w->set("password", "hunter2"));
  ASSERT_TRUE(w->select("password", 0, 3));
  EXPECT_TRUE(eventually([] { return ws_focused_is_secure() == 1; }));
  EXPECT_FALSE(focused_text().has_value());
  uint8_t status = 9;
  Text selected(ws_selected_text(&status));
  EXPECT_EQ(selected, nullptr);
  EXPECT_EQ(status, 0);
}

TEST_F(WsE2E, AFocusTargetComesBackAfterAnotherWindowTookTheFocus) {
  auto first = open({"--title", "first"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->focus("text"));
  ASSERT_TRUE(first->set("text", "abcdef"));
  ASSERT_TRUE(first->select("text", 1, 4));
  pid_t pid = 0;
  uint64_t location = 0, length = 0;
  Element target;
  ASSERT_TRUE(eventually([&] {
    target.reset(ws_focus_target(&pid, &location, &length));
    return target && length == 3;
  }));
  EXPECT_EQ(pid, first->pid());
  EXPECT_EQ(location, 1u);
  EXPECT_EQ(ws_focus_is(first->pid(), target.get()), 1);

  auto second = open({"--title", "second"});
  ASSERT_TRUE(second);
  // The window manager gives the new window the focus when it maps it; on a busy machine that
  // can come late, so the test waits for it rather than have it undo the activation below.
  ASSERT_TRUE(eventually([&] { return ws_frontmost_pid() == second->pid(); }));
  ASSERT_TRUE(first->focus("entry"));  // the field lost its focus in the meantime
  ASSERT_TRUE(first->caret("text", 0));
  EXPECT_EQ(ws_focus_is(first->pid(), target.get()), 0);

  ASSERT_EQ(ws_activate(first->pid()), 1);
  // A busy window manager can pass over an activation (it judges it by the time of the
  // request): the test asks again each second, as the product's focus restore does once.
  int polls = 0;
  ASSERT_TRUE(eventually(
      [&] {
        if (ws_frontmost_pid() == first->pid()) return true;
        if (++polls % 200 == 0) (void)ws_activate(first->pid());
        return false;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(ws_refocus_element(target.get(), location, length), 1);
  EXPECT_TRUE(eventually([&] { return ws_focus_is(first->pid(), target.get()) == 1; }));
  EXPECT_EQ(first->get("text")->selection, std::make_pair(1, 4));
}

TEST_F(WsE2E, ActivationNeedsALiveProcessWithAWindow) {
  EXPECT_EQ(ws_activate(0), 0);
  EXPECT_EQ(ws_activate(getpid()), 0);  // this process shows no window here
  pid_t ended = 0;
  {
    auto w = TestWindow::start();
    ASSERT_TRUE(w.has_value());
    ended = (*w)->pid();
  }
  EXPECT_EQ(ws_activate(ended), 0);
}

TEST_F(WsE2E, ClipboardCountSeesEveryOwnerChange) {
  auto w = open();
  ASSERT_TRUE(w);
  const int64_t before = ws_clipboard_count();
  ASSERT_TRUE(w->copy_text("one"));
  const int64_t after_one = ws_clipboard_count();
  EXPECT_EQ(after_one, before + 1);
  ASSERT_TRUE(w->copy_text("two"));
  EXPECT_EQ(ws_clipboard_count(), after_one + 1);
  EXPECT_EQ(ws_clipboard_count(), after_one + 1);  // reading does not change it
}

// Windows of this process: GTK runs on this (the main) thread.
class OwnWindows : public WsE2E {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    xcb_ = xcb_connect(nullptr, nullptr);
  }
  void TearDown() override {
    for (GtkWidget* w : windows_) gtk_widget_destroy(w);
    pump_until([] { return true; });
    xcb_disconnect(xcb_);
  }
  GtkWidget* window(const char* title) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), title);
    gtk_window_set_default_size(GTK_WINDOW(w), 300, 80);
    windows_.push_back(w);
    return w;
  }
  xcb_window_t xid(GtkWidget* w) {
    return static_cast<xcb_window_t>(gdk_x11_window_get_xid(gtk_widget_get_window(w)));
  }
  std::string xprop(GtkWidget* w, const char* property) {
    return quill::test::run_capture("xprop -id " + std::to_string(xid(w)) + " " + property)
        .value_or("");
  }
  // Whether the window is the topmost application window.
  bool on_top(GtkWidget* w) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%x\n", xid(w));
    auto stacking = quill::test::run_capture("xprop -root _NET_CLIENT_LIST_STACKING");
    return stacking && stacking->ends_with(id);
  }

  xcb_connection_t* xcb_ = nullptr;
  std::vector<GtkWidget*> windows_;
};

TEST_F(OwnWindows, PanelFloatsAboveWithoutTakingTheFocus) {
  EXPECT_EQ(ws_full_screen_panel(nullptr), 0);
  ws_float_overlay(nullptr);
  ws_set_click_through(nullptr, 1);
  ws_order_front_regardless(nullptr);

  auto other = open();
  ASSERT_TRUE(other);
  GtkWidget* panel = window("panel");
  EXPECT_EQ(ws_full_screen_panel(panel), 2);  // openbox announces the above state
  ws_float_overlay(panel);
  ws_order_front_regardless(panel);
  // On every workspace: openbox says so with the desktop "all" rather than a sticky state.
  ASSERT_TRUE(pump_until([&] {
    auto state = xprop(panel, "_NET_WM_STATE");
    return state.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
           (state.find("_NET_WM_STATE_STICKY") != std::string::npos ||
            xprop(panel, "_NET_WM_DESKTOP").find("4294967295") != std::string::npos);
  })) << xprop(panel, "_NET_WM_STATE")
      << xprop(panel, "_NET_WM_DESKTOP");
  EXPECT_NE(xprop(panel, "WM_HINTS").find("Client accepts input or input focus: False"),
            std::string::npos);
  // Shown on top, while the other application stays active.
  EXPECT_TRUE(pump_until([&] { return on_top(panel); }));
  EXPECT_EQ(ws_frontmost_pid(), other->pid());

  // Click-through: an empty input shape, and back.
  auto input_rectangles = [&] {
    auto reply = xcb_shape_get_rectangles_reply(
        xcb_, xcb_shape_get_rectangles(xcb_, xid(panel), XCB_SHAPE_SK_INPUT), nullptr);
    int n = reply ? xcb_shape_get_rectangles_rectangles_length(reply) : -1;
    std::free(reply);
    return n;
  };
  ws_set_click_through(panel, 1);
  EXPECT_TRUE(pump_until([&] { return input_rectangles() == 0; }));
  ws_set_click_through(panel, 0);
  EXPECT_TRUE(pump_until([&] { return input_rectangles() > 0; }));
}

TEST_F(OwnWindows, DeactivatingGivesTheFocusBack) {
  auto other = open();
  ASSERT_TRUE(other);
  GtkWidget* mine = window("mine");
  gtk_widget_show_all(mine);
  gtk_window_present(GTK_WINDOW(mine));
  ASSERT_TRUE(pump_until([] { return ws_frontmost_pid() == getpid(); }));
  ws_deactivate_app();
  EXPECT_TRUE(pump_until([&] { return ws_frontmost_pid() == other->pid(); }));
}

TEST_F(OwnWindows, OwnWidgetsAreServedOnTheMainThread) {
  GtkWidget* mine = window("own entry");
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(mine), entry);
  gtk_widget_show_all(mine);
  gtk_window_present(GTK_WINDOW(mine));
  gtk_widget_grab_focus(entry);
  gtk_entry_set_text(GTK_ENTRY(entry), "hello big world");
  gtk_editable_set_position(GTK_EDITABLE(entry), -1);
  ASSERT_TRUE(pump_until([] { return ws_frontmost_pid() == getpid(); }));

  // From another thread: GTK answers on this thread, which keeps its loop running.
  auto other_thread = std::async(std::launch::async, [] {
    int64_t caret = -1;
    for (int i = 0; i < 200 && caret != 15; ++i) {
      Text t(ws_focused_text(&caret));
      if (caret != 15) std::this_thread::sleep_for(50ms);
    }
    return ws_select_before_caret("world");
  });
  ASSERT_TRUE(
      pump_until([&] { return other_thread.wait_for(0ms) == std::future_status::ready; }, 20s));
  EXPECT_EQ(other_thread.get(), 1);
  int start = 0, end = 0;
  EXPECT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end));
  EXPECT_EQ(std::make_pair(start, end), std::make_pair(10, 15));

  // On this thread while it runs the loop (inside a GTK callback, say): no deadlock.
  gtk_editable_set_position(GTK_EDITABLE(entry), 9);
  pump_until([] { return true; });
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  const int selected = ws_select_before_caret("big");
  g_main_context_release(nullptr);
  EXPECT_EQ(selected, 1);
  EXPECT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end));
  EXPECT_EQ(std::make_pair(start, end), std::make_pair(6, 9));
}

}  // namespace
