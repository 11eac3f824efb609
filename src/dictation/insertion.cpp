#include "dictation/insertion.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "dictation/dictation_log.h"
#include "util/log.h"
#include "util/perf_line.h"
#include "util/text.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr auto DEFAULT_RESTORE_DELAY = 1000ms;
constexpr auto WRITE_RETRY = 50ms;
constexpr auto COPY_WAIT = 300ms;
constexpr auto COPY_POLL = 10ms;
constexpr auto SLOW = 500ms;

std::int64_t whole_ms(nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string one_line(std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
  const std::u32string in = util::to_u32(text);
  std::u32string out;
  for (std::size_t i = 0; i < in.size();) {
    const char32_t c = in[i];
    if (c != U'\r' && c != U'\n') {
      out.push_back(c);
      ++i;
      continue;
    }
    while (!out.empty() && util::is_whitespace(out.back())) out.pop_back();
    ++i;
    while (i < in.size() && util::is_whitespace(in[i])) ++i;
    if (!out.empty() && i < in.size()) out.push_back(U' ');
  }
  return util::to_utf8(out);
}

std::chrono::milliseconds restore_delay_from_env() {
  const char* value = std::getenv("LARKWELL_PASTE_RESTORE_MS");
  if (!value) return DEFAULT_RESTORE_DELAY;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return DEFAULT_RESTORE_DELAY;
  std::uint64_t ms = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, ms);
  if (ec != std::errc() || ptr != end) return DEFAULT_RESTORE_DELAY;
  // Past what a signed count of milliseconds holds, the restore waits as long as one can.
  constexpr auto LONGEST = std::chrono::milliseconds::max();
  if (ms > static_cast<std::uint64_t>(LONGEST.count())) return LONGEST;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

Inserter::Inserter(Desktop& desktop, Os& ui, std::chrono::milliseconds restore_delay)
    : desktop_(desktop), ui_(ui), restore_delay_(restore_delay) {}

void Inserter::report(const PendingRestore& p, const std::string& restore, bool slow) {
  const bool warn = slow || p.read > SLOW || p.write > SLOW || p.send > SLOW;
  log()->log(warn ? spdlog::level::warn : spdlog::level::info,
             "dictation: paste read {} ms, write {} ms, send {} ms, restore {}", whole_ms(p.read),
             whole_ms(p.write), whole_ms(p.send), restore);
}

std::optional<util::Clock::TimePoint> Inserter::restore_due() const {
  if (!pending_) return std::nullopt;
  return pending_->restore_at;
}

std::optional<ClipboardContent> Inserter::settle_primary(SelectionRestore r, bool pasting) {
  util::Clock& clock = desktop_.clock();
  const std::int64_t count = desktop_.clipboard_count(Selection::primary);
  if (count != r.change_count) {
    // Someone selected text after the paste: their selection stays.
    log()->info("dictation: primary selection restore skipped (changed, count {} then {})",
                r.change_count, count);
    return std::nullopt;
  }
  if (pasting) {
    log()->info("dictation: primary selection restore passed to the next paste (count {})", count);
    return std::move(r.content);
  }
  const auto start = clock.now();
  desktop_.write_clipboard(r.content, Selection::primary);
  const auto took = whole_ms(clock.now() - start);
  if (r.content)
    log()->info("dictation: primary selection restore {} ms (count {})", took, count);
  else
    log()->info("dictation: primary selection emptied in {} ms (count {})", took, count);
  return std::nullopt;
}

PassedOn Inserter::settle_restore(util::Clock::TimePoint now, bool pasting) {
  if (!pending_) return {};
  if (!pasting && now < pending_->restore_at) return {};
  PendingRestore p = std::move(*pending_);
  pending_.reset();
  PassedOn passed;
  if (p.primary) passed.primary = settle_primary(std::move(*p.primary), pasting);
  // Without a clipboard part the paste's report was written at once.
  if (!p.clipboard) return passed;
  SelectionRestore& r = *p.clipboard;
  util::Clock& clock = desktop_.clock();
  const std::int64_t count = desktop_.clipboard_count();
  if (count != r.change_count) {
    // Someone copied after the paste: their content stays.
    report(p, fmt::format("skipped (changed, count {} then {})", r.change_count, count), false);
    return passed;
  }
  if (pasting) {
    // The clipboard still holds the previous dictation; the user's own content waits for the
    // end of the new paste.
    report(p, fmt::format("passed to the next paste (count {})", count), false);
    passed.clipboard = std::move(r.content);
    return passed;
  }
  const auto start = clock.now();
  desktop_.write_clipboard(r.content);
  const auto took = clock.now() - start;
  const std::int64_t after = desktop_.clipboard_count();
  if (on_restored) on_restored(count, after);
  report(p, fmt::format("{} ms (count {})", whole_ms(took), count), took > SLOW);
  return passed;
}

bool Inserter::write_twice(const std::string& text, bool secret, Selection s) {
  if (desktop_.write_clipboard_text(text, secret, s)) return true;
  desktop_.clock().sleep_for(WRITE_RETRY);
  return desktop_.write_clipboard_text(text, secret, s);
}

bool Inserter::type_into(std::string_view text) {
  util::Clock& clock = desktop_.clock();
  // Typing leaves the clipboard alone: the user's own content goes back first.
  settle_restore(clock.now() + std::chrono::hours(1), false);
  const std::string line = one_line(text);
  const auto start = clock.now();
  if (!desktop_.type_text(line)) return false;
  perf::emit("dictation_type", {{"type_ms", clock.now() - start}});
  log()->info("dictation: typed {} characters, no paste key is known there",
              util::char_count(line));
  return true;
}

bool Inserter::paste_text(std::string_view text) {
  if (!desktop_.accessibility_granted()) {
    log()->warn("dictation: no keyboard access, nothing pasted");
    return false;
  }
  util::Clock& clock = desktop_.clock();
  copied_key_.reset();
  const auto app = desktop_.frontmost_app_id();
  // A Wayland window takes no key from XTest: the desktop's keyboard presses its paste key.
  const bool wayland = desktop_.front_is_wayland();
  const PasteWay way = wayland ? desktop_.wayland_paste_way() : desktop_.paste_way();
  const std::string_view app_name = app && !app->empty() ? std::string_view(*app) : "unknown";
  // The keys of the shortcut that asked for this paste may still be down, however short the tap:
  // what is sent before they are up goes elsewhere (see wait_keys_released), so it waits for them
  // here, before the clipboard is touched, and sends nothing while one stays down.
  if (!wayland && !desktop_.keys_released()) {
    log()->warn("dictation: nothing pasted into {}: a key stays held down", app_name);
    return false;
  }
  if (way.key == PasteKey::none) {
    log()->info("dictation: pasting into {}", app_name);
    return type_into(text);
  }
  // Shift+Insert pastes the PRIMARY selection: the text goes there too.
  const bool primary = way.key == PasteKey::shift_insert;

  const auto read_start = clock.now();
  PassedOn passed = settle_restore(read_start, true);
  ClipboardContent snapshot =
      passed.clipboard ? std::move(*passed.clipboard) : desktop_.read_clipboard_timed();
  std::optional<ClipboardContent> primary_snapshot = std::move(passed.primary);
  if (primary && !primary_snapshot)
    primary_snapshot.emplace(desktop_.read_clipboard_timed(Selection::primary));
  // A clipboard that was empty is emptied again at the restore: the dictated text must not stay
  // there for any program (or clipboard manager) to read later.
  const bool was_empty = !passed.clipboard && !snapshot && desktop_.clipboard_empty();
  const nanoseconds read = clock.now() - read_start;
  if (!passed.clipboard && !snapshot && !was_empty)
    log()->warn(
        "dictation: clipboard read gave no answer in {} ms, pasted without restoring the old "
        "clipboard",
        whole_ms(read));

  log()->info("dictation: pasting into {}", app_name);
  const std::string out = way.one_line ? one_line(text) : std::string(text);
  // A password must not stay on the clipboard, nor in a clipboard manager's history.
  const bool secret = desktop_.focused_is_secure();

  const auto write_start = clock.now();
  const bool primary_written = !primary || write_twice(out, secret, Selection::primary);
  if (!primary_written) log()->warn("dictation: primary selection write failed, nothing pasted");
  const bool written = primary_written && write_twice(out, secret, Selection::clipboard);
  if (primary_written && !written) log()->warn("dictation: clipboard write failed, nothing pasted");
  // What goes back on PRIMARY: the user's selection wherever PRIMARY was written or a restore of
  // it was passed on.
  std::optional<SelectionRestore> primary_restore;
  if (primary_snapshot && (passed.primary || (primary && primary_written)))
    primary_restore = SelectionRestore{std::move(*primary_snapshot),
                                       desktop_.clipboard_count(Selection::primary)};
  if (!written) {
    // The clipboard still holds the previous dictation while the user's own content was in the
    // passed-on snapshot: it goes back as the pending restore instead of being lost.
    std::optional<SelectionRestore> clipboard_restore;
    if (passed.clipboard)
      clipboard_restore = SelectionRestore{std::move(snapshot), desktop_.clipboard_count()};
    if (clipboard_restore || primary_restore) {
      pending_ = PendingRestore{std::move(clipboard_restore),
                                std::move(primary_restore),
                                clock.deadline_after(restore_delay_),
                                read,
                                nanoseconds{0},
                                nanoseconds{0}};
      settle_restore(clock.now(), false);
    }
    return false;
  }
  const nanoseconds write = clock.now() - write_start;
  const std::int64_t count = desktop_.clipboard_count();
  const auto send_start = clock.now();
  if (wayland) {
    if (!desktop_.paste_wayland(way.key, [this] { ui_.bar(BarState::keyboard_ask); })) {
      // Nothing was pressed: the text stays on the clipboard for the user's own paste key, so
      // the user's old clipboard does not come back over it.
      copied_key_ = std::string(paste_key_text(way.key));
      log()->info("dictation: copied for {}, to paste with {}", app_name, *copied_key_);
      if (primary_restore)
        pending_ = PendingRestore{std::nullopt,
                                  std::move(primary_restore),
                                  clock.deadline_after(restore_delay_),
                                  read,
                                  nanoseconds{0},
                                  nanoseconds{0}};
      return true;
    }
  } else {
    desktop_.paste(way.key);
  }
  const nanoseconds send = clock.now() - send_start;
  perf::emit("dictation_paste", {{"read_ms", read}, {"write_ms", write}, {"send_ms", send}});

  // Without a snapshot there is nothing to put back, except that a password, an empty clipboard
  // (or the clear passed on from one of them) must leave the clipboard empty at the restore time.
  const bool clear_later = secret || was_empty || (passed.clipboard && !snapshot);
  std::optional<SelectionRestore> clipboard_restore;
  if (snapshot || clear_later) clipboard_restore = SelectionRestore{std::move(snapshot), count};
  PendingRestore p{std::move(clipboard_restore),
                   std::move(primary_restore),
                   clock.deadline_after(restore_delay_),
                   read,
                   write,
                   send};
  if (!p.clipboard) report(p, "skipped", false);
  if (!p.clipboard && !p.primary) return true;
  pending_ = std::move(p);
  settle_restore(clock.now(), false);
  return true;
}

bool Inserter::paste_or_keep(std::string_view text) {
  if (paste_text(text)) return true;
  ui_.unpasted(std::string(text), !desktop_.focused_is_secure());
  return false;
}

bool Inserter::replace_pasted(const std::optional<PastedPlace>& last,
                              std::string_view replacement) {
  if (!last) return false;
  const pid_t pid = desktop_.frontmost_pid();
  const bool same_app = pid > 0 ? last->pid && *last->pid == pid : !last->pid;
  if (same_app && desktop_.select_pasted(last->text)) {
    if (paste_text(replacement)) return true;
    ui_.bar(BarState::polish_failed);
    return false;
  }
  log()->info("polish changes: left as is, another app is in front or the text moved");
  ui_.bar(BarState::nothing_to_polish);
  return false;
}

SelectionRead Inserter::selection_or_copy() {
  const SelectedText selected = desktop_.selected_text();
  if (selected.kind == SelectedText::Kind::text)
    return {selected.text, "text", "copy fallback did not run"};
  if (selected.kind == SelectedText::Kind::nothing_selected)
    return {std::nullopt, "empty", "copy fallback did not run"};

  util::Clock& clock = desktop_.clock();
  // The user's own clipboard goes back first, so that it is what gets saved again.
  settle_restore(clock.now() + std::chrono::hours(1), false);
  const ClipboardContent snapshot = desktop_.read_clipboard_timed();
  const bool was_empty = !snapshot && desktop_.clipboard_empty();
  const std::int64_t before = desktop_.clipboard_count();
  if (!desktop_.accessibility_granted())
    return {std::nullopt, "unreadable", "copy fallback: not sent (no keyboard access)"};
  if (!desktop_.copy())
    return {std::nullopt, "unreadable", "copy fallback: not sent (no copy key there)"};
  const auto give_up = clock.deadline_after(COPY_WAIT);
  std::int64_t after = desktop_.clipboard_count();
  while (after == before) {
    // Nothing was copied, so the clipboard is untouched and nothing needs restoring.
    if (clock.now() >= give_up)
      return {std::nullopt, "unreadable", "copy fallback ran, nothing copied"};
    clock.sleep_for(COPY_POLL);
    after = desktop_.clipboard_count();
  }
  std::optional<std::string> text;
  if (auto copied = desktop_.read_clipboard_timed())
    if (auto* s = std::get_if<std::string>(&*copied)) text = std::move(*s);
  if ((snapshot || was_empty) && desktop_.clipboard_count() == after)
    desktop_.write_clipboard(snapshot);
  std::string note =
      text ? fmt::format("copy fallback ran, copied {} chars", util::char_count(*text))
           : std::string("copy fallback ran, nothing copied");
  return {std::move(text), "unreadable", std::move(note)};
}

}  // namespace quill::dictation
