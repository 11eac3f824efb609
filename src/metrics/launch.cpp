/*
 * Gathers what a start produced and hands it to the interface once the store openers have
 * finished. join_store_openers sets the order: it waits for the openers, appends the error event,
 * restricts the folders and publishes the held stores last. The two commands block on that
 * publication in a pool task, so a reader that wakes finds the event already in the list. Reading
 * drains LaunchMetrics, while HeldStores keeps its value.
 */
#include "metrics/launch.h"

#include "engine/stt.h"
#include "metrics/sink.h"
#include "shell/shell.h"
#include "util/files.h"

namespace quill::metrics {

void LaunchMetrics::append(MetricEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<MetricEvent> LaunchMetrics::take() {
  std::lock_guard lock(mutex_);
  // Swapping under the lock puts an event appended at the same moment in this batch or the next,
  // not in both.
  return std::exchange(events_, {});
}

void HeldStores::publish(std::vector<store::InMemory> stores) {
  {
    std::lock_guard lock(mutex_);
    // The test is whether the optional is set, so an empty vector counts as a publication too.
    if (stores_) return;
    stores_ = std::move(stores);
  }
  cv_.notify_all();
}

std::vector<store::InMemory> HeldStores::wait() const {
  std::unique_lock lock(mutex_);
  // The predicate covers a publication made before the wait began, as well as spurious wake-ups.
  cv_.wait(lock, [&] { return stores_.has_value(); });
  return *stores_;
}

std::optional<std::vector<store::InMemory>> HeldStores::get() const {
  std::lock_guard lock(mutex_);
  return stores_;
}

std::uint16_t store_bits(const std::vector<std::string>& names) {
  std::uint16_t bits = 0;
  for (const auto& n : names) {
    // Bits are combined with OR, so a repeated name changes nothing and an unknown one adds
    // nothing: notes and history give 4 | 1 = 5.
    if (n == "history") bits |= 1;
    if (n == "knowledge") bits |= 2;
    if (n == "notes") bits |= 4;
  }
  return bits;
}

void join_store_openers(JoinInputs in) {
  // Holds no lock while it waits.
  const auto held = store::join_openers(in.openers);
  if (!held.empty()) {
    const Metric metric =
        AppError{ErrorKind::store_in_memory, store_bits(store::names_of(held)), std::nullopt};
    if (in.app) {
      auto selection = in.app->state<engine::stt::Selection>();
      const Engine engine = selection ? selection->current_engine() : Engine::Parakeet;
      const HardwareClass cls =
          selection ? selection->hardware_class() : engine::select::hardware_class();
      if (auto launch = in.app->state<LaunchMetrics>())
        launch->append(metric.to_props(engine, cls));
    }
    record(metric);
  }
  if (in.make_private) {
    in.make_private(in.app_data);
    if (!util::same_folder(in.app_data, in.local_data)) in.make_private(in.local_data);
  }
  // Runs even when no store was held; without it the commands would stay blocked in wait().
  if (in.held) in.held->publish(held);
}

namespace {

// Runs `answer` on the blocking pool and replies with its value; a failure of the pool itself
// answers with its text.
template <class F>
void answer_on_pool(util::Runtime& runtime, shell::Reply reply, F answer) {
  // The task gets its own copy of the reply, which leaves this one usable when the pool refuses
  // the task.
  auto started = runtime.spawn_blocking([reply, answer = std::move(answer)]() mutable {
    try {
      reply.ok(answer());
    } catch (const std::exception& e) {
      reply.error(e.what());
    }
  });
  if (!started) reply.error("the runtime is shut down");
}

}  // namespace

void take_launch_metrics(std::shared_ptr<LaunchMetrics> held, std::shared_ptr<HeldStores> stores,
                         shell::Reply reply, util::Runtime& runtime) {
  if (!held || !stores) {
    reply.error("state not managed");
    return;
  }
  answer_on_pool(runtime, std::move(reply), [held, stores] {
    // Once the names are out, the store-in-memory event is in the list.
    (void)stores->wait();
    util::Json out = util::Json::array();
    for (const auto& event : held->take()) out.push_back(event.to_json());
    return out;
  });
}

void stores_in_memory(std::shared_ptr<HeldStores> held, shell::Reply reply,
                      util::Runtime& runtime) {
  if (!held) {
    reply.error("state not managed");
    return;
  }
  answer_on_pool(runtime, std::move(reply), [held] {
    util::Json out = util::Json::array();
    for (const auto& s : held->wait())
      out.push_back(util::Json{{"name", s.name}, {"file", s.file.string()}, {"newer", s.newer}});
    return out;
  });
}

}  // namespace quill::metrics
