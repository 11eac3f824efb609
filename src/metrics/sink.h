// Delivering metrics: the sink that hands every metric to the interface as "ab_metric" and
// reports app errors to the cloud, and the process-wide recorder for code that holds no sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "metrics/metric.h"
#include "util/channel.h"
#include "util/clock.h"

namespace quill::shell {
class App;
}
namespace quill::cloud {
class AuthState;
}

namespace quill::metrics {

// What a cloud report of an app error carries.
struct ErrorReport {
  ErrorKind kind = ErrorKind::dictation_transcribe;
  std::optional<std::uint16_t> status;
  std::optional<std::uint32_t> attempt;
  bool operator==(const ErrorReport&) const = default;
};
// Starts the report without waiting for it (the command surface's report task).
using StartReport = std::function<void(const ErrorReport&)>;

// At most one cloud report per error kind in this time.
inline constexpr std::chrono::seconds REPORT_INTERVAL{600};

// How producers that are handed a sink take it.
using Sink = std::function<void(Engine engine, const Metric& metric)>;

// The metric sink, one per process, registered with the shell's state registry. Callable from
// any thread, the panic hook included; it never waits on the sign-in code and never fails its
// caller.
class MetricSink {
 public:
  MetricSink(shell::App& app, std::shared_ptr<cloud::AuthState> auth, HardwareClass hardware_class,
             StartReport start_report, util::Clock& clock = util::system_clock());

  // Emits "ab_metric"; an app error is also reported to the cloud unless the user is known to
  // be signed out or a report of its kind started less than 600 whole seconds ago.
  void operator()(Engine engine, const Metric& metric);

  HardwareClass hardware_class() const { return hardware_class_; }

  // A Sink that calls `sink`.
  static Sink as_sink(std::shared_ptr<MetricSink> sink);

 private:
  shell::App& app_;
  std::shared_ptr<cloud::AuthState> auth_;
  HardwareClass hardware_class_;
  StartReport start_report_;
  util::Clock& clock_;
  std::mutex mutex_;
  std::map<ErrorKind, util::Clock::TimePoint> last_report_;
};

// Records a metric with the engine in use now.
using Recorder = std::function<void(const Metric& metric)>;

// A write-once place for a recorder: the first one set stays, later ones are dropped, and a
// metric recorded before one is set is dropped without a word.
class RecorderSlot {
 public:
  RecorderSlot() = default;
  RecorderSlot(const RecorderSlot&) = delete;
  RecorderSlot& operator=(const RecorderSlot&) = delete;
  ~RecorderSlot();

  // True when this recorder was taken.
  bool set(Recorder recorder);
  void record(const Metric& metric) const;

 private:
  std::atomic<Recorder*> recorder_{nullptr};
};

// The process's slot, filled once by the setup step.
RecorderSlot& recorder_slot();
// Records through the process's slot: with the current engine, through the sink.
void record(const Metric& metric);

// The recorder the setup step installs: reads the current engine from `engine` (only to copy
// it) and calls `sink`.
Recorder engine_recorder(util::WatchReceiver<Engine> engine, Sink sink);

}  // namespace quill::metrics
