// The voice-model setup task: follows the chosen engine, makes its model files and the
// voice-activity model present and verified, retries with growing pauses, and publishes the
// voice status, the ready engine and the engine-readiness message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/voice_model/download.h"
#include "engine/voice_model/state.h"
#include "engine/voice_model/sync.h"
#include "engine/voice_model/verified.h"
#include "util/channel.h"
#include "util/clock.h"

namespace quill::engine::voice_model {

struct VoiceSetupConfig {
  std::string base;    // downloads base address
  std::string dir;     // the models folder
  std::string pubkey;  // the manifest public key text
  std::string model;   // the engine's model id; empty in the setup step's copy
};

// What the task needs of the engine selection: the chosen engine's model id (its name) and its
// changes. follow_engine() adapts the selection's latest-value watch.
class EngineFollower {
 public:
  virtual ~EngineFollower() = default;
  // The current engine's model id, marked as seen.
  virtual std::string borrow_and_update() = 0;
  virtual util::WaitStatus changed_until(util::Clock::TimePoint deadline, util::Clock& clock) = 0;
  // A follower of the same watch that keeps its own notion of what was seen.
  virtual std::unique_ptr<EngineFollower> clone() const = 0;
};

template <class T, class ModelId>
class WatchEngineFollower : public EngineFollower {
 public:
  WatchEngineFollower(util::WatchReceiver<T> rx, ModelId model_id)
      : rx_(std::move(rx)), model_id_(std::move(model_id)) {}
  std::string borrow_and_update() override {
    return std::string(model_id_(rx_.borrow_and_update()));
  }
  util::WaitStatus changed_until(util::Clock::TimePoint deadline, util::Clock& clock) override {
    return rx_.changed_until(deadline, clock);
  }
  std::unique_ptr<EngineFollower> clone() const override {
    return std::make_unique<WatchEngineFollower>(rx_, model_id_);
  }

 private:
  util::WatchReceiver<T> rx_;
  ModelId model_id_;
};

// `model_id` maps the watch's value to the engine's model id ("parakeet", "whisper-turbo",
// "whisper-small").
template <class T, class ModelId>
std::unique_ptr<EngineFollower> follow_engine(util::WatchReceiver<T> rx, ModelId model_id) {
  return std::make_unique<WatchEngineFollower<T, ModelId>>(std::move(rx), std::move(model_id));
}

// Where the task's results go besides the status watch.
struct SetupHooks {
  // The ready engine's model id, or none; called at the moments the engine-readiness message is
  // due. The owner writes the ready-engine watch (only while it has followers) and sends the
  // message on the dictation channel (ignoring a closed channel).
  std::function<void(const std::optional<std::string>& model_id)> ready_engine;
  // The "app_error" metric.
  std::function<void(std::string_view kind, std::uint32_t attempt)> app_error;
  PerfSink perf;
  // Time since the process's launch clock started, for "launch_voice_ready".
  std::function<std::chrono::nanoseconds()> since_launch;
  // Loads the engine of a model id as its users do (the product: through the shared engine
  // cache, which keeps it loaded); nothing when it loads, else why not. After a failed load the
  // setup says "ready" only once this passes. None: the load is not checked.
  std::function<std::optional<LoadProblem>(const std::string& model_id)> check_load;
};

// Writes a latest-value watch only while someone follows it, as the ready-engine watch wants.
template <class T>
void write_if_followed(util::WatchSender<T>& watch, T value) {
  if (watch.receiver_count() > 0) watch.send(std::move(value));
}

struct RunInputs {
  VoiceSetupConfig config;
  std::chrono::nanoseconds base_delay = std::chrono::seconds(5);
  // Shared with the retry command; a wake-up given while nobody waits is kept.
  std::shared_ptr<util::Notify> wake;
  std::unique_ptr<EngineFollower> engine;
  util::WatchSender<VoiceState> status;
  bool stt_flag_present = false;
  SetupHooks hooks;
  util::Clock* clock = &util::system_clock();
  Reverify* reverify = &REVERIFY;
};

// Runs until the engine watch closes; meant for a thread of its own. Every way out leaves a
// state the interface can show. Without a public key nothing can be trusted, so nothing is set
// up: the state becomes unavailable and the task ends at once.
//
// A model that matched its digests but failed to load (`reverify`) is set up again: fetched anew
// once per run, verified, and loaded (`check_load`). One that still does not load leaves the
// state failed ("The voice model couldn't be loaded") until the user asks for a retry, which
// runs the online check and loads it again; nothing is fetched or loaded by itself meanwhile.
void run(RunInputs inputs);

// The "voice_ready" and "launch_voice_ready" performance lines.
void voice_ready(bool trusted, util::Clock::TimePoint start, const SetupHooks& hooks,
                 util::Clock& clock);

// The bytes the setup of `model_id` still has to fetch before it can say ready: of the engine's
// model, the voice-activity model and the optional models, as the kept manifest lists them, less
// what is on disk (finished files or their partial downloads); none without a kept manifest that
// verifies.
std::optional<std::uint64_t> bytes_to_fetch(const std::filesystem::path& dir,
                                            std::string_view pubkey, std::string_view model_id);

// What a refusal says about a download under way: bytes_to_fetch and the pace of this process's
// downloads (`meter`).
FetchProgress fetch_progress(const std::filesystem::path& dir, std::string_view pubkey,
                             std::string_view model_id,
                             const DownloadMeter& meter = download_meter());

// The share of the engine's and the voice-activity model's bytes on disk (finished files or
// their partial downloads), 0 to 100; nothing when the kept manifest does not verify or lacks
// one of the two models.
std::optional<int> voice_progress(const std::filesystem::path& dir, std::string_view pubkey,
                                  std::string_view model_id);

}  // namespace quill::engine::voice_model
