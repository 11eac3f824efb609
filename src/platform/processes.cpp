/*
 * Reads the process table by walking a /proc-like folder. scan() collects each process's parent,
 * executable link and short name; process_texts() turns that into a list of texts, and
 * main_pid_of_path() climbs its parent links, while exe_of() reads one link without a scan.
 * Entries that can't be read give empty values instead of errors, since a process may end during
 * the walk.
 */
#include "platform/processes.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "platform/call_window.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::platform {
namespace proc {
namespace {

std::string valid_utf8(const std::string& s) { return util::to_utf8(util::to_u32(s)); }

// The whole name must be a positive number that fits: "20" passes, "self", "12a" and "0" don't.
// This tells process folders from the rest.
std::optional<std::int32_t> parse_pid(std::string_view s) {
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Reads until the end instead of asking for the size, which /proc reports as 0 for such files.
std::string read_small(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_link(const std::filesystem::path& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  // readlink() adds no terminator, so the length has to come from n.
  return valid_utf8(std::string(buf, static_cast<std::size_t>(n)));
}

// The parent pid from "pid (comm) state ppid ..."; the name may hold spaces and parentheses.
std::int32_t parent_from_stat(const std::string& stat) {
  // The last parenthesis ends the name: "3 (a) b) S 1" leaves " S 1" and so parent 1, where the
  // first one would stop inside the name.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::int32_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::atomic<bool> g_warned{false};

}  // namespace

std::vector<Process> scan(const std::string& root) {
  std::vector<Process> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  // An error ends the walk without throwing, and the processes found so far are kept.
  for (; !ec && it != end; it.increment(ec)) {
    auto pid = parse_pid(it->path().filename().string());
    if (!pid) continue;
    Process p;
    p.pid = *pid;
    p.ppid = parent_from_stat(read_small(it->path() / "stat"));
    p.exe = read_link(it->path() / "exe");
    std::string comm = read_small(it->path() / "comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
    p.comm = valid_utf8(comm);
    if (p.exe.empty() && p.comm.empty()) continue;  // gone while we looked
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(),
            [](const Process& a, const Process& b) { return a.pid < b.pid; });
  return out;
}

std::vector<std::string> process_texts(const std::string& root) {
  std::vector<std::string> out;
  for (const Process& p : scan(root)) out.push_back(p.text());
  // exchange() lets a single caller through, even when several threads find the list empty
  // together.
  if (out.empty() && !g_warned.exchange(true))
    util::logger("call_detect")->warn("call: could not list running processes");
  return out;
}

std::optional<std::string> exe_of(const std::string& root, std::int32_t pid) {
  std::string exe = read_link(std::filesystem::path(root) / std::to_string(pid) / "exe");
  if (exe.empty()) return std::nullopt;
  return exe;
}

std::optional<std::int32_t> main_pid_of_path(const std::string& root, const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  // Keeps the slash, so that "/opt/app/" doesn't match "/opt/app2/x".
  const std::string folder = path.substr(0, slash + 1);
  std::map<std::int32_t, Process> table;
  for (Process& p : scan(root)) table.emplace(p.pid, std::move(p));
  // Points into the map, whose entries stay put; the map's order makes it the lowest pid running
  // the path.
  const Process* start = nullptr;
  for (const auto& [pid, p] : table)
    if (p.exe == path) {
      start = &p;
      break;
    }
  if (!start) return std::nullopt;
  const Process* cur = start;
  // The step limit ends the climb even if the parent links form a loop.
  for (int steps = 0; steps < 4096 && cur->ppid > 0; ++steps) {
    auto parent = table.find(cur->ppid);
    if (parent == table.end() || !parent->second.exe.starts_with(folder)) break;
    cur = &parent->second;
  }
  return cur->pid;
}

}  // namespace proc

namespace call_detect {
std::vector<std::string> processes() { return call_window::desktop().processes(); }
}  // namespace call_detect

}  // namespace quill::platform
