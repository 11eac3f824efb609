// The one connection of this process to the sound server (libpulse on a threaded main loop,
// started on first use and kept for the life of the process). The dc_, sat_ and sac_ families
// and the audio input library all go through it. Every wait on the server is bounded: a query
// or start that runs out of time fails, and whatever it started is torn down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "util/clock.h"

namespace quill::native::pulse {

// The clock of every bounded wait here (the system clock unless a test sets another; null goes
// back to it).
void set_clock(util::Clock* clock);
util::Clock& clock();

using Deadline = util::Clock::TimePoint;
Deadline deadline_in(std::chrono::milliseconds bound);

struct SourceInfo {
  std::string id;           // the server's name
  std::string description;  // the name shown to people
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  bool monitor = false;     // monitor of an output
  std::string bus;          // device.bus
  std::string form_factor;  // device.form_factor
  std::uint32_t index = 0;
  bool running = false;  // some stream records from it now
};

struct SinkInfo {
  std::string id;
  std::string monitor;  // its monitor source, empty when none
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  std::uint32_t index = 0;  // the server's index of the sink
  bool mute = false;
  float volume = 0;  // the channels' average over the norm (1.0 is 100 %)
};

struct SinkInput {
  bool corked = false;
  std::optional<pid_t> pid;  // application.process.id
};

// A recording stream of some application.
struct SourceOutput {
  bool corked = false;
  std::optional<pid_t> pid;  // application.process.id
  std::uint32_t source = 0;  // index of the source it records
};

struct Defaults {
  std::string sink;
  std::string source;
};

// Calls `fn` on the loop's thread, with the loop's lock held, whenever a source is added or
// removed or the server's defaults change, for the life of the process. `fn` must only hand the
// news on: a query from it would wait for itself. News flows once a connection is made.
void on_sources_changed(std::function<void()> fn);

// Calls `fn` like on_sources_changed() whenever a recording stream of any application comes,
// goes or changes (corked, moved), when a connection is made, and when it is lost.
void on_source_outputs_changed(std::function<void()> fn);
// Whether the connection is up now (so the news above flows).
bool connected();

// Connects when there is no live connection.
std::expected<void, std::string> connect(Deadline deadline);
std::expected<Defaults, std::string> defaults(Deadline deadline);
std::expected<std::vector<SourceInfo>, std::string> sources(Deadline deadline);
std::expected<SinkInfo, std::string> sink(const std::string& id, Deadline deadline);
std::expected<SinkInfo, std::string> sink_at(std::uint32_t index, Deadline deadline);
std::expected<std::vector<SinkInput>, std::string> sink_inputs(Deadline deadline);
std::expected<std::vector<SourceOutput>, std::string> source_outputs(Deadline deadline);

// Output mute and volume of the sink at `index`; the volume (0 to 1 of the norm) goes to every
// channel alike.
std::expected<void, std::string> set_sink_mute(std::uint32_t index, bool mute, Deadline deadline);
std::expected<void, std::string> set_sink_volume(std::uint32_t index, float volume,
                                                 Deadline deadline);

// Plays `samples` (mono 32-bit floats at `rate`) once on the default output and returns once
// the stream is set up, without waiting for the sound to end. A cue still playing from an
// earlier call stops first.
std::expected<void, std::string> play_cue(std::shared_ptr<const std::vector<float>> samples,
                                          std::uint32_t rate, Deadline deadline);

// `frames` frames of `channels` interleaved floats at `rate`. Runs on the loop's thread.
using Deliver = std::function<void(const float* data, std::uint32_t frames, std::uint32_t channels,
                                   double rate)>;
// Runs on the loop's thread, at most once per stream.
using Failed = std::function<void(const std::string& text)>;

// One recording stream of 32-bit floats.
class RecordStream {
 public:
  enum class Stage { create, ready };
  struct Error {
    Stage stage;
    std::string text;
  };
  // Creates and connects the stream and waits until it is ready. Corked streams deliver only
  // after uncork().
  static std::expected<std::unique_ptr<RecordStream>, Error> open(
      const std::string& source, std::uint32_t rate, std::uint8_t channels, bool corked,
      const std::string& name, Deliver deliver, Failed failed, Deadline deadline);
  // Closes the stream: once it returns no callback of it runs any more.
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  std::expected<void, std::string> uncork(Deadline deadline);
  // Pauses (true) or resumes (false) delivery; a paused stream keeps its device open.
  std::expected<void, std::string> cork(bool corked, Deadline deadline);
  double rate() const { return rate_; }

  struct Impl;

 private:
  explicit RecordStream(std::unique_ptr<Impl> impl, double rate);
  std::unique_ptr<Impl> impl_;
  double rate_;
};

// Records the default output's monitor and moves with the default output. A stream that fails
// while running (the server went away, or the output with no other default to move to) is
// reported by lost(); a new start opens it again.
class MonitorCapture {
 public:
  // Why a start failed, and the reason's text.
  struct Failure {
    enum class Kind {
      no_server,   // no sound server answered in time
      no_monitor,  // no default output, or it has no monitor
      no_stream,   // the recording stream couldn't be created
      not_ready,   // the stream didn't become ready in time
    } kind;
    std::string text;
  };

  MonitorCapture(std::string stream_name, std::string tag);
  ~MonitorCapture();
  MonitorCapture(const MonitorCapture&) = delete;
  MonitorCapture& operator=(const MonitorCapture&) = delete;

  // A running capture is stopped first; a failed start leaves nothing running.
  std::expected<void, Failure> start(Deliver deliver, Deadline deadline);
  // No callback runs once it returns.
  void stop();
  bool running() const;
  // Why the running capture stopped delivering by itself; none while it delivers or when
  // stopped. A start, a stop or a move to another default output clears it.
  std::optional<std::string> lost() const;
  // The running stream's rate and channel count (0, 0 when none).
  std::pair<double, unsigned> format() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quill::native::pulse
