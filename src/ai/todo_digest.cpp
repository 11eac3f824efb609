/*
 * Gathers the user's open to-dos that are due or overdue and posts them as one notification a day.
 * start() fills Deps and detaches a thread in run(), which sleeps a minute, calls check() and
 * repeats. check() decides whether today's digest is still to go out, then builds it with
 * digest_text() and hands it to post(). The last day is kept twice: in the day file across
 * restarts and in memory_day within one run. send_test_digest shares the reading, building and
 * posting but leaves that record alone.
 */
#include "ai/todo_digest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "platform/native/notifications.h"
#include "shell/components.h"
#include "shell/shell.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/thread.h"

namespace quill::ai::todo_digest {
namespace {

using util::Json;

auto log() { return util::logger("todo_digest"); }

// The trimmed owner must be exactly "me" in either case: " ME " counts, while an empty owner or
// "me too" doesn't.
bool mine(std::string_view owner) {
  const std::string t = util::trim(owner);
  return t.size() == 2 && (t[0] == 'm' || t[0] == 'M') && (t[1] == 'e' || t[1] == 'E');
}

std::string count_phrase(std::size_t n) {
  return fmt::format("{} to-do{}", n, n == 1 ? "" : "s");
}

struct LocalNow {
  std::string date;
  std::int64_t seconds_of_day = 0;
};

// Date and time of day come from one clock reading, so they can't fall on two sides of midnight.
// The date is zero-padded, which lets the rest of the code order dates by comparing strings.
std::optional<LocalNow> local_now(const util::Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  return LocalNow{fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                  std::int64_t(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec};
}

// The length test comes first, as the indexing below relies on ten bytes. Only shape and ranges
// are checked: "2024-13-01" fails, and the day is held to 1 to 31 whatever the month.
bool is_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  const int day = (s[8] - '0') * 10 + (s[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

void post(const Notifier& n, const Digest& d) {
  // A C string can't carry a NUL: such a text is not posted at all.
  if (d.title.find('\0') != std::string::npos || d.body.find('\0') != std::string::npos) return;
  // Calling an empty std::function would throw, so a Notifier without notify posts nothing.
  if (n.notify) n.notify(d.title.c_str(), d.body.c_str());
}

// The cause is logged here, once for both callers; they only decide what a failed read means for
// them.
std::expected<std::vector<store::TodoItem>, std::string> read_todos(const NotesStoreHandle& store) {
  auto todos = store->with([](store::NotesStore& s) { return s.todos(); });
  if (!todos) {
    log()->warn("todo digest: could not read to-dos: {}", todos.error().text());
    return std::unexpected(todos.error().text());
  }
  return std::move(*todos);
}

}  // namespace

std::optional<Digest> digest_text(std::string_view today, const std::vector<store::TodoItem>& todos) {
  std::vector<const store::TodoItem*> kept;
  for (const auto& t : todos)
    if (t.status == "open" && mine(t.owner) && t.due_date) kept.push_back(&t);
  // Stable, so to-dos with the same due date stay in the order the store gave them.
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    return *a->due_date < *b->due_date;
  });
  std::vector<const store::TodoItem*> overdue, due_today;
  for (const auto* t : kept) {
    // A later date matches neither branch and drops out here. Both lists keep the sorted order of
    // kept.
    if (*t->due_date < today)
      overdue.push_back(t);
    else if (*t->due_date == today)
      due_today.push_back(t);
  }
  std::vector<const store::TodoItem*> listed = overdue;
  listed.insert(listed.end(), due_today.begin(), due_today.end());
  if (listed.empty()) return std::nullopt;

  Digest d;
  // Three texts at most, overdue ones first. With 2 overdue and 3 due today, the body shows both
  // overdue ones and the first of today, then " and 2 more".
  for (std::size_t i = 0; i < listed.size() && i < 3; ++i) {
    if (i > 0) d.body += " \u00b7 ";
    d.body += listed[i]->text;
  }
  if (listed.size() > 3) d.body += fmt::format(" and {} more", listed.size() - 3);
  // Only the first count carries the noun, as in "3 to-dos due today, 2 overdue". Both lists can't
  // be empty at this point.
  if (overdue.empty())
    d.title = fmt::format("{} due today", count_phrase(due_today.size()));
  else if (due_today.empty())
    d.title = fmt::format("{} overdue", count_phrase(overdue.size()));
  else
    d.title = fmt::format("{} due today, {} overdue", count_phrase(due_today.size()), overdue.size());
  return d;
}

Notifier Notifier::native() {
  return {hn_setup, hn_status, hn_notify};
}

// A file that is missing, unreadable or holds no date counts as no saved day, so the digest may go
// out and the file is then rewritten.
std::optional<std::string> read_day(const std::filesystem::path& file) {
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  std::string day = util::trim(*text);
  if (!is_date(day)) return std::nullopt;
  return day;
}

void check(const Deps& deps, std::optional<std::string>& memory_day) {
  const util::Clock& clock = deps.clock ? *deps.clock : util::system_clock();
  std::optional<Json> setting;
  if (deps.setting) setting = deps.setting();
  const auto saved = read_day(deps.day_file);
  std::optional<std::string> last = saved;
  // The later of the two records wins. If the file was deleted or couldn't be written, memory_day
  // still keeps the digest from going out twice in this run.
  if (memory_day && (!last || *memory_day > *last)) last = memory_day;
  const auto now = local_now(clock);
  // Only the JSON value true switches the digest on; an unset value, the text "true" or the number
  // 1 does not.
  if (!(setting && *setting == Json(true))) return;
  auto todos = read_todos(deps.store);
  // Leaves before any day is recorded, so a failed read is tried again at the next check.
  if (!todos || !now) return;
  // Compared for equality, not order: a saved day in the future, say after the clock was set back,
  // doesn't silence today.
  if (now->seconds_of_day < NINE_AM_S || last == now->date) return;

  const auto digest = digest_text(now->date, *todos);
  // The day is recorded even when there is nothing to post, so a to-do added later today isn't
  // announced until tomorrow's digest.
  std::ofstream out(deps.day_file, std::ios::binary | std::ios::trunc);
  if (out) out << now->date;
  // Closing flushes the buffer, so a write that fails only then still shows in the stream's state
  // below.
  if (out) out.close();
  if (!out) log()->warn("todo digest: could not save the day: {}", std::strerror(errno));
  if (digest) post(deps.notifier, *digest);
  // Set even when the file couldn't be saved; otherwise the digest would be posted again every
  // minute.
  memory_day = now->date;
}

void run(Deps deps, const std::atomic<bool>* stop) {
  util::Clock& clock = deps.clock ? *deps.clock : util::system_clock();
  std::optional<std::string> memory_day;
  while (!(stop && stop->load())) {
    clock.sleep_for(std::chrono::seconds(60));
    // stop may have been set during the sleep; asking again avoids one more check after it.
    if (stop && stop->load()) break;
    // An exception leaving the thread's body would end the whole program. Here it costs one check,
    // and the next minute tries again.
    try {
      check(deps, memory_day);
    } catch (...) {
      log()->error("todo digest: a check failed, going on: {}", util::current_exception_text());
    }
  }
}

void start(shell::App& app, const std::filesystem::path& app_data, NotesStoreHandle store) {
  Deps deps;
  deps.store = std::move(store);
  deps.day_file = app_data / DAY_FILE;
  // The settings store is looked up at each check, so a changed setting takes effect within a
  // minute. app is held by reference and must outlive the detached thread.
  deps.setting = [&app]() -> std::optional<Json> {
    auto settings = app.component<shell::SettingsStore>();
    if (!settings) return std::nullopt;
    return settings->get("todoDigest");
  };
  if (deps.notifier.setup) deps.notifier.setup();
  auto thread = util::spawn_thread("todo-digest", 0,
                                   [deps = std::move(deps)]() mutable { run(std::move(deps)); });
  if (thread)
    thread->detach();
  else
    log()->warn("todo digest: could not start: {}", thread.error());
}

std::expected<bool, std::string> send_test_digest(const NotesStoreHandle& store,
                                                  const Notifier& notifier, util::Clock& clock) {
  auto todos = read_todos(store);
  if (!todos) return std::unexpected(std::string("Couldn't read your to-dos."));
  const auto now = local_now(clock);
  // Reported as false, the same answer as when nothing is due; only a failed read is an error.
  if (!now) return false;
  const auto digest = digest_text(now->date, *todos);
  if (!digest) return false;
  post(notifier, *digest);
  return true;
}

std::expected<Json, std::string> send_test_digest(shell::App& app) {
  auto store = app.state<store::SharedStore<store::NotesStore>>();
  if (!store) return std::unexpected(std::string("Couldn't read your to-dos."));
  auto sent = send_test_digest(store, Notifier::native(), util::system_clock());
  if (!sent) return std::unexpected(std::move(sent.error()));
  return Json(*sent);
}

// Codes 2, 3 and 4 give the same answer; any code outside 0 to 4, negative ones included, is
// "unknown".
std::string status_text(std::int32_t code) {
  switch (code) {
    case 0:
      return "not_asked";
    case 1:
      return "denied";
    case 2:
    case 3:
    case 4:
      return "allowed";
    default:
      return "unknown";
  }
}

std::string notification_status(const Notifier& notifier) {
  if (!notifier.status) return "unknown";
  try {
    return status_text(notifier.status());
  } catch (...) {
    return "unknown";
  }
}

std::expected<Json, std::string> notification_status(shell::App&) {
  // The status is asked for through the runtime, and get() below waits for it. If get() throws,
  // the answer is "unknown" rather than an error.
  auto answer = util::runtime().run_blocking([] { return notification_status(Notifier::native()); });
  try {
    return Json(answer.get());
  } catch (...) {
    return Json("unknown");
  }
}

}  // namespace quill::ai::todo_digest
