// The product's shell on GTK 3 and WebKitGTK 4.1. Packed pages are served from
// quill://localhost/ through a custom URI scheme; every web view gets the bridge script and
// its own message channel, so the core always knows which window a call came from.
#pragma once

#include <memory>
#include <string_view>

#include "shell/shell.h"

namespace quill::shell {

inline constexpr std::string_view APP_ORIGIN = "quill://localhost";

// Decides whether a web view may load a URL; the "nav-guard" component provides it.
class NavGuard : public Component {
 public:
  using Check = std::function<bool(std::string_view url)>;
  explicit NavGuard(Check check) : check_(std::move(check)) {}
  std::string_view name() const override { return "nav-guard"; }
  std::expected<void, std::string> init(App&, const Json&) override { return {}; }
  bool allows(std::string_view url) const { return check_ && check_(url); }

 private:
  Check check_;
};

class GtkBuilder : public Builder {
 public:
  // Registers, on the constructing thread (the main one, before any other starts), the object
  // types that the start-up's threads create while GTK starts on this one.
  GtkBuilder();
  // Initialises GTK (once per process); fails when there is no display.
  std::expected<std::unique_ptr<Application>, std::string> build(Context context) override;
  // What build() does first and needs no context for: GTK and the web views' context of the app
  // `identifier`, on the main thread, once per process. A start-up that works the context out
  // meanwhile on another thread has them ready when it builds. False when there is no display.
  static bool prepare(std::string_view identifier);
};

// Whether GTK can open the display; call before building.
bool gtk_display_available();

// Runs `script` in the page of window `label` (tests and benchmarks drive pages with it);
// false when there is no such window or `app` is not the GTK shell.
bool evaluate_script(App& app, std::string_view label, std::string_view script);

// Presses the close button of window `label`, as the user would (tests).
bool request_close(App& app, std::string_view label);

// The GtkWindow* behind a window of the GTK shell (null for any other window or once it is gone);
// for the native ws_ window functions, on the main thread only.
void* native_window(Window& window);

// Whether the page of window `label` is an app page (its address is on the app origin).
bool page_is_local(std::string_view uri);

}  // namespace quill::shell
