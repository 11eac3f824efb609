/*
 * Notes when a run ends badly, in two ways that work apart. A marker file is written at the start
 * and deleted on a clean exit, so one found at the next start stands for a crash. A failure inside
 * a running process goes through the panic hook, which passes it to the sink and then to the hook
 * before it. The terminate handler feeds uncaught failures into that same hook by way of util's
 * panic report.
 */
#include "metrics/crash.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "util/files.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::metrics {
namespace {

std::atomic<std::terminate_handler> previous_terminate{nullptr};
std::atomic<bool> terminating{false};

[[noreturn]] void on_terminate() {
  // Only the first failing thread reports; a second one (or a failure inside the report) goes
  // straight on to the end.
  if (!terminating.exchange(true)) {
    // An exception must not leave a terminate handler, so a failing report is dropped and the
    // process still ends.
    try {
      util::report_panic(util::current_exception_text());
      util::flush_logs();
    } catch (...) {
    }
  }
  if (auto previous = previous_terminate.load()) previous();
  std::abort();
}

}  // namespace

std::optional<Engine> read_running_marker(const std::filesystem::path& app_data) {
  auto text = util::read_file(app_data / RUNNING_MARKER);
  if (!text) return std::nullopt;
  auto engine = engine::engine_from_str(*text);
  if (!engine) return std::nullopt;
  return *engine;
}

std::expected<void, std::string> write_running_marker(const std::filesystem::path& app_data,
                                                      Engine engine) {
  return util::write_atomic(app_data / RUNNING_MARKER, engine::engine_name(engine));
}

void clean_exit(const std::filesystem::path& app_data) {
  std::error_code ec;
  std::filesystem::remove(app_data / RUNNING_MARKER, ec);
}

std::shared_ptr<LaunchMetrics> start_running_marker(const std::filesystem::path& app_data,
                                                    Engine current, HardwareClass hardware_class) {
  // Read before the write below, which replaces the old engine name.
  const auto crashed = read_running_marker(app_data);
  if (auto written = write_running_marker(app_data, current); !written)
    util::logger("metrics")->warn("metrics: could not write the running marker: {}",
                                  written.error());
  auto launch = std::make_shared<LaunchMetrics>();
  // The engine is the crashed run's, the hardware class this run's.
  if (crashed) launch->append(Metric(Crash{}).to_props(*crashed, hardware_class));
  return launch;
}

void install_panic_hook(Sink sink, util::WatchReceiver<Engine> engine) {
  struct Previous {
    std::mutex mutex;
    util::PanicHook hook;
  };
  auto previous = std::make_shared<Previous>();
  // Held while the old hook is swapped out, so a panic meanwhile waits for it to be known.
  std::unique_lock setting(previous->mutex);
  previous->hook =
      util::set_panic_hook([sink = std::move(sink), engine = std::move(engine), previous](
                               std::string_view thread, std::string_view message) {
        // A throwing sink must not keep the earlier hook from running.
        try {
          if (sink) sink(engine.borrow(), Panic{});
        } catch (...) {
        }
        // Copied under the lock but called after it is released, so the earlier hook never runs
        // with the mutex held.
        util::PanicHook chained;
        {
          std::lock_guard lock(previous->mutex);
          chained = previous->hook;
        }
        if (chained) chained(thread, message);
      });
  setting.unlock();

  // A second set_terminate would return on_terminate itself as the previous handler, which would
  // then call itself without end.
  static std::once_flag terminate_once;
  std::call_once(terminate_once,
                 [] { previous_terminate.store(std::set_terminate(on_terminate)); });
}

}  // namespace quill::metrics
