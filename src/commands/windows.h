// The stealth switch over every window, the window steps of a screenshot, the screenshot itself,
// and the call banner's action listener.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"
#include "util/clock.h"
#include "util/runtime.h"

namespace quill::commands {

// Whether windows are kept out of screen captures; the overlay builder reads it for every window
// it makes later.
inline std::atomic<bool> STEALTH{false};

// Sets STEALTH, then asks every window to hide from capture; every window is tried, and the
// answer is the first failure as "{label}: {error}".
std::expected<void, std::string> set_stealth(shell::App& app, bool on);

// Why windows can't be kept out of screen captures here (the main window's refusal, such as
// shell::CONTENT_PROTECTION_UNAVAILABLE on X11), or none where they can. Asked by setting the
// main window's protection to what STEALTH already holds, so nothing changes; none without a
// main window.
std::optional<std::string> stealth_unavailable(shell::App& app);

// The windows of `labels` that exist and report themselves visible.
std::vector<std::shared_ptr<shell::Window>> visible_windows(shell::App& app,
                                                            const std::vector<std::string>& labels);
// Hides each window; one "{label}: {error}" per window that couldn't be hidden.
std::vector<std::string> hide_windows(const std::vector<std::shared_ptr<shell::Window>>& windows);

// The screenshot as standard base64 of the JPEG, or "Screen capture failed".
std::expected<std::string, std::string> capture_screen_base64();

inline constexpr std::chrono::milliseconds CAPTURE_SETTLE{250};

// The capture_screen body: hides the visible main window, waits CAPTURE_SETTLE on `clock` for
// the display to catch up, takes the screenshot, shows and focuses the window again and answers
// the base64 text or the error ("Window not found" without a main window).
void capture_screen(shell::App& app, shell::Reply reply, util::Runtime& runtime = util::runtime(),
                    util::Clock& clock = util::system_clock());

// Every "call-banner-action" event, whatever its payload, hands the focus back to the
// application the user was in (ws_deactivate_app on the main thread).
shell::ListenerId listen_call_banner(shell::App& app);

}  // namespace quill::commands
