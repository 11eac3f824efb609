#pragma once

#include <cstdio>
#include <expected>
#include <functional>
#include <string>

#include "shell/shell.h"

namespace quill::app {

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
// When that thread fails (or the context doesn't build) one line goes to `err` and the error
// is the exit code, 101.
std::expected<shell::Context, int> build_context(
    std::function<std::expected<shell::Context, std::string>()> make, std::FILE* err);

// Desktop start-up; returns the process exit code.
int run();

}  // namespace quill::app
