// Participant names from the call application's window: who is in the call, who is the user and
// who speaks. A poller thread reads the window's accessibility nodes every 300 ms of recording,
// runs the application's parser over them and keeps a timeline of participants and speaking
// spans, which the note finisher stores with the note and the speaker pass uses for names.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/call_window.h"
#include "store/notes_store.h"

namespace quill::util {
class Clock;
}

namespace quill::notes {
class RecordingClock;
struct TranscribeCtx;
struct People;
}  // namespace quill::notes

namespace quill::call_names {

// One accessibility node of a call window, texts empty when absent. A web document carries its
// address in `url`; a frame or window has the role "AXWindow".
using Node = platform::call_window::AxNode;

struct Person {
  std::string name;
  bool me = false;
  bool operator==(const Person&) const = default;
};

struct Span {
  std::string name;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const Span&) const = default;
};

// What one poll saw.
struct Observation {
  std::vector<Person> participants;  // no two with the same name
  std::vector<std::string> speaking;
  std::vector<std::string> hints;  // from window titles, filled by the poller
  bool seen = false;               // participant information recognised at all (Zoom only)
};

// Participants and speaking spans over the recording, on the transcript's time base.
struct Timeline {
  bool started = false;
  std::int64_t first_ms = 0;
  std::vector<Person> participants;  // order of first appearance
  std::vector<Span> spans;           // order of creation
  std::vector<std::size_t> open;     // indexes into spans still running
  bool seen = false;

  void observe(const Observation& obs, std::int64_t now_ms);
  // The store's record of the call: the participants and every span.
  store::CallPeople to_store() const;
};

using Parser = Observation (*)(std::span<const Node>);

Observation read_meet(std::span<const Node> nodes);
Observation read_zoom(std::span<const Node> nodes);
Observation read_teams(std::span<const Node> nodes);

// The parser of a call application by its display name; none for an unsupported one.
Parser parser_for(std::string_view app);
// Whether the application's accessibility must be switched on before reading it (everything
// but Zoom).
bool needs_access_switch(std::string_view app);

// The pieces of `text` split at every ", ", each trimmed; empty pieces stay.
std::vector<std::string> collect_names(std::string_view text);

// Whether `url` is a page of the Meet origin (the origin alone or followed by "/", "?" or "#").
bool is_meet_page(std::string_view url);

// What the poller needs of the desktop side. Every request is bounded by a 1 s time-out on
// that side. An empty function reads nothing.
struct WindowReader {
  // The process id of a call application's main process.
  std::function<std::optional<int>(const std::string& app)> pid_of_app;
  // Turns on the accessibility the application needs to show its tree and records it, so that
  // it can be turned off again once no reader touches the process.
  std::function<void(const std::string& app, int pid)> switch_on_access;
  // The nodes of the application's call windows, in window order.
  std::function<std::vector<Node>(const std::string& app, int pid)> nodes;
  // Name hints from the titles of the "AXWindow" nodes.
  std::function<std::vector<std::string>(const std::string& app, const std::vector<Node>& nodes)>
      title_hints;
};

// The reader over the desktop's call windows (AT-SPI in the running program).
WindowReader desktop_reader();

// The poller's stop flag; setting it wakes the poller from its sleep.
class StopFlag {
 public:
  void set();
  bool is_set() const { return set_.load(); }
  // Sleeps `d` on `clock`, or less when the flag is set meanwhile.
  void sleep(util::Clock& clock, std::chrono::milliseconds d);

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::condition_variable_any cv_;
};

inline constexpr std::chrono::milliseconds POLL_EVERY{300};
// Names added to the engine's vocabulary per recording, at most.
inline constexpr std::size_t MAX_ADDED_WORDS = 50;
inline constexpr std::int64_t ZOOM_ACCESS_AFTER_MS = 10'000;

struct PollArgs {
  std::string app;
  Parser parser = nullptr;
  int pid = 0;
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<notes::RecordingClock> clock;
  std::shared_ptr<notes::TranscribeCtx> ctx;  // its options' word list takes the names
  std::size_t words_at_start = 0;
  std::shared_ptr<std::atomic<bool>> zoom_access;
  std::shared_ptr<notes::People> people;
  std::int64_t resume_offset = 0;
  bool zoom = false;
  WindowReader reader;
};

// Adds names the vocabulary lacks while fewer than MAX_ADDED_WORDS were added beyond
// `words_at_start`. Names that could read as a respelling rule ("a -> b") are left out: the
// window's texts are data, never vocabulary rules.
void add_to_vocabulary(std::vector<std::string>& words, std::size_t words_at_start,
                       std::span<const std::string> names);

// The poller thread's body; returns the timeline once the stop flag is set.
Timeline poll(PollArgs args);

}  // namespace quill::call_names
