#include "dictation/desktop.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "dictation/dictation_log.h"
#include "shell/remote_keyboard.h"
#include "shell/session.h"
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
// The voice bar's sentence about the desktop's keyboard dialog is a notice of 8 s: said again
// before it ends while the dialog waits, it stays in view.
constexpr std::chrono::milliseconds ASKING_AGAIN = 6s;
// After the dialog the focus goes back to the window it came up over, in the desktop's time.
constexpr auto FRONT_BACK = 2000ms;
constexpr auto FRONT_POLL = 20ms;
// How long a Wayland paste waits for the compositor to take the new clipboard over.
constexpr auto CLIPBOARD_TAKEOVER = 2000ms;

bool valid_utf8(std::string_view s) { return util::to_utf8(util::to_u32(s)) == s; }

// Text from the native layer: invalid UTF-8 sequences become U+FFFD.
std::string from_native(const char* s) {
  std::string_view v(s);
  return valid_utf8(v) ? std::string(v) : util::to_utf8(util::to_u32(v));
}

}  // namespace

std::vector<std::string> executable_names(pid_t pid) {
  std::vector<std::string> names;
  if (pid <= 0) return names;
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  auto add = [&](const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  };
  // The first argument ends at its NUL; a process may have changed it, its executable stays.
  std::ifstream cmdline(proc / "cmdline", std::ios::binary);
  std::string first;
  if (std::getline(cmdline, first, '\0') && !first.empty()) add(first);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc / "exe", ec).string();
  // A program replaced on disk while it runs (an upgrade) still names its old file.
  if (constexpr std::string_view gone = " (deleted)"; exe.ends_with(gone))
    exe.resize(exe.size() - gone.size());
  if (!ec) add(exe);
  return names;
}

Desktop::Desktop(std::shared_ptr<Clipboard> clipboard, KeysFactory make_keys, util::Clock& clock,
                 std::shared_ptr<Clipboard> primary)
    : clipboard_(std::move(clipboard)),
      primary_(std::move(primary)),
      make_keys_(std::move(make_keys)),
      clock_(clock) {}

std::shared_ptr<Desktop> Desktop::linux_desktop() {
  return std::make_shared<Desktop>(make_x11_clipboard(), make_xtest_keys, util::system_clock(),
                                   make_x11_primary());
}

const std::shared_ptr<Clipboard>& Desktop::selection(Selection s) const {
  return s == Selection::primary ? primary_ : clipboard_;
}

bool Desktop::accessibility_granted() {
  std::lock_guard lock(keys_mutex_);
  if (!keys_ && make_keys_) keys_ = make_keys_();
  return keys_ != nullptr;
}

bool Desktop::keys_released() {
  std::lock_guard lock(keys_mutex_);
  return keys_ && wait_keys_released(*keys_, clock_);
}

bool Desktop::send(Chord chord) {
  std::lock_guard lock(keys_mutex_);
  if (!keys_) return false;
  return send_chord(*keys_, clock_, chord);
}

std::string_view paste_key_text(PasteKey key) {
  switch (key) {
    case PasteKey::control_shift_v:
      return "Ctrl+Shift+V";
    case PasteKey::shift_insert:
      return "Shift+Insert";
    case PasteKey::control_v:
    case PasteKey::none:
      break;
  }
  return "Ctrl+V";
}

void Desktop::use_wayland(WaylandWay way) { wayland_ = std::move(way); }

bool Desktop::front_is_wayland() {
  return wayland_.front_is_wayland && wayland_.front_is_wayland();
}

PasteWay Desktop::wayland_paste_way() {
  if (ws_focused_is_terminal()) return {PasteKey::control_shift_v, true, true};
  return {};
}

