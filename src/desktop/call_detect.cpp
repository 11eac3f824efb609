/*
 * Decides from the running processes, the microphone users and the applications' windows whether a
 * call is going on, and announces its start and end. Watch::poll() gathers the input, decide()
 * turns it into a Decision while updating State, and publish() sets the shared flags and informs
 * the pages and the notes task. Without a recording, detect() looks for a call; during one,
 * follow() only watches the app that was current when the recording began. After each poll,
 * schedule() either arms the next one or parks the task until microphone news arrives, so polls
 * never overlap and State needs no lock.
 */
#include "desktop/call_detect.h"

#include <algorithm>

#include <unistd.h>

#include "dictation/event.h"
#include "platform/call_banner.h"
#include "shell/components.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::desktop::call_detect {

namespace call_banner = platform::call_banner;
namespace call_window = platform::call_window;
using platform::MicUser;

using call_window::app_in_call;
using call_window::AppRow;
using call_window::BROWSER_APPS;
using call_window::CALL_APPS;
using call_window::CallVerdict;
using call_window::name_matches;

namespace {

std::shared_ptr<spdlog::logger> log() { return util::logger("call_detect"); }

// How long a followed call may go without a microphone user, or with its window denying a call,
// before it counts as ended.
constexpr std::chrono::seconds FOLLOW_LIMIT{60};

bool row_runs(const AppRow& row, const std::vector<std::string>& processes) {
  for (const auto& p : processes)
    if (name_matches(p, row.fragment)) return true;
  return false;
}

bool runs_in(const std::vector<AppRow>& table, std::string_view app,
             const std::vector<std::string>& processes) {
  for (const AppRow& row : table)
    if (row.name == app && row_runs(row, processes)) return true;
  return false;
}

// For these two a missing microphone entry of their own doesn't rule out a call.
bool no_test_needed(std::string_view app) { return app == "FaceTime" || app == "Safari"; }

// Reports only a change. Going straight from one app to another yields a second Detected with no
// Ended between them.
Decision accept(State& s, const std::string& app) {
  if (s.current == app) return {};
  s.current = app;
  return Decision::detected(app);
}

Decision no_call(State& s) {
  if (!s.current) return {};
  s.current.reset();
  return Decision::ended();
}

// Call apps come before browsers, and within a table the first row that qualifies wins. Any
// verdict but NoCall counts as a call.
Decision detect(State& s, const std::vector<std::string>& processes,
                const std::vector<MicUser>& users) {
  bool denied = false;
  for (const AppRow& row : CALL_APPS) {
    if (!row_runs(row, processes)) continue;
    const std::string name(row.name);
    if (no_test_needed(name)) return accept(s, name);
    auto u = find_app(s, users, name);
    if (!u) continue;
    // A user without a name can't be tied to a window, so the running app is accepted untested.
    if (u->comm.empty()) return accept(s, name);
    if (app_in_call(name, u->comm) == CallVerdict::NoCall) {
      denied = true;
      continue;
    }
    return accept(s, name);
  }
  // A call app that holds the microphone but shows no call settles the matter; browsers aren't
  // tried, though later call apps were.
  if (denied) return no_call(s);
  // Browsers need some foreign microphone user, even the one that passes below without an entry of
  // its own.
  if (!find_app(s, users, std::nullopt)) return no_call(s);
  for (const AppRow& row : BROWSER_APPS) {
    if (!row_runs(row, processes)) continue;
    const std::string name(row.name);
    auto u = find_app(s, users, name);
    if (!no_test_needed(name) && !u) continue;
    if (!u || u->comm.empty()) return accept(s, name);
    if (app_in_call(name, u->comm) == CallVerdict::NoCall) return no_call(s);
    return accept(s, name);
  }
  return no_call(s);
}

// Each poll refreshes mic_seen and window_ok as long as its sign of a call holds. If the
// microphone was last seen at 0 s, polls up to 55 s keep the call and the one at 60 s ends it. An
// app that no longer runs ends it at once, without this grace.
Decision follow(State& s, const std::string& app, const std::vector<std::string>& processes,
                const std::vector<MicUser>& users, util::Clock::TimePoint now) {
  auto u = find_app(s, users, app);
  if (u || no_test_needed(app)) s.mic_seen = now;
  const bool denies = u && !u->comm.empty() && app_in_call(app, u->comm) == CallVerdict::NoCall;
  if (!denies) s.window_ok = now;
  const bool running = runs_in(CALL_APPS, app, processes) || runs_in(BROWSER_APPS, app, processes);
  if (!running || now - s.mic_seen >= FOLLOW_LIMIT || now - s.window_ok >= FOLLOW_LIMIT) {
    // Recording stays true with no app, so decide() does nothing more until the recording stops,
    // and the end is reported once.
    s.tracked = Tracked{true, std::nullopt};
    s.current.reset();
    return Decision::ended();
  }
  return {};
}

}  // namespace

