// Starting other programs (the desktop's opener, an AI application's own opener). Always through
// posix_spawnp with the arguments handed over as they are, never a shell, so nothing in an
// argument (an address, a path) can be read as a command.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quill::util {

// Starts `argv` (argv[0] is looked up on PATH). With `quiet`, its standard input, output and
// error go to /dev/null. Fails with the system's text when it can't be started.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, bool quiet = false);

// Waits for `pid` to end. Fails with "{name} exited with status N", "{name} was ended by signal N"
// or the system's text when the wait itself fails.
std::expected<void, std::string> wait_exit(pid_t pid, std::string_view name);

// Starts `argv` and reaps it on a thread of its own, so the caller never waits for it.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace quill::util
