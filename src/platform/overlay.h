// The four small floating windows beside the main one ("voicebar", "quicktodo", "callbanner",
// "polishchanges"): built on first use, and fed events that wait until their page is ready. All
// but the voice bar are destroyed when they close and built again when next needed.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "util/clock.h"
#include "util/json.h"

namespace quill::platform::overlay {

// How long ensure() waits for the main thread to build a window.
inline constexpr std::chrono::seconds BUILD_WAIT{10};

// One row of the overlay table: inner size in logical pixels and whether it takes the focus.
struct OverlayRow {
  std::string_view label;
  int width;
  int height;
  bool focusable;
};
// The row of `label`, or none when it names no overlay.
std::optional<OverlayRow> row(std::string_view label);

// The window of `label`, built on the main thread when it does not exist yet. Blocks up to
// BUILD_WAIT on `clock`; called on the main thread it answers an error at once instead of
// waiting for itself. Errors: "{label} is not an overlay", "{label}: not built in 10 s", the
// shell's own text when building fails.
std::expected<std::shared_ptr<shell::Window>, std::string> ensure(
    shell::App& app, std::string_view label, util::Clock& clock = util::system_clock());

// Delivers the event to the overlay's page, or keeps it (the last one per label) until the page
// reports "overlay-ready". Builds nothing.
std::expected<void, std::string> send(shell::App& app, std::string_view label,
                                      std::string_view event, const util::Json& payload);

// Closes the overlay: hides it and destroys its window and page, so their memory goes back, and
// the next ensure() builds it again from scratch. What its page showed is the core's to send
// again; messages sent meanwhile wait for the new page's "overlay-ready". The voice bar is not
// closed so: it is shown and hidden (a press of the dictation key can't wait for a page).
// Nothing happens when the overlay isn't built, nor for a label closes_for_good() refuses.
void close(shell::App& app, std::string_view label);
// Whether close() destroys the window of `label`: every overlay but the voice bar.
bool closes_for_good(std::string_view label);

// The "overlay-ready" handler: the payload is the page's label as a JSON string; anything else
// is ignored.
void on_ready(shell::App& app, const util::Json& payload);

// Registers on_ready for "overlay-ready" and notes the calling thread as the main thread; the
// setup step calls it once, on the main thread.
shell::ListenerId listen_ready(shell::App& app);

// Whether the overlay's page has reported ready during this run.
bool is_ready(shell::App& app, std::string_view label);

// Where the stealth switch is read from when an overlay is built (the command surface sets it).
void set_stealth_source(bool (*source)());

}  // namespace quill::platform::overlay
