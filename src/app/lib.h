#pragma once

#include <cstdio>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace quill::app {

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it,
// running `meanwhile` (when given) on the calling thread before the wait. When that thread fails
// (or the context doesn't build) one line goes to `err` and the error is the exit code, 101.
std::expected<shell::Context, int> build_context(
    std::function<std::expected<shell::Context, std::string>()> make, std::FILE* err,
    const std::function<void()>& meanwhile = {});

// Desktop start-up; returns the process exit code.
int run();

// `quill --quit`: hands the request to the program running on the data folder of `identifier`,
// which quits as its tray's Quit does (asking first while a recording runs). It never starts the
// application: 0 when the request was handed over or nothing runs (saying so on standard
// output), 1 when another program holds the data folder and did not take it.
int quit_running(const std::vector<std::string>& args, std::string_view identifier);
inline constexpr std::string_view NOTHING_TO_QUIT = "Quill isn't running; nothing to quit";

}  // namespace quill::app
