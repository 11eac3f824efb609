/*
 * Keeps the one installed desktop and runs the whole call check through it. An application's path
 * is turned into a main process id, that process's windows are fetched, and verdict() judges their
 * trees. For some applications manual accessibility is switched on before the windows are read;
 * FLAGS remembers those pids so that a later sweep can switch it off again. The installed pointer
 * is shared state behind a mutex.
 */
#include <mutex>

#include "engine/stt.h"
#include "platform/call_window.h"
#include "platform/processes.h"
#include "util/text.h"

// The parts of the reader that go through the installed desktop: processes, main processes,
// windows and manual accessibility, and the whole in-call test of an application.
namespace quill::platform::call_window {

namespace {

// The language as the speech engine reads it ("C.UTF-8" and "POSIX" count as English); no
// locale at all gives no evidence.
bool english(const std::optional<std::string>& locale) {
  return locale && !locale->empty() && engine::stt::language_of_locale(*locale) == "en";
}

bool manual_group(std::string_view app) {
  return app == "Arc" || app == "Brave" || app == "Google Chrome" || app == "Microsoft Edge" ||
         app == "Microsoft Teams";
}

}  // namespace

// ---- Desktop ----

std::optional<std::string> Desktop::locale() { return engine::stt::system_locale(); }
std::vector<std::string> Desktop::processes() { return proc::process_texts("/proc"); }
std::optional<std::int32_t> Desktop::main_pid_of_path(const std::string& path) {
  return proc::main_pid_of_path("/proc", path);
}
// nullopt means the windows can't be had, which differs from an empty list for an application that
// has none.
std::optional<std::vector<AxWindow>> Desktop::windows(std::int32_t) { return std::nullopt; }
void Desktop::set_manual_accessibility(std::int32_t, bool) {}
std::vector<MicUser> Desktop::mic_users() { return {}; }
bool Desktop::watch_mic_users(std::function<void()>) { return false; }
bool Desktop::mic_users_watched() { return false; }
Element Desktop::focused_window(std::int32_t) { return nullptr; }

namespace {
std::mutex g_desktop_mutex;
std::shared_ptr<Desktop>& installed() {
  // Allocated once and not freed, so it still exists while other statics are destroyed at exit.
  // Hold g_desktop_mutex while using the reference.
  static auto* d = new std::shared_ptr<Desktop>(std::make_shared<Desktop>());
  return *d;
}
}  // namespace

Desktop& desktop() {
  // The lock covers only the lookup. The object lives on while it is installed or while someone
  // keeps the pointer set_desktop() returned.
  std::lock_guard lock(g_desktop_mutex);
  return *installed();
}

std::shared_ptr<Desktop> set_desktop(std::shared_ptr<Desktop> d) {
  std::lock_guard lock(g_desktop_mutex);
  // Null installs a fresh base desktop, so desktop() has an object to return. After the swap `d`
  // holds the previous one, which goes to the caller.
  if (!d) d = std::make_shared<Desktop>();
  std::swap(installed(), d);
  return d;
}

std::optional<std::vector<AxWindow>> windows_of(std::int32_t pid) { return desktop().windows(pid); }

CallVerdict app_in_call(std::string_view app, const std::string& comm) {
  Desktop& d = desktop();
  // Language and application are tested first, so a refusal here makes no window request and
  // switches nothing on.
  if (!english(d.locale())) return CallVerdict::Unknown;
  if (!checked(app)) return CallVerdict::Unknown;
  auto pid = d.main_pid_of_path(comm);
  if (!pid) return CallVerdict::Unknown;
  // Must come before windows(), whose trees are read with the switch already on.
  if (manual_group(app)) switch_on_manual_accessibility(*pid);
  auto windows = d.windows(*pid);
  if (!windows) return verdict(app, {});
  return verdict(app, *windows);
}

// ---- Main processes ----

std::optional<std::int32_t> main_pid_of_path(const std::string& path) {
  return desktop().main_pid_of_path(path);
}

std::optional<std::int32_t> main_pid(std::string_view fragment) {
  Desktop& d = desktop();
  const std::string f = util::to_lower(fragment);
  // The first process holding the fragment decides, in any letter case, even when it has no main
  // process.
  for (const std::string& p : d.processes())
    if (util::to_lower(p).find(f) != std::string::npos) return d.main_pid_of_path(p);
  return std::nullopt;
}

std::optional<std::int32_t> pid_of_app(std::string_view app) {
  // A row without a main process doesn't end the search; a later row of the same name may still
  // give one.
  for (const auto* table : {&CALL_APPS, &BROWSER_APPS})
    for (const AppRow& row : *table)
      if (row.name == app)
        if (auto pid = main_pid(row.fragment)) return pid;
  return std::nullopt;
}

void switch_on_manual_accessibility(std::int32_t pid) {
  // Touching on every call keeps an application that is still polled out of the next sweep.
  FLAGS.touch(pid);
  desktop().set_manual_accessibility(pid, true);
}

void sweep_manual_accessibility() {
  for (std::int32_t pid : FLAGS.sweep()) desktop().set_manual_accessibility(pid, false);
}

}  // namespace quill::platform::call_window
