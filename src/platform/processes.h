// The process table from /proc: one text per process (its executable, else its name) and the
// search for an application's main process up the parent chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::platform {

namespace proc {

struct Process {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::string exe;   // empty when the link can't be read (another user's process)
  std::string comm;  // the short process name
  // What the process list shows for it.
  const std::string& text() const { return exe.empty() ? comm : exe; }
};

// Every process under `root` ("/proc" or a copy for tests), in pid order.
std::vector<Process> scan(const std::string& root);
// The texts of scan(); logs "call: could not list running processes" once per run when there are
// none.
std::vector<std::string> process_texts(const std::string& root);
// The executable of one process (UTF-8, invalid bytes replaced); none when unreadable.
std::optional<std::string> exe_of(const std::string& root, std::int32_t pid);
// The topmost ancestor of a process running `path` whose executable still lies in `path`'s
// folder (or below it): the application's main process.
std::optional<std::int32_t> main_pid_of_path(const std::string& root, const std::string& path);

}  // namespace proc

namespace call_detect {
// The process list through the installed desktop.
std::vector<std::string> processes();
}  // namespace call_detect

}  // namespace quill::platform