bool Desktop::paste_wayland(PasteKey key, const std::function<void()>& asking) {
  using Grant = shell::RemoteKeyboard::Grant;
  auto& keyboard = wayland_.keyboard;
  if (!keyboard) return false;
  Grant grant = keyboard->grant();
  const bool awaited = grant == Grant::not_asked || grant == Grant::asking;
  // The dialog takes the focus while it is up: where the paste is meant to go is noted first
  // (the application with the accessibility focus, as a Wayland window in front has no X one).
  const pid_t front = awaited ? ws_frontmost_pid() : 0;
  if (awaited && asking) asking();
  if (grant == Grant::not_asked) keyboard->ask();
  // The dialog waits for the user, and this paste with it, for a while. A dialog still up from
  // an earlier paste that gave up waiting is waited for again.
  for (std::chrono::milliseconds waited{0}; awaited;) {
    const auto slice = std::min(ASKING_AGAIN, wayland_.answer_wait - waited);
    grant = keyboard->wait(slice);
    waited += slice;
    if (grant != Grant::asking || waited >= wayland_.answer_wait) break;
    if (asking) asking();
  }
  if (grant == Grant::asking) {
    // The user has been told to paste it themselves by now: a yes that comes later serves the
    // next pastes, never this one, which could land twice or in another window.
    log()->info(
        "dictation: the desktop's keyboard dialog got no answer in {} s: the text stays on the "
        "clipboard",
        std::chrono::duration_cast<std::chrono::seconds>(wayland_.answer_wait).count());
    return false;
  }
  if (grant != Grant::granted) {
    log()->info("dictation: the desktop's keyboard is {}: the text stays on the clipboard",
                shell::grant_name(grant));
    if (wayland_.session) wayland_.session->set_insertion(shell::InsertionWay::clipboard_only);
    return false;
  }
  if (wayland_.session) wayland_.session->set_insertion(shell::InsertionWay::portal_keyboard);
  if (front > 0) {
    const auto give_up = clock_.deadline_after(FRONT_BACK);
    pid_t now = ws_frontmost_pid();
    while (now != front && clock_.now() < give_up) {
      clock_.sleep_for(FRONT_POLL);
      now = ws_frontmost_pid();
    }
    // An application that isn't accessible leaves the front unknown: the paste goes as it would
    // have without a dialog.
    if (now > 0 && now != front) {
      log()->info(
          "dictation: after the desktop's keyboard dialog another application is in front "
          "(process {}, the paste was for {}): the text stays on the clipboard",
          now, front);
      return false;
    }
  }
  wait_for_clipboard_takeover();
  Chord chord = CONTROL_V;
  if (key == PasteKey::control_shift_v) chord = CONTROL_SHIFT_V;
  if (key == PasteKey::shift_insert) chord = SHIFT_INSERT;
  constexpr std::uint32_t CONTROL_L = 0xffe3, SHIFT_L = 0xffe1;
  if (chord.control) keyboard->key(CONTROL_L, true);
  if (chord.shift) keyboard->key(SHIFT_L, true);
  keyboard->key(chord.keysym, true);
  keyboard->key(chord.keysym, false);
  if (chord.shift) keyboard->key(SHIFT_L, false);
  if (chord.control) keyboard->key(CONTROL_L, false);
  return true;
}

void Desktop::wait_for_clipboard_takeover() {
  if (!clipboard_) return;
  // The compositor hands what this X client wrote to its Wayland windows only once it has taken
  // it up, in its own time: a paste key that comes first pastes what the clipboard held before,
  // as it does on a busy machine. It asks for the kinds first, and takes the clipboard up once
  // it has read their answer. GNOME's then reads the contents at once, to keep a copy, so there
  // that read is the sign that its windows have the new clipboard.
  using Asked = Clipboard::Asked;
  const bool gnome = wayland_.session && wayland_.session->facts().desktop_is("GNOME");
  const Asked sign = gnome && !wayland_keeps_no_copy_ ? Asked::contents : Asked::kinds;
  if (clipboard_->wait_until_asked(CLIPBOARD_TAKEOVER, sign)) return;
  if (sign == Asked::contents && clipboard_->wait_until_asked(0ms, Asked::kinds)) {
    // A desktop under GNOME's name whose compositor keeps no copy: its ask for the kinds is all
    // there is to wait for from now on.
    wayland_keeps_no_copy_ = true;
    log()->info("dictation: the desktop asked for the clipboard's kinds but kept no copy in {} ms",
                CLIPBOARD_TAKEOVER.count());
    return;
  }
  log()->warn("dictation: the desktop did not take up the clipboard in {} ms, pasting anyway",
              CLIPBOARD_TAKEOVER.count());
}

