// Call detection: every 5 s the detection task lists the processes and the microphone users,
// decides whether a known call application (or a browser) is in a call, and publishes it: the
// log, IN_CALL and CALL_APP, the events "notes-call-detected" and "notes-call-ended", and, when the
// call followed by a recording ends, notes::Msg::CallEnded and the call banner's hiding.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/call_state.h"
#include "capture/notes.h"
#include "platform/call_window.h"
#include "platform/processes.h"
#include "util/clock.h"
#include "util/runtime.h"

namespace quill::shell {
class App;
}

namespace quill::desktop::call_detect {

// The display name of the call now reported ("Zoom", "Google Chrome"); read under its lock. The
// value lives in the meeting capture's call state, which reads it from there.
struct CallAppSlot {
  std::optional<std::string> get() const { return quill::call_detect::call_app(); }
  void set(std::optional<std::string> name) const {
    quill::call_detect::set_call_app(std::move(name));
  }
};
inline constexpr CallAppSlot CALL_APP{};

// True from a detection to the next end.
struct InCallFlag {
  bool load() const { return quill::call_detect::call_active(); }
  void store(bool on) const { quill::call_detect::set_call_active(on); }
  explicit operator bool() const { return load(); }
};
inline constexpr InCallFlag IN_CALL{};

// Which call a recording follows: none while no recording runs; a recording with `app` none was
// started while no call was reported.
struct Tracked {
  bool recording = false;
  std::optional<std::string> app;
  bool operator==(const Tracked&) const = default;
};

struct State {
  std::string own_name;  // the file name of this program's executable
  std::uint32_t own_pid = 0;
  std::optional<std::string> current;
  Tracked tracked;
  util::Clock::TimePoint mic_seen{};
  util::Clock::TimePoint window_ok{};
  bool dictating = false;
  bool notes_mic = false;
};

// This program's name and pid, nothing reported.
State initial_state();

struct Decision {
  enum class Kind { Detected, Ended, NoChange };
  Kind kind = Kind::NoChange;
  std::string app;  // for Detected
  bool operator==(const Decision&) const = default;
  static Decision detected(std::string app) { return {Kind::Detected, std::move(app)}; }
  static Decision ended() { return {Kind::Ended, {}}; }
};

// The first microphone user that belongs to `app` (or, without one, the first that counts).
std::optional<platform::MicUser> find_app(const State& state,
                                          const std::vector<platform::MicUser>& users,
                                          const std::optional<std::string>& app);

// One poll's decision (accessibility through the installed desktop); ends with the sweep of
// manual accessibility.
Decision decide(State& state, const std::vector<std::string>& processes,
                const std::vector<platform::MicUser>& users, util::Clock::TimePoint now);

// "{pid} {comm}" of each user joined with ", ".
std::string users_text(const std::vector<platform::MicUser>& users);

// What the task publishes to.
struct WatchEnv {
  shell::App* app = nullptr;         // events, the "stopNotesOnCallEnd" setting, the banner
  std::optional<notes::NotesTx> tx;  // the meeting controller
  util::Clock* clock = nullptr;      // the system clock when null
  util::Runtime* runtime = nullptr;  // the shared runtime when null
  // Hides the call banner; by default call_banner::hide.
  std::function<void()> hide_banner;
};

// The detection task. poll() runs one poll in the calling thread; start() runs it every 5 s on
// the runtime (listing and decision on the blocking pool), the first 5 s after starting.
//
// Where the desktop has news of its microphone users (the sound server's list of recording
// streams), a poll reads that list only when it changed or was not empty, and reads the process
// table only when a stream's process can't be named or a recording follows a call; the other
// processes never matter, because every call application on this system needs a stream. With
// no stream of another program, no call and no recording, the task stops polling until the
// list changes, and then polls at the next point of its 5 s grid.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  explicit Watch(WatchEnv env);
  void poll();
  void start();
  // Stops further polls (tests; the product's task never ends).
  void stop();
  std::uint64_t polls() const { return polls_.load(); }
  // Polls that read the whole process table.
  std::uint64_t table_reads() const { return table_reads_.load(); }
  // Whether the task waits for news of the microphone users instead of polling.
  bool parked() const;
  const State& state() const { return state_; }

 private:
  void schedule();
  void arm(std::chrono::nanoseconds delay);
  void heard_mic_news();
  // After a poll: nothing can change before the microphone users do.
  bool quiet(bool watched, bool recording) const;
  void publish(const Decision& d, const std::vector<platform::MicUser>& users, bool recording);
  bool stop_on_call_end() const;

  WatchEnv env_;
  State state_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> polls_{0};
  std::atomic<std::uint64_t> table_reads_{0};
  // News of the microphone users: counted by the desktop's listener; `seen_` is the count the
  // list in `users_` was read at.
  bool asked_ = false;  // whether the desktop was asked for news (at the first poll)
  bool news_ = false;
  std::atomic<std::uint64_t> changes_{0};
  std::optional<std::uint64_t> seen_;
  std::vector<platform::MicUser> users_;
  bool last_quiet_ = false;
  util::Clock::TimePoint started_{};
  mutable std::mutex mutex_;  // the timer and the parked mark
  bool parked_ = false;
  util::TimerHandle timer_;
};

inline constexpr std::chrono::seconds POLL_INTERVAL{5};

// Starts the detection task for the running program (the setup step calls it once).
std::shared_ptr<Watch> watch(shell::App& app, std::optional<notes::NotesTx> tx);

}  // namespace quill::desktop::call_detect
