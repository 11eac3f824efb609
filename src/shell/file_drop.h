// Files dragged onto a window from another application. A page never sees a dropped file's
// path through the web view; the shell tells it in these events instead, after the core has
// heard of the drop (so the core can accept exactly the paths that were dropped).
//
// Events to the window's page (position: in the window, logical pixels):
//   "drag://enter" {"position": {"x", "y"}}
//   "drag://over"  {"position": {"x", "y"}}
//   "drag://drop"  {"paths": [...], "position": {"x", "y"}}
//   "drag://leave" null
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace quill::shell {

inline constexpr std::string_view DRAG_ENTER_EVENT = "drag://enter";
inline constexpr std::string_view DRAG_OVER_EVENT = "drag://over";
inline constexpr std::string_view DRAG_DROP_EVENT = "drag://drop";
inline constexpr std::string_view DRAG_LEAVE_EVENT = "drag://leave";

// Called with the window's label and the dropped paths, before the page hears of the drop.
using DropHook =
    std::function<void(const std::string& window, const std::vector<std::string>& paths)>;

// Adds a hook; every drop on any window runs every hook, in the order they were added.
void on_file_drop(App& app, DropHook hook);

// The steps of a drag over window `label`, as the shell reports them.
void drag_entered(App& app, std::string_view label, Point position);
void drag_moved(App& app, std::string_view label, Point position);
void drag_left(App& app, std::string_view label);
// Runs the hooks, then sends "drag://drop" to the window's page.
void files_dropped(App& app, std::string_view label, const std::vector<std::string>& paths,
                   Point position);

}  // namespace quill::shell