State initial_state() {
  State s;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink() writes no terminating zero, so the length comes from its result. On failure
  // own_name stays empty.
  if (n > 0) {
    std::string path(buf, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    s.own_name =
        util::to_utf8(util::to_u32(slash == std::string::npos ? path : path.substr(slash + 1)));
  }
  s.own_pid = static_cast<std::uint32_t>(::getpid());
  return s;
}

std::optional<MicUser> find_app(const State& state, const std::vector<MicUser>& users,
                                const std::optional<std::string>& app) {
  const std::string own = util::to_lower(state.own_name);
  for (const MicUser& u : users) {
    if (u.pid == state.own_pid) continue;
    const std::string comm = util::to_lower(u.comm);
    // An empty own name would be found in every string and skip all users, hence the test.
    if (!own.empty() && comm.find(own) != std::string::npos) continue;
    if (comm.find("corespeechd") != std::string::npos) continue;
    if (u.comm.empty()) {
      // An unnamed user may be this program's own stream, so while it dictates or holds the notes
      // microphone such a user counts only during a tracked recording. It then matches whatever
      // app was asked for.
      if (state.tracked.recording || (!state.dictating && !state.notes_mic)) return u;
      continue;
    }
    if (!app) return u;
    for (const auto* table : {&CALL_APPS, &BROWSER_APPS})
      for (const AppRow& row : *table)
        if (row.name == *app && name_matches(u.comm, row.fragment)) return u;
  }
  return std::nullopt;
}

Decision decide(State& state, const std::vector<std::string>& processes,
                const std::vector<MicUser>& users, util::Clock::TimePoint now) {
  Decision d;
  if (!state.tracked.recording)
    d = detect(state, processes, users);
  else if (state.tracked.app)
    d = follow(state, *state.tracked.app, processes, users, now);
  // Runs after every decision, also when a recording has no app to follow.
  call_window::sweep_manual_accessibility();
  return d;
}

std::string users_text(const std::vector<MicUser>& users) {
  std::string out;
  for (const MicUser& u : users) {
    if (!out.empty()) out += ", ";
    out += std::to_string(u.pid) + " " + u.comm;
  }
  return out;
}

// ---- The task ----

Watch::Watch(WatchEnv env) : env_(std::move(env)), state_(initial_state()) {
  if (!env_.clock) env_.clock = &util::system_clock();
  if (!env_.runtime) env_.runtime = &util::runtime();
  if (!env_.hide_banner && env_.app) {
    shell::App* app = env_.app;
    env_.hide_banner = [app] { call_banner::hide(*app); };
  }
}

void Watch::poll() {
  auto& desk = call_window::desktop();
  const auto now = env_.clock->now();
  const bool recording = notes::RECORDING.load();
  // Both stamps start at now so that follow() has its full limit; old ones could end the call on
  // the first poll.
  if (recording && !state_.tracked.recording) {
    state_.tracked = Tracked{true, state_.current};
    state_.mic_seen = state_.window_ok = now;
  } else if (!recording && state_.tracked.recording) {
    state_.tracked = Tracked{};
    state_.mic_seen = state_.window_ok = now;
  }
  state_.dictating = dictation::LISTENING.load();
  state_.notes_mic = notes::NOTES_MIC.load();

  std::vector<std::string> processes;
  std::vector<MicUser> users;
  if (!asked_) {
    asked_ = true;
    // A weak pointer, so the subscription doesn't keep the watch alive. It is requested here and
    // not in the constructor, where weak_from_this() would still be empty.
    std::weak_ptr<Watch> weak = weak_from_this();
    news_ = desk.watch_mic_users([weak] {
      if (auto self = weak.lock()) self->heard_mic_news();
    });
  }
  const bool watched = news_ && desk.mic_users_watched();
  if (watched) {
    // Read before the list, so that a change during the read is read again next time.
    const std::uint64_t changes = changes_.load();
    // An empty list is reused until news comes, whereas a list with users in it is read again on
    // each poll.
    if (!seen_ || *seen_ != changes || !users_.empty()) {
      users_ = desk.mic_users();
      seen_ = changes;
    }
    users = users_;
    // The names of the microphone users can stand in for the process table, which saves reading
    // it. An unnamed user gives no name to match, and follow() must notice whether an app still
    // runs, so both cases need the real table.
    const bool unnamed =
        std::any_of(users.begin(), users.end(), [](const MicUser& u) { return u.comm.empty(); });
    if (state_.tracked.recording || unnamed) {
      processes = desk.processes();
      ++table_reads_;
    } else {
      for (const MicUser& u : users) processes.push_back(u.comm);
    }
  } else {
    // Forgetting the count prevents parking while no news can arrive, and forces a fresh read once
    // watching works again.
    seen_.reset();
    processes = desk.processes();
    ++table_reads_;
    const bool known_app_runs = call_window::app_for(BROWSER_APPS, processes).has_value() ||
                                call_window::app_for(CALL_APPS, processes).has_value();
    if (state_.tracked.recording || known_app_runs) users = desk.mic_users();
  }

  const Decision d = decide(state_, processes, users, now);
  publish(d, users, recording);
  last_quiet_ = quiet(watched, recording);
  ++polls_;
}

// True only when nothing could become a call without news. It looks at State after decide(), so
// poll() must call it last.
bool Watch::quiet(bool watched, bool recording) const {
  if (!watched || recording || state_.tracked.recording || state_.current) return false;
  // This program's own streams (dictation, a meeting) never make a call.
  const std::string own = util::to_lower(state_.own_name);
  for (const MicUser& u : users_) {
    if (u.pid == state_.own_pid) continue;
    if (!own.empty() && !u.comm.empty() && util::to_lower(u.comm).find(own) != std::string::npos)
      continue;
    return false;
  }
  return true;
}

bool Watch::stop_on_call_end() const {
  if (!env_.app) return true;
  auto store = env_.app->component<shell::SettingsStore>();
  if (!store) return true;
  auto value = store->get("stopNotesOnCallEnd");
  // Only a stored boolean false turns stopping off; a missing setting or one of another type
  // leaves it on.
  return !(value && value->is_boolean() && !value->get<bool>());
}

void Watch::publish(const Decision& d, const std::vector<MicUser>& users, bool recording) {
  switch (d.kind) {
    case Decision::Kind::NoChange:
      return;
    case Decision::Kind::Detected:
      log()->info("call: detected {} (mic: {})", d.app, users_text(users));
      // The flags are set before the event goes out, so a listener that reads them finds the new
      // state.
      IN_CALL.store(true);
      CALL_APP.set(d.app);
      if (env_.app) env_.app->emit("notes-call-detected", util::Json(d.app));
      return;
    case Decision::Kind::Ended:
      log()->info("call: ended");
      IN_CALL.store(false);
      CALL_APP.set(std::nullopt);
      if (recording && stop_on_call_end() && env_.tx) (void)env_.tx->send(notes::msg::CallEnded{});
      if (env_.app) env_.app->emit("notes-call-ended", util::Json());
      if (env_.hide_banner) env_.hide_banner();
      return;
  }
}

void Watch::start() {
  started_ = env_.clock->now();
  schedule();
}

// A poll already running finishes, but schedule() then sees stopped_ and arms nothing.
void Watch::stop() {
  stopped_ = true;
  std::lock_guard lock(mutex_);
  timer_.cancel();
}

bool Watch::parked() const {
  std::lock_guard lock(mutex_);
  return parked_;
}

void Watch::heard_mic_news() {
  // Counted before the lock is taken: schedule() either sees the new count and doesn't park, or
  // has parked already and is woken below. The other order could lose the news.
  ++changes_;
  std::lock_guard lock(mutex_);
  if (!parked_ || stopped_) return;
  parked_ = false;
  // Back on the grid of the 5 s poll, as if it had never stopped.
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(POLL_INTERVAL);
  const auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env_.clock->now() - started_);
  const auto into = since.count() < 0 ? std::chrono::nanoseconds(0) : since % period;
  // With 12 s since the start and a 5 s period, `into` is 2 s and the poll comes 3 s later.
  // Exactly on the grid, it waits a full period.
  arm(period - into);
}

