// The general clipboard as dictation uses it: what the user had (a snapshot), writing dictated
// text, and a change count that tells whether anyone wrote in between. The PRIMARY selection is
// one too.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quill::dictation {

// The two X11 selections dictation writes: the clipboard, and PRIMARY (the text last selected).
enum class Selection { clipboard, primary };

// An image as RGBA, 8 bits a channel, rows top to bottom.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const ClipboardImage&) const = default;
};

// What was on the clipboard before a paste: its plain text, or its image.
using ClipboardSnapshot = std::variant<std::string, ClipboardImage>;

// What a write puts on the clipboard: a snapshot, or nothing (the clipboard is emptied).
using ClipboardContent = std::optional<ClipboardSnapshot>;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The plain text, else the image; none when the clipboard holds neither or does not answer.
  // May block for as long as the clipboard's owner takes.
  virtual std::optional<ClipboardSnapshot> read() = 0;
  // True only when nothing is on the clipboard (no program holds it); false when something is,
  // or when that can't be told.
  virtual bool empty() = 0;
  // Replaces the contents with text. `secret` asks clipboard managers not to keep it.
  virtual std::expected<void, std::string> write_text(std::string_view text, bool secret) = 0;
  virtual std::expected<void, std::string> write_image(const ClipboardImage& image) = 0;
  // Leaves the clipboard empty.
  virtual std::expected<void, std::string> clear() = 0;
  // Grows with every change of the clipboard, writes of this process included.
  virtual std::int64_t change_count() = 0;
  // What another program asked of what this process last wrote: the kinds it offers (TARGETS),
  // or its contents in one of them.
  enum class Asked { kinds, contents };
  // Waits until another program has asked for what this process last wrote, or `limit` passes;
  // true once asked. A Wayland compositor asks an X client's new clipboard for its kinds before
  // its own windows can paste it; GNOME's then reads the contents at once to keep a copy, and
  // only then do its windows have it. A read of the contents counts as an ask for the kinds too.
  // Where that can't be told, true at once.
  virtual bool wait_until_asked(std::chrono::milliseconds limit, Asked what = Asked::kinds) {
    (void)limit;
    (void)what;
    return true;
  }
};

// The X11 CLIPBOARD selection: an owner on its own connection and thread serves what this
// process wrote until another client takes the selection over; null without a display.
std::shared_ptr<Clipboard> make_x11_clipboard();
// The PRIMARY selection in the same way, the text that some terminals paste on Shift+Insert.
std::shared_ptr<Clipboard> make_x11_primary();

}  // namespace quill::dictation
