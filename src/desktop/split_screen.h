// Making room for the notepad strip beside a call: the call application's call window is moved
// and resized to fill the rest of its screen's work area, and the strip's rectangle goes back to
// the interface.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/call_window.h"
#include "shell/shell.h"
#include "util/json.h"

namespace quill::desktop::split_screen {

// A rectangle in logical pixels, in global screen coordinates.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The browsers whose call window placement picks by its title.
bool is_browser(std::string_view app);

// The index of the one window titled as a web call ("Meet - " or "Meet – "); none for an app
// that is no placement browser, for no such title and for two of them.
std::optional<std::size_t> browser_call_window(const std::vector<std::string>& titles,
                                               std::string_view app);

// Whether Quill can read and move other applications' windows: the accessibility bus answers.
bool accessibility_reachable();
// Replaces the trust check (tests); null restores accessibility_reachable.
void set_trust_check(std::function<bool()> check);

// The place_notepad task: with `split`, moves the reported call's window beside a strip of
// `width` on the same screen and answers the strip as {"x","y","width","height"}, else null.
// Emits "notepad-split" (whether Quill is trusted) for the applications it can place.
util::Json place_notepad(shell::App& app, bool split, double width);

// Picks the call window, finds the monitor under its centre, moves it to the work area's left
// part and gives the strip on the right; none when any step fails (the window is then left alone,
// unless moving it failed half-way).
std::optional<Rect> fit_beside(std::string_view app, const std::vector<shell::Monitor>& monitors,
                               double width,
                               const std::vector<platform::call_window::AxWindow>& windows);

}  // namespace quill::desktop::split_screen