void Watch::schedule() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  // A quiet poll parks the task, unless news came meanwhile.
  if (last_quiet_ && seen_ && *seen_ == changes_.load()) {
    parked_ = true;
    return;
  }
  arm(POLL_INTERVAL);
}

// Callers hold mutex_, which guards timer_. The watch must be owned by a shared_ptr, or
// shared_from_this() throws.
void Watch::arm(std::chrono::nanoseconds delay) {
  auto self = shared_from_this();  // the task keeps itself alive until stopped
  util::Runtime* rt = env_.runtime;
  timer_ = rt->call_after(
      delay,
      [self, rt] {
        // The poll reads the process table and other applications' trees: blocking work.
        (void)rt->spawn_blocking([self] {
          if (self->stopped_) return;
          // An exception must not get past this point, or schedule() would be skipped and polling
          // would end for good.
          try {
            self->poll();
          } catch (const std::exception& e) {
            log()->warn("call: a poll failed: {}", e.what());
          }
          self->schedule();
        });
      },
      *env_.clock);
}

std::shared_ptr<Watch> watch(shell::App& app, std::optional<notes::NotesTx> tx) {
  // Falls back to the sender registered with the app; with neither, a call's end is still
  // announced to the pages but no message goes to the notes task.
  if (!tx)
    if (auto registered = app.state<notes::NotesTx>()) tx = *registered;
  WatchEnv env;
  env.app = &app;
  env.tx = std::move(tx);
  auto w = std::make_shared<Watch>(std::move(env));
  w->start();
  return w;
}

}  // namespace quill::desktop::call_detect
