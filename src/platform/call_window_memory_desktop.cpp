/*
 * Implements a desktop whose answers are set by its user and which records what was asked of it.
 * Setters replace stored state, the Desktop methods return copies or fresh elements over it, and
 * one mutex guards both sides. Watchers of microphone users are called outside that mutex.
 * ScopedDesktop installs such a desktop for a scope and restores the previous one.
 */
#include "platform/call_window_memory.h"

namespace quill::platform::call_window {

std::optional<std::string> MemDesktop::locale() {
  std::lock_guard lock(mutex_);
  return locale_;
}

std::vector<std::string> MemDesktop::processes() {
  std::lock_guard lock(mutex_);
  ++process_reads_;
  return processes_;
}

int MemDesktop::process_reads() {
  std::lock_guard lock(mutex_);
  return process_reads_;
}

bool MemDesktop::watch_mic_users(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Kept even while news is off and false is returned, so turning news on later still reaches this
  // watcher.
  mic_watchers_.push_back(std::move(fn));
  return mic_news_;
}

bool MemDesktop::mic_users_watched() {
  std::lock_guard lock(mutex_);
  return mic_news_;
}

void MemDesktop::set_mic_news(bool on) {
  std::lock_guard lock(mutex_);
  // Calls no watcher itself; the next set_mic_users() does.
  mic_news_ = on;
}

std::optional<std::int32_t> MemDesktop::main_pid_of_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = main_pids_.find(path);
  if (it == main_pids_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<AxWindow>> MemDesktop::windows(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so requests for unknown pids show up too.
  window_requests_.push_back(pid);
  auto it = apps_.find(pid);
  if (it == apps_.end()) return std::nullopt;
  std::vector<AxWindow> out;
  // The elements share the stored trees, so a set_frame() on one shows in the next windows() call.
  // All of them count into the same counters.
  for (auto& [title, tree] : it->second)
    out.push_back(AxWindow{title, mem_element(tree, counters_)});
  return out;
}

void MemDesktop::set_manual_accessibility(std::int32_t pid, bool on) {
  std::lock_guard lock(mutex_);
  manual_.emplace_back(pid, on);
}

std::vector<MicUser> MemDesktop::mic_users() {
  std::lock_guard lock(mutex_);
  ++mic_reads_;
  return mics_;
}

int MemDesktop::mic_reads() {
  std::lock_guard lock(mutex_);
  return mic_reads_;
}

void MemDesktop::set_locale(std::optional<std::string> locale) {
  std::lock_guard lock(mutex_);
  locale_ = std::move(locale);
}

void MemDesktop::set_processes(std::vector<std::string> processes) {
  std::lock_guard lock(mutex_);
  processes_ = std::move(processes);
}

void MemDesktop::set_main_pid(std::string path, std::int32_t pid) {
  std::lock_guard lock(mutex_);
  main_pids_[std::move(path)] = pid;
}

void MemDesktop::set_windows(std::int32_t pid,
                             std::vector<std::pair<std::string, MemNode>> windows) {
  std::lock_guard lock(mutex_);
  // Creates the entry if needed: an empty list then means an application without windows, not an
  // unknown one. Elements handed out earlier keep their old trees alive.
  auto& list = apps_[pid];
  list.clear();
  for (auto& [title, tree] : windows)
    list.emplace_back(std::move(title), std::make_shared<MemNode>(std::move(tree)));
}

void MemDesktop::remove_application(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  // Main pids stay, so a path can still lead to `pid` while windows() gives nullopt.
  apps_.erase(pid);
}

void MemDesktop::set_mic_users(std::vector<MicUser> users) {
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(mutex_);
    mics_ = std::move(users);
    // Copied under the lock and called after it, because a watcher that calls mic_users() would
    // otherwise lock the same mutex twice.
    if (mic_news_) watchers = mic_watchers_;
  }
  for (auto& fn : watchers) fn();
}

std::vector<std::int32_t> MemDesktop::window_requests() {
  std::lock_guard lock(mutex_);
  return window_requests_;
}

std::vector<std::pair<std::int32_t, bool>> MemDesktop::manual_switches() {
  std::lock_guard lock(mutex_);
  return manual_;
}

// The new desktop is installed before the flags are cleared, so pids touched under the previous
// one aren't swept on this one.
ScopedDesktop::ScopedDesktop(std::shared_ptr<Desktop> d) : previous_(set_desktop(std::move(d))) {
  FLAGS.reset();
}

ScopedDesktop::~ScopedDesktop() {
  // The pointer returned here is dropped. Nested scopes must end in reverse order, or an older
  // desktop comes back too early.
  set_desktop(std::move(previous_));
  FLAGS.reset();
}

}  // namespace quill::platform::call_window
