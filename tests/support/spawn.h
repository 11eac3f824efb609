// Starting and stopping the helper processes of a test desktop (display servers, buses,
// compositors), shared by its helpers.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "support/xvfb.h"

namespace quill::test {

// Reads one line from `fd` within `timeout_ms`.
std::expected<std::string, std::string> read_line(int fd, int timeout_ms);

// Starts `argv` with standard streams on /dev/null (standard error on `err_fd` when given),
// keeping only `keep_fd` open; in a process group of its own when `own_group`, so that its
// helpers end with it.
pid_t spawn(std::vector<std::string> argv, int keep_fd, bool own_group = false, int err_fd = -1);

void stop(pid_t& pid);
// Ends a process started with its own group together with the helpers it started.
void stop_group(pid_t& leader);

std::string trimmed(std::string s);

// Starts the AT-SPI accessibility bus (at-spi-bus-launcher, leader of its own process group, in
// `launcher`) on this process's session bus, points AT_SPI_BUS_ADDRESS at it and lets GTK
// programs started afterwards join it; gives its address.
std::expected<std::string, std::string> start_accessibility_bus(pid_t& launcher);

// Runs `command` until it succeeds and `accept` likes its output, for at most `timeout_ms`.
template <class F>
std::expected<std::string, std::string> poll_command(const std::string& command, F accept,
                                                     int timeout_ms) {
  std::string last = "no answer";
  for (int waited = 0; waited <= timeout_ms; waited += 50) {
    auto out = run_capture(command + " 2>&1");
    if (out && accept(*out)) return *out;
    last = out ? *out : out.error();
    ::usleep(50 * 1000);
  }
  return std::unexpected(last);
}

}  // namespace quill::test
