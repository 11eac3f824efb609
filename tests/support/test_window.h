// The GTK test window (programs/gtk_test_window.cpp) as a child process: an entry, a text view, a
// password entry and a button in one window that reports its fields and can pose as a terminal
// that pastes only on Ctrl+Shift+V. Needs a display (TestDesktop); with the accessibility bus
// its fields are reachable through AT-SPI.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/eventually.h"
#include "util/json.h"

namespace quill::test {

class TestWindow {
 public:
  // `args`: --title, --app-name, --class, --app-id, --terminal (see the program).
  static std::expected<std::unique_ptr<TestWindow>, std::string> start(
      std::vector<std::string> args = {});
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  pid_t pid() const { return pid_; }
  unsigned long xid() const { return xid_; }

  // Sends one command and waits for its answer; a late answer to an earlier command that timed
  // out is skipped.
  std::expected<util::Json, std::string> command(
      const util::Json& cmd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Field {
    std::string text;
    int caret = 0;  // characters
    std::optional<std::pair<int, int>> selection;
  };
  // Widgets: "entry", "text", "password", "button".
  std::expected<Field, std::string> get(const std::string& widget);
  bool set(const std::string& widget, const std::string& text);
  bool caret(const std::string& widget, int position);
  bool select(const std::string& widget, int start, int end);
  bool focus(const std::string& widget);
  // Asks to become the active window.
  bool present();
  // Control chords the window received: "ctrl+v", "ctrl+shift+v", ...
  std::vector<std::string> keys();

  // The clipboard through the window's own toolkit, as another application sees it.
  bool copy_text(const std::string& text);
  // A width x height image whose pixels follow a fixed pattern (see the program).
  bool copy_image(int width, int height);
  // {"kind":"text","text":...}, {"kind":"image","width":..,"height":..,"sum":..} or
  // {"kind":"none"}, and "targets": the offered targets.
  std::expected<util::Json, std::string> clipboard();
  // The same with the PRIMARY selection: this window owns it with the text, as when a user
  // selects text; and what it holds now.
  bool select_primary(const std::string& text);
  std::expected<util::Json, std::string> primary();

 private:
  TestWindow() = default;
  std::expected<util::Json, std::string> read_line(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  unsigned long xid_ = 0;
  std::string buffered_;
  std::int64_t next_id_ = 0;
};

}  // namespace quill::test
