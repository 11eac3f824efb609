// The clipboard and the screenshot on a private X display with the Linux native layer: what
// copy_text and copy_rich offer is read back by another X client, and a screenshot decodes as a
// JPEG of the screen's size that shows a window until it is hidden.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

// Xlib after gtest: its macros (None, Bool) would break gtest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "commands/general.h"
#include "commands/windows.h"
#include "platform/native/screen_capture.h"
#include "shell/headless.h"
#include "support/jpeg_picture.h"
#include "support/xvfb.h"
#include "util/crypto.h"

namespace quill::commands {
namespace {

using namespace std::chrono_literals;

// Asks the clipboard's owner for `target` as a separate X client would, and gives the bytes.
std::optional<std::string> read_clipboard(const char* target) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  const Atom wanted = XInternAtom(dpy, target, False);
  const Atom prop = XInternAtom(dpy, "QUILL_TEST_PASTE", False);
  XConvertSelection(dpy, clipboard, wanted, prop, w, CurrentTime);
  XFlush(dpy);
  std::optional<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!XPending(dpy)) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type != SelectionNotify) continue;
    if (e.xselection.property == None) break;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    if (data) {
      out = std::string(reinterpret_cast<char*>(data), count * (format / 8));
      XFree(data);
    }
    break;
  }
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
  return out;
}

class OnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::shared_display(); }

  void SetUp() override {
    shell::HeadlessBuilder builder;
    auto built = builder.build_headless(shell::Context{});
    ASSERT_TRUE(built.has_value());
    app = std::move(*built);
    // The GTK main thread of this test: runs what the commands hand over and serves the
    // clipboard to other clients.
    gtk = std::thread([this] {
      gtk_init(nullptr, nullptr);
      ready = true;
      while (!stop) {
        app->pump();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    while (!ready) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    stop = true;
    if (gtk.joinable()) gtk.join();
  }

  std::unique_ptr<shell::HeadlessApp> app;
  std::thread gtk;
  std::atomic<bool> ready{false}, stop{false};
};

TEST_F(OnDisplay, ClipboardTextAndHtmlAreReadBackByAnotherClient) {
  ASSERT_TRUE(copy_text(*app, "plain — text"));
  EXPECT_EQ(read_clipboard("UTF8_STRING"), "plain — text");

  ASSERT_TRUE(copy_rich(*app, "<b>bold</b>", "bold"));
  EXPECT_EQ(read_clipboard("text/html"), html_document("<b>bold</b>"));
  EXPECT_EQ(read_clipboard("UTF8_STRING"), "bold");
}

std::optional<test::Picture> shoot() {
  auto text = capture_screen_base64();
  if (!text) return std::nullopt;
  return test::decode_base64_jpeg(*text);
}

// A plain X window standing in for the main window: hiding it unmaps it.
class XWindow : public shell::HeadlessWindow {
 public:
  XWindow(Display* dpy, ::Window w)
      : HeadlessWindow(config(), [](const std::string&, const shell::Json&) {}), dpy_(dpy), w_(w) {}
  std::expected<void, std::string> hide() override {
    XUnmapWindow(dpy_, w_);
    XSync(dpy_, False);
    return HeadlessWindow::hide();
  }

 private:
  static shell::WindowConfig config() {
    shell::WindowConfig c;
    c.label = "main";
    return c;
  }
  Display* dpy_;
  ::Window w_;
};

TEST_F(OnDisplay, AScreenshotIsAJpegOfTheScreenWithoutTheHiddenWindow) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const unsigned long red = 0xff0000;  // the TrueColor visual of the test display
  ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 300, 200, 0, red, red);
  XSetWindowAttributes attrs;
  attrs.override_redirect = True;
  XChangeWindowAttributes(dpy, w, CWOverrideRedirect, &attrs);
  XMapRaised(dpy, w);
  XSync(dpy, False);

  auto with = shoot();
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->width, DisplayWidth(dpy, DefaultScreen(dpy)));
  EXPECT_EQ(with->height, DisplayHeight(dpy, DefaultScreen(dpy)));
  EXPECT_TRUE(with->red_at(250, 200));

  auto main = std::make_shared<XWindow>(dpy, w);
  EXPECT_TRUE(hide_windows({main}).empty());
  auto without = shoot();
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->red_at(250, 200));
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}

TEST(ScreenCapture, ANullLengthIsRefusedAtOnce) { EXPECT_EQ(sc_capture_screen(nullptr), nullptr); }

}  // namespace
}  // namespace quill::commands
