// Control of the fake ws_ family that tests link instead of the Linux one: applications with
// their identifiers, the frontmost one, its focused text field (text, caret, selection,
// password), the clipboard count and activation, plus a log of the calls.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace quill::native::fake {

// The focused element of an application. Offsets count characters.
struct Field {
  std::string text;
  std::int32_t caret = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> selection;  // [start, end)
  bool secure = false;                                             // a password field
  bool terminal = false;                                           // a terminal's screen
  bool has_text = true;    // false: the element answers nothing about text (a web area)
  bool text_field = true;  // an entry or text area (tells "nothing selected" from "can't tell")
  int id = 1;              // identity of the element: a new id is another element
};

struct App {
  std::string app_id;
  std::string name;
  bool running = true;
};

struct WsState {
  pid_t frontmost = 0;
  std::map<pid_t, App> apps;
  std::map<pid_t, Field> focus;  // the focused element of each application (absent: none)
  std::int64_t clipboard_count = 0;
  std::int64_t primary_count = 0;
  // After ws_activate, ws_frontmost_pid keeps answering the old pid this many times.
  int activation_delay = 0;
  bool refocus_fails = false;
  int live_elements = 0;           // elements handed out and not yet released
  std::vector<std::string> calls;  // "ws_activate 42", "ws_set_click_through 1", ...

  // Internal: an activation under way.
  pid_t activating = 0;
  int polls_left = 0;
};

// Runs `fn` with the state locked.
template <class F>
auto with_ws(F&& fn);

// Back to an empty state.
void reset_ws();

namespace detail {
std::mutex& ws_mutex();
WsState& ws_state();
}  // namespace detail

template <class F>
auto with_ws(F&& fn) {
  std::lock_guard lock(detail::ws_mutex());
  return fn(detail::ws_state());
}

}  // namespace quill::native::fake
