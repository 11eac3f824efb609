// The clipboard and the screenshot on a private X display with the Linux native layer: what
// copy_text and copy_rich offer is read back by another X client, and a screenshot decodes as a
// JPEG of the screen's size that shows a window until it is hidden.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <jpeglib.h>

// Xlib after gtest: its macros (None, Bool) would break gtest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "commands/general.h"
#include "commands/windows.h"
#include "platform/native/sc.h"
#include "shell/headless.h"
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

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  std::array<int, 3> at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

std::optional<Decoded> decode(const util::Bytes& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) return std::nullopt;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Decoded d;
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &d.rgb[static_cast<std::size_t>(cinfo.output_scanline) * d.width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

std::optional<Decoded> shoot() {
  auto text = capture_screen_base64();
  if (!text) return std::nullopt;
  auto bytes = util::base64_decode(*text);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

bool reddish(std::array<int, 3> c) { return c[0] > 200 && c[1] < 60 && c[2] < 60; }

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
  EXPECT_TRUE(reddish(with->at(250, 200)));

  auto main = std::make_shared<XWindow>(dpy, w);
  EXPECT_TRUE(hide_windows({main}).empty());
  auto without = shoot();
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(reddish(without->at(250, 200)));
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}

TEST(ScreenCapture, ANullLengthIsRefusedAtOnce) { EXPECT_EQ(sc_capture_screen(nullptr), nullptr); }

}  // namespace
}  // namespace quill::commands
