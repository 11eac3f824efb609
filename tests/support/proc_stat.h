// One process as /proc/PID/stat shows it, for tests and benchmarks that watch the processes they
// started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace quill::test {

// One process of a program as /proc shows it; its start time tells it from a later process that
// got the same id.
struct ProgramProcess {
  pid_t pid = 0;
  std::string name;  // the kernel's name (comm, at most 15 bytes)
  pid_t ppid = 0;
  char state = '?';  // 'Z' for a process that ended and was not reaped yet
  std::uint64_t start_time = 0;
};

// What /proc says of `pid`; none when there is no such process.
inline std::optional<ProgramProcess> read_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProgramProcess p;
  p.pid = pid;
  p.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // Fields 3 (state) to 22 (start time) of proc(5).
  for (int n = 3; n <= 22 && rest >> field; ++n) {
    if (n == 3) p.state = field.empty() ? '?' : field[0];
    if (n == 4) p.ppid = static_cast<pid_t>(std::stol(field));
    if (n == 22) p.start_time = std::stoull(field);
  }
  return p;
}

}  // namespace quill::test
