// Where the user is typing: the focus target captured while a dictation is spoken, and the
// answers of the focused field (selected text, text around the caret).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/native/window_server.h"

namespace quill::dictation {

struct ElementRelease {
  void operator()(ws_element* element) const { ws_release_element(element); }
};
using Element = std::unique_ptr<ws_element, ElementRelease>;

inline constexpr std::uint64_t NO_SELECTION = ~std::uint64_t{0};

// Where a dictation started. Dropping it releases its element.
struct FocusTarget {
  Element element;  // only when it belonged to the frontmost application
  std::uint64_t selection_location = NO_SELECTION;
  std::uint64_t selection_length = 0;
  pid_t pid = 0;  // the frontmost application at capture time
};

// The focused field's selection: its text, a field with nothing selected, or an element that
// can't tell (the Ctrl+C fallback then runs).
struct SelectedText {
  enum class Kind { text, nothing_selected, unreadable };
  Kind kind = Kind::unreadable;
  std::string text;
  bool operator==(const SelectedText&) const = default;
};

// The focused field's text with the caret's byte offset, when there is a caret (no selection).
struct FocusedText {
  std::string value;
  std::optional<std::size_t> caret;
};

}  // namespace quill::dictation
