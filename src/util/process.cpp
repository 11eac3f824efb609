#include "util/process.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include "util/thread.h"

extern char** environ;

namespace quill::util {

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, bool quiet) {
  if (argv.empty()) return std::unexpected(std::string("nothing to start"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

std::expected<void, std::string> wait_exit(pid_t pid, std::string_view name) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(fmt::format("{} exited with status {}", name, WEXITSTATUS(status)));
  }
  return std::unexpected(fmt::format("{} was ended by signal {}", name, WTERMSIG(status)));
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return std::unexpected(std::move(pid.error()));
  // The child runs either way; without its reaper it would only stay a zombie until we exit.
  (void)spawn_detached_thread(
      "process-reaper",
      [pid = *pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      },
      64 * 1024);
  return {};
}

}  // namespace quill::util
