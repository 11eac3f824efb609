/*
 * Passes each metric to the interface and, for an app error, starts a cloud report unless the
 * sign-in state or a time limit per error kind holds it back. Code without a sink calls record(),
 * which loads the recorder installed in a process-wide slot; the one made by engine_recorder pairs
 * the metric with the current engine and calls a sink.
 */
#include "metrics/sink.h"

#include "cloud/auth.h"
#include "shell/shell.h"

namespace quill::metrics {

MetricSink::MetricSink(shell::App& app, std::shared_ptr<cloud::AuthState> auth,
                       HardwareClass hardware_class, StartReport start_report, util::Clock& clock)
    : app_(app),
      auth_(std::move(auth)),
      hardware_class_(hardware_class),
      start_report_(std::move(start_report)),
      clock_(clock) {}

void MetricSink::operator()(Engine engine, const Metric& metric) {
  try {
    app_.emit("ab_metric", metric.to_props(engine, hardware_class_).to_json());
  } catch (...) {
    // Nothing the interface does may reach the code that recorded the metric.
  }
  const AppError* error = metric.app_error();
  if (!error) return;
  const auto now = clock_.now();
  // Comes before the table is touched, so a report skipped here doesn't start the interval for its
  // kind.
  if (auth_ && auth_->known_signed_out()) return;
  {
    std::lock_guard lock(mutex_);
    auto it = last_report_.find(error->kind);
    if (it != last_report_.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < REPORT_INTERVAL)
      return;
    // Noted under the same lock as the check, so two threads with the same kind can't both pass. A
    // callback that throws still uses up the interval.
    last_report_[error->kind] = now;
  }
  if (!start_report_) return;
  try {
    start_report_(ErrorReport{error->kind, error->status, error->attempt});
  } catch (...) {
  }
}

Sink MetricSink::as_sink(std::shared_ptr<MetricSink> sink) {
  return [sink = std::move(sink)](Engine engine, const Metric& metric) { (*sink)(engine, metric); };
}

RecorderSlot::~RecorderSlot() { delete recorder_.load(); }

bool RecorderSlot::set(Recorder recorder) {
  auto* fresh = new Recorder(std::move(recorder));
  Recorder* expected = nullptr;
  // The release half publishes the finished recorder to the acquire load in record().
  if (recorder_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

void RecorderSlot::record(const Metric& metric) const {
  const Recorder* recorder = recorder_.load(std::memory_order_acquire);
  if (recorder && *recorder) (*recorder)(metric);
}

RecorderSlot& recorder_slot() {
  // Never destroyed: threads may still record while the process ends.
  static RecorderSlot* slot = new RecorderSlot();
  return *slot;
}

void record(const Metric& metric) { recorder_slot().record(metric); }

Recorder engine_recorder(util::WatchReceiver<Engine> engine, Sink sink) {
  return [engine = std::move(engine), sink = std::move(sink)](const Metric& metric) {
    sink(engine.borrow(), metric);
  };
}

}  // namespace quill::metrics
