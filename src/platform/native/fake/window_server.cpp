// The ws_ family over the state of window_server_fake.h, with the same rules as the Linux one.
#include "platform/native/window_server.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/native/fake/window_server_fake.h"

// The handle that ws_focus_target gives out. It holds a copy of the process and element id, not a
// pointer into WsState, so it stays usable after the field changes or goes away.
struct ws_element {
  pid_t pid;
  int id;
};

namespace quill::native::fake {

// with_ws holds this mutex while its function runs, and it isn't recursive: a lambda passed to
// with_ws must not call another ws_ function.
std::mutex& detail::ws_mutex() {
  static std::mutex m;
  return m;
}

WsState& detail::ws_state() {
  static WsState s;
  return s;
}

void reset_ws() {
  with_ws([](WsState& s) { s = WsState{}; });
}

namespace {

// Byte offset of character `chars` in UTF-8 `text`.
std::size_t byte_offset(const std::string& text, std::int32_t chars) {
  // Each round steps over one lead byte and then its continuation bytes (10xxxxxx). For "aéb" and
  // 2 characters, i goes 0, 1, 3. A count past the end gives the size of the text, a negative one
  // gives 0.
  std::size_t i = 0;
  for (std::int32_t n = 0; n < chars && i < text.size(); ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Counts the bytes that aren't continuation bytes, so "é" with its two bytes is 1.
std::int32_t char_length(const std::string& text) {
  std::int32_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Takes character offsets with start not after end; otherwise b - a would wrap round.
std::string substring(const std::string& text, std::int32_t start, std::int32_t end) {
  const std::size_t a = byte_offset(text, start);
  const std::size_t b = byte_offset(text, end);
  return text.substr(a, b - a);
}

char* heap_copy(const std::string& value) {
  char* out = static_cast<char*>(std::malloc(value.size() + 1));
  std::memcpy(out, value.data(), value.size());
  out[value.size()] = '\0';
  return out;
}

// The pointer leads into the state's map, so it may be used only inside the with_ws call that got
// it.
Field* focused_field(WsState& s) {
  auto it = s.focus.find(s.frontmost);
  return it == s.focus.end() ? nullptr : &it->second;
}

int copy_out(const std::string& value, char* buf, size_t len) {
  // Nothing is cut to fit: "abc" needs a len of at least 4, otherwise the buffer stays untouched
  // and the answer is 0. An empty value counts as no answer.
  if (value.empty() || !buf || value.size() + 1 > len) return 0;
  std::memcpy(buf, value.data(), value.size() + 1);
  return 1;
}

}  // namespace
}  // namespace quill::native::fake

using quill::native::fake::Field;
using quill::native::fake::with_ws;
using quill::native::fake::WsState;
namespace fk = quill::native::fake;

extern "C" {

void ws_float_overlay(void* window) {
  with_ws([&](WsState& s) {
    s.calls.push_back(window ? "ws_float_overlay" : "ws_float_overlay null");
  });
}

int ws_full_screen_panel(void* window) {
  with_ws([&](WsState& s) { s.calls.push_back("ws_full_screen_panel"); });
  return window ? 2 : 0;
}

void ws_set_click_through(void*, int on) {
  with_ws([&](WsState& s) { s.calls.push_back("ws_set_click_through " + std::to_string(on)); });
}

void ws_order_front_regardless(void*) {
  with_ws([](WsState& s) { s.calls.push_back("ws_order_front_regardless"); });
}

pid_t ws_frontmost_pid(void) {
  return with_ws([](WsState& s) {
    // Each poll uses up one count. With an activation_delay of 2, two polls still answer the old
    // pid and the third switches to the new one.
    if (s.activating && s.polls_left-- <= 0) {
      s.frontmost = s.activating;
      s.activating = 0;
    }
    return s.frontmost;
  });
}

int64_t ws_clipboard_count(void) {
  return with_ws([](WsState& s) { return s.clipboard_count; });
}

int64_t ws_primary_count(void) {
  return with_ws([](WsState& s) { return s.primary_count; });
}

int ws_request_accessibility(void) {
  return with_ws([](WsState& s) {
    s.calls.push_back("ws_request_accessibility");
    return 1;
  });
}

void ws_deactivate_app(void) {
  with_ws([](WsState& s) { s.calls.push_back("ws_deactivate_app"); });
}

int ws_select_before_caret(const char* text) {
  return with_ws([&](WsState& s) {
    s.calls.push_back(std::string("ws_select_before_caret ") + (text ? text : "(null)"));
    Field* f = fk::focused_field(s);
    // Fails while a selection exists, because the caret alone is then not the place to select
    // from.
    if (!text || !f || !f->has_text || f->selection) return 0;
    const std::string t = text;
    const std::int32_t n = fk::char_length(t);
    if (f->caret < n || fk::char_length(f->text) < f->caret) return 0;
    // The text must stand directly before the caret. With "hello world", caret 11 and "world", n
    // is 5 and characters 6 to 11 are compared.
    if (fk::substring(f->text, f->caret - n, f->caret) != t) return 0;
    // An empty text succeeds but makes no selection.
    if (n > 0) f->selection = std::make_pair(f->caret - n, f->caret);
    return 1;
  });
}

int ws_frontmost_bundle_id(char* buf, size_t len) {
  return with_ws([&](WsState& s) {
    auto it = s.apps.find(s.frontmost);
    return it == s.apps.end() ? 0 : fk::copy_out(it->second.app_id, buf, len);
  });
}

int ws_frontmost_app_name(char* buf, size_t len) {
  return with_ws([&](WsState& s) {
    auto it = s.apps.find(s.frontmost);
    return it == s.apps.end() ? 0 : fk::copy_out(it->second.name, buf, len);
  });
}

int ws_focused_is_secure(void) {
  return with_ws([](WsState& s) {
    Field* f = fk::focused_field(s);
    return f && f->secure ? 1 : 0;
  });
}

int ws_focused_is_terminal(void) {
  return with_ws([](WsState& s) {
    Field* f = fk::focused_field(s);
    return f && f->terminal ? 1 : 0;
  });
}

char* ws_focused_text(int64_t* caret_offset) {
  if (caret_offset) *caret_offset = -1;
  return with_ws([&](WsState& s) -> char* {
    Field* f = fk::focused_field(s);
    if (!f || f->secure || !f->has_text) return nullptr;
    // Field counts the caret in characters, the caller gets bytes: in "éa" caret 1 becomes 2. With
    // a selection or a caret outside the text, the offset stays -1.
    if (caret_offset && !f->selection && f->caret >= 0 && f->caret <= fk::char_length(f->text))
      *caret_offset = static_cast<int64_t>(fk::byte_offset(f->text, f->caret));
    return fk::heap_copy(f->text);
  });
}

char* ws_selected_text(uint8_t* status) {
  if (status) *status = 0;
  return with_ws([&](WsState& s) -> char* {
    Field* f = fk::focused_field(s);
    if (!f || f->secure || !f->has_text) return nullptr;
    if (f->selection && f->selection->first != f->selection->second) {
      if (status) *status = 1;
      return fk::heap_copy(fk::substring(f->text, f->selection->first, f->selection->second));
    }
    // Status 1 with a null result means that nothing is selected; status 0 means that it can't be
    // told.
    if (status && f->text_field) *status = 1;
    return nullptr;
  });
}

ws_element* ws_focus_target(pid_t* pid, uint64_t* location, uint64_t* length) {
  return with_ws([&](WsState& s) -> ws_element* {
    if (pid) *pid = s.frontmost;
    // All bits set stands for an unknown position. It stays so for an element that answers nothing
    // about text.
    if (location) *location = ~uint64_t{0};
    if (length) *length = 0;
    Field* f = fk::focused_field(s);
    if (!f) return nullptr;
    if (f->selection) {
      if (location) *location = static_cast<uint64_t>(f->selection->first);
      if (length) *length = static_cast<uint64_t>(f->selection->second - f->selection->first);
    } else if (f->has_text && location) {
      *location = static_cast<uint64_t>(f->caret);
    }
    // Each element counted here is the caller's to give back through ws_release_element, which
    // lowers the count again; a test can find leaks by it.
    ++s.live_elements;
    return new ws_element{s.frontmost, f->id};
  });
}

int ws_focus_is(pid_t pid, const ws_element* element) {
  return with_ws([&](WsState& s) {
    if (pid <= 0 || s.frontmost != pid) return 0;
    // Without an element, the process being frontmost is enough.
    if (!element) return 1;
    auto it = s.focus.find(pid);
    return it != s.focus.end() && it->second.id == element->id ? 1 : 0;
  });
}

int ws_activate(pid_t pid) {
  return with_ws([&](WsState& s) {
    s.calls.push_back("ws_activate " + std::to_string(pid));
    auto it = s.apps.find(pid);
    if (it == s.apps.end() || !it->second.running) return 0;
    // Without a delay the switch is immediate; otherwise ws_frontmost_pid completes it after the
    // set number of polls.
    if (s.activation_delay <= 0) {
      s.frontmost = pid;
    } else {
      s.activating = pid;
      s.polls_left = s.activation_delay;
    }
    return 1;
  });
}

int ws_refocus_element(ws_element* element, uint64_t location, uint64_t length) {
  return with_ws([&](WsState& s) {
    if (!element) return 0;
    s.calls.push_back("ws_refocus_element " + std::to_string(element->id));
    auto app = s.apps.find(element->pid);
    if (s.refocus_fails || app == s.apps.end() || !app->second.running) return 0;
    // Creates a default field when the application has none. Only focus within the application
    // changes, not which one is frontmost.
    Field& f = s.focus[element->pid];
    f.id = element->id;
    // A location with its top bit set, such as the unknown one from ws_focus_target, restores the
    // focus but leaves caret and selection alone.
    if (!(location >> 63)) {
      const auto start = static_cast<std::int32_t>(location);
      if (length > 0) {
        f.selection = std::make_pair(start, start + static_cast<std::int32_t>(length));
      } else {
        f.selection.reset();
        f.caret = start;
      }
    }
    return 1;
  });
}

void ws_release_element(ws_element* element) {
  if (!element) return;
  with_ws([](WsState& s) { --s.live_elements; });
  delete element;
}

}  // extern "C"
