// capture_screen on a private X display with the Linux screenshot: the main window is a plain X
// window that hiding unmaps, so the picture shows whether it was out of the way, and the X
// server says whether it came back mapped and focused.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Xlib after gtest: its macros (None, Bool) would break gtest's headers.
#include <X11/Xlib.h>

#include "commands/windows.h"
#include "shell/headless.h"
#include "support/jpeg_picture.h"
#include "support/xvfb.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/runtime.h"

namespace quill::commands {
namespace {

using namespace std::chrono_literals;
using shell::Json;

// A red, undecorated X window standing in for the main window.
class XMainWindow : public shell::HeadlessWindow {
 public:
  explicit XMainWindow(Display* dpy)
      : HeadlessWindow(config(), [](const std::string&, const Json&) {}), dpy_(dpy) {
    w_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 100, 100, 300, 200, 0, RED, RED);
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy_, w_, CWOverrideRedirect, &attrs);
    XSync(dpy_, False);
  }
  ~XMainWindow() override {
    XDestroyWindow(dpy_, w_);
    XSync(dpy_, False);
  }
  std::expected<void, std::string> show() override {
    XMapRaised(dpy_, w_);
    XSync(dpy_, False);
    return HeadlessWindow::show();
  }
  std::expected<void, std::string> hide() override {
    XUnmapWindow(dpy_, w_);
    XSync(dpy_, False);
    return HeadlessWindow::hide();
  }
  std::expected<void, std::string> set_focus() override {
    XSetInputFocus(dpy_, w_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    return HeadlessWindow::set_focus();
  }
  bool is_visible() const override { return mapped(); }

  bool mapped() const {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w_, &a) && a.map_state == IsViewable;
  }
  bool has_focus() const {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    return focus == w_;
  }

  static constexpr unsigned long RED = 0xff0000;  // the TrueColor visual of the test display

 private:
  static shell::WindowConfig config() {
    shell::WindowConfig c;
    c.label = "main";
    return c;
  }
  Display* dpy_;
  ::Window w_ = 0;
};

// The test application with the X window as its "main"; everything else is the headless app's.
class WithXMain : public shell::App {
 public:
  WithXMain(shell::HeadlessApp& inner, std::shared_ptr<shell::Window> main)
      : inner_(inner), main_(std::move(main)) {}
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    return label == "main" ? main_ : inner_.get_window(label);
  }
  std::vector<std::string> window_labels() override { return inner_.window_labels(); }
  std::expected<std::shared_ptr<shell::Window>, std::string> create_window(
      const shell::WindowConfig& config) override {
    return inner_.create_window(config);
  }
  bool destroy_window(std::string_view label) override { return inner_.destroy_window(label); }
  void emit(std::string_view event, const Json& payload) override { inner_.emit(event, payload); }
  bool emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    return inner_.emit_to(label, event, payload);
  }
  shell::ListenerId listen(std::string event, shell::EventHandler handler) override {
    return inner_.listen(std::move(event), std::move(handler));
  }
  void unlisten(shell::ListenerId id) override { inner_.unlisten(id); }
  bool run_on_main_thread(std::function<void()> fn) override {
    return inner_.run_on_main_thread(std::move(fn));
  }
  void exit(int code) override { inner_.exit(code); }
  shell::StateRegistry& registry() override { return inner_.registry(); }
  const shell::Context& context() const override { return inner_.context(); }
  const std::vector<std::shared_ptr<shell::Component>>& components() const override {
    return inner_.components();
  }
  std::vector<shell::Monitor> monitors() override { return inner_.monitors(); }
  shell::Point cursor_position() override { return inner_.cursor_position(); }
  void set_theme(std::optional<std::string> theme) override { inner_.set_theme(std::move(theme)); }
  std::string theme() override { return inner_.theme(); }
  shell::MenuSet& menus() override { return inner_.menus(); }
  shell::ListenerId listen_sourced(std::string event, SourcedHandler handler) override {
    return inner_.listen_sourced(std::move(event), std::move(handler));
  }

 private:
  shell::HeadlessApp& inner_;
  std::shared_ptr<shell::Window> main_;
};

class CaptureCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::shared_display(); }

  void SetUp() override {
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    main = std::make_shared<XMainWindow>(dpy);
    shell::HeadlessBuilder builder;
    auto built = builder.build_headless(shell::Context{});
    ASSERT_TRUE(built.has_value());
    headless = std::move(*built);
    app = std::make_unique<WithXMain>(*headless, main);
  }
  void TearDown() override {
    runtime.shutdown();
    app.reset();
    main.reset();
    if (dpy) XCloseDisplay(dpy);
  }

  // The answer of one call, when it comes.
  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::pair<bool, Json>> value;
    bool answered() {
      std::lock_guard lock(mutex);
      return value.has_value();
    }
    std::pair<bool, Json> wait() {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, 10s, [&] { return value.has_value(); });
      return value.value_or(std::make_pair(false, Json("no answer")));
    }
  };

  // Starts the command; the answer arrives on the result.
  std::shared_ptr<Answer> start() {
    auto out = std::make_shared<Answer>();
    shell::Reply reply([out](bool ok, Json value) {
      {
        std::lock_guard lock(out->mutex);
        out->value = std::make_pair(ok, std::move(value));
      }
      out->cv.notify_all();
    });
    capture_screen(*app, reply, runtime, clock);
    return out;
  }

  std::unique_ptr<shell::HeadlessApp> headless;
  Display* dpy = nullptr;
  std::shared_ptr<XMainWindow> main;
  std::unique_ptr<WithXMain> app;
  util::Runtime runtime{1, 2};
  util::FakeClock clock;
};

TEST_F(CaptureCommand, TheMainWindowIsOutOfThePictureThenBackWithTheFocus) {
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->mapped());
  auto call = start();
  // Hidden at once; the picture waits for the settle time, which only the fake clock lets pass.
  EXPECT_FALSE(main->mapped());
  EXPECT_FALSE(call->answered());
  clock.advance(CAPTURE_SETTLE);
  auto [ok, answer] = call->wait();
  ASSERT_TRUE(ok) << answer.dump();
  ASSERT_TRUE(answer.is_string());
  auto picture = test::decode_base64_jpeg(answer.get<std::string>());
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, DisplayWidth(dpy, DefaultScreen(dpy)));
  EXPECT_EQ(picture->height, DisplayHeight(dpy, DefaultScreen(dpy)));
  EXPECT_FALSE(picture->red_at(250, 200));
  EXPECT_TRUE(main->mapped());
  EXPECT_TRUE(main->has_focus());
}

TEST_F(CaptureCommand, AnAlreadyHiddenWindowIsNeitherWaitedForNorShown) {
  ASSERT_FALSE(main->mapped());
  // The clock never moves: the answer comes without the settle time.
  auto [ok, answer] = start()->wait();
  ASSERT_TRUE(ok) << answer.dump();
  ASSERT_TRUE(answer.is_string());
  EXPECT_TRUE(test::decode_base64_jpeg(answer.get<std::string>()).has_value());
  EXPECT_FALSE(main->mapped());
}

TEST_F(CaptureCommand, AFailedPictureStillBringsTheWindowBack) {
  ASSERT_TRUE(main->show());
  // The screenshot connects to the display named in DISPLAY; a display that isn't there makes
  // it fail. The window keeps its own connection.
  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":9999", 1);
  auto call = start();
  EXPECT_FALSE(main->mapped());
  clock.advance(CAPTURE_SETTLE);
  auto [ok, answer] = call->wait();
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, Json("Screen capture failed"));
  EXPECT_TRUE(main->mapped());
  EXPECT_TRUE(main->has_focus());
}

}  // namespace
}  // namespace quill::commands
