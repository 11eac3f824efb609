// Runs a built shell application's loop while a test drives the app from another thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "shell/shell.h"

namespace quill::test {

// Runs `application`'s loop. Once it is ready, `on_ready` runs on the main thread (for listeners
// the steps need from the start), then `steps` drives the app from another thread; the app exits
// with 0 when `steps` returns, also when a step failed. `on_event` sees every run event first. The
// loop's exit code.
inline std::expected<int, std::string> drive_app(
    shell::Application& application, const std::function<void(shell::App&)>& steps,
    const std::function<void(shell::App&)>& on_ready = {},
    const std::function<void(const shell::RunEvent&)>& on_event = {}) {
  std::thread driver;
  auto code = application.run([&](shell::App& handle, shell::RunEvent& event) {
    if (on_event) on_event(event);
    if (event.kind() != shell::RunEventKind::ready) return;
    if (on_ready) on_ready(handle);
    driver = std::thread([&handle, &steps] {
      steps(handle);
      handle.exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  return code;
}

}  // namespace quill::test