PasteWay Desktop::paste_way() {
  const auto id = frontmost_app_id();
  if (id)
    if (auto way = paste_way_of(*id)) return *way;
  constexpr PasteWay TYPED{PasteKey::none, true, true};
  if ((id && is_terminal_app(*id)) || ws_focused_is_terminal()) return TYPED;
  return {};
}

void Desktop::paste() { paste(paste_way().key); }

void Desktop::paste(PasteKey key) {
  switch (key) {
    case PasteKey::control_v:
      send(CONTROL_V);
      break;
    case PasteKey::control_shift_v:
      send(CONTROL_SHIFT_V);
      break;
    case PasteKey::shift_insert:
      send(SHIFT_INSERT);
      break;
    case PasteKey::none:
      break;
  }
}

bool Desktop::copy() {
  {
    std::lock_guard lock(keys_mutex_);
    if (!keys_) return false;
  }
  switch (paste_way().key) {
    case PasteKey::control_v:
      return send(CONTROL_C);
    case PasteKey::control_shift_v:
      return send(CONTROL_SHIFT_C);
    case PasteKey::shift_insert:
    case PasteKey::none:
      break;
  }
  // Control+Shift+C there would reach the program running in the terminal as Control+C.
  log()->info("dictation: no copy key for a terminal ({})", frontmost_app_id().value_or("unknown"));
  return false;
}

bool Desktop::undo() {
  {
    std::lock_guard lock(keys_mutex_);
    if (!keys_) return false;
  }
  // Control+Z in a terminal suspends the program running there instead of undoing anything.
  if (paste_way().terminal) {
    log()->info("dictation: no undo key for a terminal ({})",
                frontmost_app_id().value_or("unknown"));
    return false;
  }
  return send(CONTROL_Z);
}

bool Desktop::type_text(std::string_view text) {
  std::lock_guard lock(keys_mutex_);
  if (!keys_) return false;
  auto typed = dictation::type_text(*keys_, clock_, text);
  if (!typed) log()->warn("dictation: {}, nothing typed", typed.error());
  return typed.has_value();
}

std::optional<ClipboardSnapshot> Desktop::read_clipboard_timed(Selection s) {
  const auto& source = selection(s);
  if (!source) return std::nullopt;
  auto [tx, rx] = util::make_oneshot<std::optional<ClipboardSnapshot>>();
  auto reader = util::spawn_thread(
      "clipboard-read", 0, [source, tx = std::move(tx)]() mutable { tx.send(source->read()); });
  if (!reader) return std::nullopt;
  // A late reader finishes on its own; its answer is dropped with the receiver.
  reader->detach();
  auto result = rx.wait_for(SNAPSHOT_LIMIT, clock_);
  if (!result) return std::nullopt;
  return std::move(*result);
}

namespace {

std::string_view name_of(Selection s) {
  return s == Selection::primary ? "primary selection" : "clipboard";
}

}  // namespace

bool Desktop::write_clipboard_text(std::string_view text, bool secret, Selection s) {
  const auto& target = selection(s);
  auto written = target ? target->write_text(text, secret)
                        : std::unexpected(fmt::format("no {} on this display", name_of(s)));
  if (!written) {
    log()->warn("dictation: {} write failed: {}", name_of(s), written.error());
    return false;
  }
  return true;
}

void Desktop::write_clipboard(const ClipboardContent& content, Selection s) {
  const auto& target = selection(s);
  std::expected<void, std::string> written =
      std::unexpected(fmt::format("no {} on this display", name_of(s)));
  if (target) {
    if (!content)
      written = target->clear();
    else if (auto* text = std::get_if<std::string>(&*content))
      written = target->write_text(*text, false);
    else
      written = target->write_image(std::get<ClipboardImage>(*content));
  }
  if (!written) log()->warn("dictation: {} write failed: {}", name_of(s), written.error());
}

std::int64_t Desktop::clipboard_count(Selection s) {
  const auto& source = selection(s);
  return source ? source->change_count() : 0;
}

bool Desktop::clipboard_empty(Selection s) {
  const auto& source = selection(s);
  return source && source->empty();
}

pid_t Desktop::frontmost_pid() { return ws_frontmost_pid(); }

std::optional<std::string> Desktop::frontmost_app_id() {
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
