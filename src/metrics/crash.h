// The "running" marker, which tells the next start that this run did not end cleanly, and the
// process-wide panic hook, which records a "panic" metric for a failure on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/launch.h"
#include "metrics/sink.h"
#include "util/channel.h"

namespace quill::metrics {

// In the app data folder; holds the engine name of the run that wrote it, without a line end.
inline constexpr std::string_view RUNNING_MARKER = "running";

// The engine of a previous run that did not exit cleanly: the marker's whole content is exactly
// an engine name. Absent, unreadable or anything else (an older format, a line end): none.
std::optional<Engine> read_running_marker(const std::filesystem::path& app_data);
std::expected<void, std::string> write_running_marker(const std::filesystem::path& app_data,
                                                      Engine engine);
// Removes the marker on a clean exit (and before a restart or an update); failures are ignored.
void clean_exit(const std::filesystem::path& app_data);

// The marker part of the setup step: reads the previous run's marker, writes this run's (a
// failure is a warning, "metrics: could not write the running marker: {}") and gives the launch
// metrics, holding the "crash" event with the crashed run's engine when there was one. The crash
// metric goes only there, never through the sink.
std::shared_ptr<LaunchMetrics> start_running_marker(const std::filesystem::path& app_data,
                                                    Engine current, HardwareClass hardware_class);

// Chains a hook onto util's panic hook that records "panic" through `sink` with the engine in
// use, then calls the hook installed before it. Also installs, once per process, a terminate
// handler that reports an uncaught failure the same way before the previous handler ends the
// process. Nothing here runs from a signal handler.
void install_panic_hook(Sink sink, util::WatchReceiver<Engine> engine);

}  // namespace quill::metrics
