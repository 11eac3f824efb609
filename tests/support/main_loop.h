// Waiting in tests on this thread's share of GLib's default main context: its sources (GTK's
// windows and accessibility, D-Bus replies, timers) run while the test waits.
#pragma once

#include <chrono>

#include <glib.h>

#include "support/eventually.h"

namespace quill::test {

// Runs the default main context until `done` holds or `timeout` passes; `done` once more last.
template <class F>
bool pump_until(F done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return eventually(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      timeout);
}

}  // namespace quill::test
