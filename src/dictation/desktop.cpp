#include "dictation/desktop.h"

#include <cstdlib>
#include <cstring>

#include "dictation/app_lists.h"
#include "dictation/dictation_log.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;

constexpr auto SNAPSHOT_LIMIT = 300ms;
constexpr auto ACTIVATION_LIMIT = 500ms;
constexpr auto ACTIVATION_POLL = 20ms;

bool valid_utf8(std::string_view s) { return util::to_utf8(util::to_u32(s)) == s; }

// Text from the native layer: invalid UTF-8 sequences become U+FFFD.
std::string from_native(const char* s) {
  std::string_view v(s);
  return valid_utf8(v) ? std::string(v) : util::to_utf8(util::to_u32(v));
}

}  // namespace

Desktop::Desktop(std::shared_ptr<Clipboard> clipboard, KeysFactory make_keys, util::Clock& clock)
    : clipboard_(std::move(clipboard)), make_keys_(std::move(make_keys)), clock_(clock) {}

std::shared_ptr<Desktop> Desktop::linux_desktop() {
  return std::make_shared<Desktop>(make_x11_clipboard(), make_xtest_keys);
}

bool Desktop::accessibility_granted() {
  std::lock_guard lock(keys_mutex_);
  if (!keys_ && make_keys_) keys_ = make_keys_();
  return keys_ != nullptr;
}

void Desktop::shortcut(Shortcut s) {
  std::lock_guard lock(keys_mutex_);
  if (!keys_) return;
  auto app = frontmost_bundle_id();
  send_shortcut(*keys_, clock_, s, app && is_terminal(*app));
}

void Desktop::paste() { shortcut(Shortcut::paste); }

bool Desktop::copy() {
  {
    std::lock_guard lock(keys_mutex_);
    if (!keys_) return false;
  }
  shortcut(Shortcut::copy);
  return true;
}

bool Desktop::undo() {
  {
    std::lock_guard lock(keys_mutex_);
    if (!keys_) return false;
  }
  // Control+Z in a terminal suspends the program running there instead of undoing anything.
  if (auto app = frontmost_bundle_id(); app && is_terminal(*app)) {
    log()->info("dictation: no undo key for a terminal ({})", *app);
    return false;
  }
  shortcut(Shortcut::undo);
  return true;
}

std::optional<ClipboardSnapshot> Desktop::read_clipboard_timed() {
  if (!clipboard_) return std::nullopt;
  auto [tx, rx] = util::make_oneshot<std::optional<ClipboardSnapshot>>();
  auto reader = util::spawn_thread(
      "clipboard-read", 0,
      [clipboard = clipboard_, tx = std::move(tx)]() mutable { tx.send(clipboard->read()); });
  if (!reader) return std::nullopt;
  // A late reader finishes on its own; its answer is dropped with the receiver.
  reader->detach();
  auto result = rx.wait_for(SNAPSHOT_LIMIT, clock_);
  if (!result) return std::nullopt;
  return std::move(*result);
}

bool Desktop::write_clipboard_text(std::string_view text, bool secret) {
  auto written = clipboard_ ? clipboard_->write_text(text, secret)
                            : std::unexpected(std::string("no clipboard on this display"));
  if (!written) {
    log()->warn("dictation: clipboard write failed: {}", written.error());
    return false;
  }
  return true;
}

void Desktop::write_clipboard(const ClipboardContent& content) {
  std::expected<void, std::string> written = std::unexpected("no clipboard on this display");
  if (clipboard_) {
    if (!content)
      written = clipboard_->clear();
    else if (auto* text = std::get_if<std::string>(&*content))
      written = clipboard_->write_text(*text, false);
    else
      written = clipboard_->write_image(std::get<ClipboardImage>(*content));
  }
  if (!written) log()->warn("dictation: clipboard write failed: {}", written.error());
}

std::int64_t Desktop::clipboard_count() { return clipboard_ ? clipboard_->change_count() : 0; }

pid_t Desktop::frontmost_pid() { return ws_frontmost_pid(); }

std::optional<std::string> Desktop::frontmost_bundle_id() {
  char buf[256];
  if (!ws_frontmost_bundle_id(buf, sizeof buf) || buf[0] == '\0') return std::nullopt;
  return from_native(buf);
}

std::optional<std::string> Desktop::focused_app_name() {
  char buf[256];
  if (!ws_frontmost_app_name(buf, sizeof buf)) return std::nullopt;
  return from_native(buf);
}

bool Desktop::focused_is_secure() { return ws_focused_is_secure() != 0; }

FocusTarget Desktop::focus_target() {
  FocusTarget target;
  target.element.reset(
      ws_focus_target(&target.pid, &target.selection_location, &target.selection_length));
  return target;
}

bool Desktop::focus_is(const FocusTarget& target) {
  return ws_focus_is(target.pid, target.element.get()) != 0;
}

bool Desktop::refocus(const FocusTarget& target) {
  if (focus_is(target)) return true;
  if (!ws_activate(target.pid)) return false;
  const auto give_up = clock_.deadline_after(ACTIVATION_LIMIT);
  while (ws_frontmost_pid() != target.pid) {
    if (clock_.now() >= give_up) return false;
    clock_.sleep_for(ACTIVATION_POLL);
  }
  if (!target.element) return true;
  return ws_refocus_element(target.element.get(), target.selection_location,
                            target.selection_length) != 0;
}

bool Desktop::select_pasted(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  return ws_select_before_caret(std::string(text).c_str()) != 0;
}

SelectedText Desktop::selected_text() {
  std::uint8_t status = 0;
  char* text = ws_selected_text(&status);
  if (text) {
    SelectedText out{SelectedText::Kind::text, from_native(text)};
    std::free(text);
    return out;
  }
  return {status ? SelectedText::Kind::nothing_selected : SelectedText::Kind::unreadable, {}};
}

std::optional<FocusedText> Desktop::focused_text() {
  std::int64_t caret = -1;
  char* value = ws_focused_text(&caret);
  if (!value) return std::nullopt;
  FocusedText out;
  out.value = value;
  std::free(value);
  if (!valid_utf8(out.value)) {
    // Replacing bad bytes moves the offsets, so the caret can no longer be placed.
    out.value = util::to_utf8(util::to_u32(out.value));
    caret = -1;
  }
  if (caret >= 0) out.caret = static_cast<std::size_t>(caret);
  return out;
}

std::optional<std::string> Desktop::before_caret() {
  auto text = focused_text();
  if (!text || !text->caret) return std::nullopt;
  const std::size_t caret = *text->caret;
  if (caret > text->value.size()) return std::nullopt;
  // Inside a character: a continuation byte stands at the caret.
  if (caret < text->value.size() && (static_cast<unsigned char>(text->value[caret]) & 0xC0) == 0x80)
    return std::nullopt;
  return text->value.substr(0, caret);
}

}  // namespace quill::dictation
