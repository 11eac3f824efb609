// What the interface learns about a start once it has loaded: the metric events of the start
// (a crash of the previous run, stores that couldn't be opened) and the names of the stores
// that stayed in memory for this run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/metric.h"
#include "store/startup.h"
#include "util/runtime.h"

namespace quill::shell {
class App;
class Reply;
}  // namespace quill::shell

namespace quill::metrics {

// The metric events of the start, kept until the interface takes them.
class LaunchMetrics {
 public:
  void append(MetricEvent event);
  // Every event so far, in the order added; the list is left empty.
  std::vector<MetricEvent> take();

 private:
  std::mutex mutex_;
  std::vector<MetricEvent> events_;
};

// The stores left in memory: unset until the joiner publishes them, then fixed.
class HeldStores {
 public:
  // The first publication stays; later ones are ignored.
  void publish(std::vector<store::InMemory> stores);
  // Blocks until published.
  std::vector<store::InMemory> wait() const;
  std::optional<std::vector<store::InMemory>> get() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<std::vector<store::InMemory>> stores_;
};

// The bit of each store in the status of a "store_in_memory" error: history 1, knowledge 2,
// notes 4.
std::uint16_t store_bits(const std::vector<std::string>& names);

struct JoinInputs {
  // In the order they were started: history, knowledge, notes.
  std::vector<store::Opener> openers;
  std::filesystem::path app_data;
  std::filesystem::path local_data;
  std::shared_ptr<HeldStores> held;
  // Reaches the launch metrics and the engine selection in the state registry.
  shell::App* app = nullptr;
  // Restricts a folder to the user (the application's logged form).
  std::function<void(const std::filesystem::path&)> make_private;
};

// The store-opener joiner's thread body: waits for every opener, records a "store_in_memory"
// error (into the launch metrics and through `record`) when a store stayed in memory, makes both
// data folders private (once when they are one folder) and then publishes the names.
void join_store_openers(JoinInputs in);

// The command bodies. Each waits on the blocking pool until the stores are published, then
// answers `reply`: the start's events as {"name", "props"} objects (taken, so a second call gets
// an empty array), or the stores left in memory as {"name", "file", "newer"} objects (the same
// every time; "newer" when the file was made by a newer version).
void take_launch_metrics(std::shared_ptr<LaunchMetrics> held, std::shared_ptr<HeldStores> stores,
                         shell::Reply reply, util::Runtime& runtime = util::runtime());
void stores_in_memory(std::shared_ptr<HeldStores> held, shell::Reply reply,
                      util::Runtime& runtime = util::runtime());

}  // namespace quill::metrics
