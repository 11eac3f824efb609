#include "engine/voice_model/setup.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/voice_model/download.h"
#include "engine/voice_model/manifest.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::engine::voice_model {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void voice_ready(bool trusted, util::Clock::TimePoint start, const SetupHooks& hooks,
                 util::Clock& clock) {
  if (!hooks.perf) return;
  hooks.perf("voice_ready", {{"trusted", std::uint64_t{trusted ? 1u : 0u}},
                             {"check_ms", std::chrono::nanoseconds(clock.now() - start)}});
  if (hooks.since_launch) hooks.perf("launch_voice_ready", {{"t_ms", hooks.since_launch()}});
}

namespace {

// The bytes on disk of a model file: the finished file, else its partial download.
std::uint64_t on_disk(const fs::path& path) {
  std::error_code ec;
  if (auto size = fs::file_size(path, ec); !ec) return size;
  if (auto part = fs::file_size(part_path(path), ec); !ec) return part;
  return 0;
}

}  // namespace

std::optional<std::uint64_t> bytes_to_fetch(const fs::path& dir, std::string_view pubkey,
                                            std::string_view model_id) {
  auto manifest = kept_manifest(dir, pubkey);
  if (!manifest) return std::nullopt;
  std::vector<std::string_view> ids = {model_id, VAD_MODEL};
  // The optional models come before "ready" too, where the manifest has them.
  for (std::string_view id : OPTIONAL_MODELS) ids.push_back(id);
  std::uint64_t left = 0;
  for (std::string_view id : ids) {
    auto it = manifest->models.find(std::string(id));
    if (it == manifest->models.end()) {
      if (id == model_id || id == VAD_MODEL) return std::nullopt;
      continue;
    }
    for (const auto& file : it->second.files) {
      const std::uint64_t have = on_disk(dir / std::string(id) / file.path);
      left += file.size - std::min(have, file.size);
    }
  }
  return left;
}

FetchProgress fetch_progress(const fs::path& dir, std::string_view pubkey,
                             std::string_view model_id, const DownloadMeter& meter) {
  return {bytes_to_fetch(dir, pubkey, model_id), meter.rate()};
}

std::optional<int> voice_progress(const fs::path& dir, std::string_view pubkey,
                                  std::string_view model_id) {
  // The manifest decides which files are read and summed: only a signed one is acted on.
  auto manifest = kept_manifest(dir, pubkey);
  if (!manifest) return std::nullopt;
  std::uint64_t total = 0;
  std::uint64_t present = 0;
  for (std::string_view id : {model_id, VAD_MODEL}) {
    auto it = manifest->models.find(std::string(id));
    if (it == manifest->models.end()) return std::nullopt;
    for (const auto& file : it->second.files) {
      const fs::path path = dir / std::string(id) / file.path;
      std::error_code ec;
      std::uint64_t on_disk = 0;
      if (auto size = fs::file_size(path, ec); !ec) {
        on_disk = size;
      } else if (auto part = fs::file_size(part_path(path), ec); !ec) {
        on_disk = part;
      }
      total += file.size;
      present += std::min(on_disk, file.size);
    }
  }
  total = std::max<std::uint64_t>(total, 1);
  return static_cast<int>(static_cast<unsigned __int128>(present) * 100 / total);
}

namespace {

std::shared_ptr<spdlog::logger> log() { return util::logger("voice_model"); }

// Everything the task's threads wait on, behind one lock so that each wait can watch several
// sources at once.
struct Shared {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool engine_changed = false;
  bool engine_closed = false;
  bool reverify = false;
  bool wake = false;
  bool setup_done = false;
  bool setup_fatal = false;
  bool ending = false;

  void set(bool Shared::*flag) {
    {
      std::lock_guard lock(mutex);
      this->*flag = true;
    }
    cv.notify_all();
  }
};

class Task {
 public:
  explicit Task(RunInputs in)
      : in_(std::move(in)), clock_(*in_.clock), rng_(std::random_device{}()) {
    ending_flag_ = std::make_shared<std::atomic<bool>>(false);
  }

  void run() {
    start_relays();
    // What a start refused meanwhile is told: seconds while the chosen engine's files are on disk.
    if (in_.status.borrow().status == VoiceStatus::Preparing)
      if (auto engine = in_.engine->clone())
        if (auto waiting = preparing(engine->borrow_and_update()); waiting != in_.status.borrow())
          in_.status.send(std::move(waiting));
    if (!in_.stt_flag_present) {
      std::unique_lock lock(shared_.mutex);
      clock_.wait_for(lock, shared_.cv, 15s,
                      [&] { return shared_.engine_changed || shared_.engine_closed; });
    }
    main_loop();
    finish();
  }

  void fail_and_finish(const std::string& why) {
    log()->error("voice: setup task stopped: {}", why);
    in_.status.send(stopped_failure(failure_reason(why)));
    finish();
  }

 private:
  // Waits for one of two conditions; when both hold, picks one at random so neither starves.
  // Returns true for the first.
  template <class A, class B>
  bool wait_either(A first, B second) {
    std::unique_lock lock(shared_.mutex);
    shared_.cv.wait(lock, [&] { return first() || second(); });
    bool a = first();
    bool b = second();
    if (a && b) return std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
    return a;
  }

  void main_loop() {
    std::optional<std::string> last;
    while (true) {
      {
        std::lock_guard lock(shared_.mutex);
        shared_.engine_changed = false;
      }
      const std::string current = in_.engine->borrow_and_update();
      if (!last || *last != current) {
        if (auto next = preparing(current); next != in_.status.borrow()) in_.status.send(next);
        if (last) {
          announce(std::nullopt);
          last.reset();
        }
        VoiceSetupConfig config = in_.config;
        config.model = current;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        {
          std::lock_guard lock(shared_.mutex);
          shared_.wake = true;
          shared_.setup_done = false;
        }
        auto thread = util::spawn_thread("voice-setup", 0,
                                         [this, config, stop] { engine_setup(config, stop); });
        if (!thread) {
          log()->error("voice: could not start the engine setup: {}", thread.error());
          in_.status.send(stopped_failure(failure_reason(thread.error())));
          return;
        }
        bool engine_side =
            wait_either([&] { return shared_.engine_changed || shared_.engine_closed; },
                        [&] { return shared_.setup_done || shared_.setup_fatal; });
        if (engine_side) {
          // Dropped where it stands: a download stops and its partial file stays. Set under the
          // lock its waits hold: set between a wait's check and its sleep, the wake-up was lost
          // and the join below waited for good.
          {
            std::lock_guard lock(shared_.mutex);
            stop->store(true);
          }
          shared_.cv.notify_all();
          thread->join();
          if (closed()) return;
          continue;
        }
        thread->join();
        if (fatal()) return;
        announce(current);
        last = current;
      }
      bool engine_side =
          wait_either([&] { return shared_.engine_changed || shared_.engine_closed; },
                      [&] { return shared_.reverify; });
      if (engine_side) {
        if (closed()) return;
        continue;
      }
      {
        std::lock_guard lock(shared_.mutex);
        shared_.reverify = false;
      }
      // A loaded model failed to load: its setup runs again and ends in a load check. Nothing to
      // take means the setup's own load check took its failure; a report about another engine
      // (one chosen before) changes nothing here.
      auto problem = in_.reverify->take();
      if (!problem) continue;
      if (problem->model_id != current) {
        log()->debug("voice: a load of {} failed, but {} is chosen", problem->model_id, current);
        continue;
      }
      suspect(*problem);
      announce(std::nullopt);
      last.reset();
    }
  }

  void suspect(const LoadProblem& problem) {
    log()->warn("voice: the {} model did not load; checking it again: {}", problem.model_id,
                problem.error);
    suspects_[problem.model_id] = problem;
  }

  std::int64_t now_ms() const { return util::now_ms_since_epoch(clock_); }

  // Preparing `model`: its files have to be fetched unless the cache vouches for them, or the
  // kept manifest's files are all on disk at their sizes (then they are only checked).
  VoiceState preparing(const std::string& model) const {
    VoiceState state;
    state.fetching = trusted_offline(in_.config.dir, in_.config.pubkey, model, clock_) ==
                         OfflineTrust::Untrusted &&
                     bytes_to_fetch(in_.config.dir, in_.config.pubkey, model).value_or(1) > 0;
    return state;
  }

  // Preparing, with files to fetch: a setup that goes to the downloads host (after a retry too).
  static VoiceState fetching() {
    VoiceState state;
    state.fetching = true;
    return state;
  }

  bool closed() {
    std::lock_guard lock(shared_.mutex);
    return shared_.engine_closed;
  }
  bool fatal() {
    std::lock_guard lock(shared_.mutex);
    return shared_.setup_fatal;
  }

  void announce(const std::optional<std::string>& model) {
    if (in_.hooks.ready_engine) in_.hooks.ready_engine(model);
  }

  // Status writes of a setup that was dropped are discarded.
  void set_status(VoiceState state, const std::shared_ptr<std::atomic<bool>>& stop) {
    std::lock_guard lock(shared_.mutex);
    if (stop->load()) return;
    in_.status.send(std::move(state));
  }

  void engine_setup(const VoiceSetupConfig& config, std::shared_ptr<std::atomic<bool>> stop) {
    auto made = HttpClient::make();
    if (!made) {
      log()->error("voice: could not make the HTTP client: {}", made.error());
      std::lock_guard lock(shared_.mutex);
      in_.status.send(stopped_failure(failure_reason(made.error())));
      shared_.setup_fatal = true;
      shared_.cv.notify_all();
      return;
    }
    const HttpClient client = made->with_stop(stop);
    const HttpClient recheck_client = made->with_stop(ending_flag_);
    const fs::path dir = config.dir;
    PassEnv env{&clock_, in_.hooks.perf};
    {
      std::unique_lock lock(shared_.mutex);
      shared_.cv.wait(lock, [&] { return shared_.wake || stop->load(); });
      if (stop->load()) return;
      shared_.wake = false;
    }
    std::uint32_t attempt = 0;
    // Set when the user asked for a retry after the setup had failed: the next failure is shown
    // at once, with its reason, rather than after three more attempts.
    bool retried = false;
    // The reason of the failure shown when the user asked for that retry: the same reason again
    // is said as such ("Still can't reach the downloads host").
    std::string before_retry;
    // After a model failed its load check: a retry asks the host for a newer manifest first.
    bool retried_load = false;
    const auto start = clock_.now();
    auto finished = [&] {
      std::lock_guard lock(shared_.mutex);
      shared_.setup_done = true;
      shared_.cv.notify_all();
    };
    auto ready = [&](bool trusted) {
      set_status(VoiceState{VoiceStatus::Ready, {}}, stop);
      voice_ready(trusted, start, in_.hooks, clock_);
    };
    // The files of the model and the voice-activity model against the kept manifest, hashing
    // what the cache does not vouch for and downloading what is missing or wrong.
    auto kept_files = [&] {
      auto manifest = kept_manifest(dir, config.pubkey);
      if (!manifest) return false;
      Verified cache = Verified::load(dir);
      std::uint64_t hashed = 0;
      bool ok = true;
      for (std::string_view id : {std::string_view(config.model), VAD_MODEL}) {
        if (!ensure_model(client, config.base, dir, id, *manifest, cache, hashed)) {
          ok = false;
          break;
        }
      }
      cache.save(dir);
      return ok && !stop->load();
    };
    // A model that matched its digests but did not load is fetched anew, once per run (nothing
    // to fetch when what runs it is at fault).
    auto fetch_anew = [&](const LoadProblem& problem) {
      if (!problem.model_at_fault || refetched_.contains(config.model)) return;
      auto manifest = kept_manifest(dir, config.pubkey);
      if (!manifest) return;
      Verified cache = Verified::load(dir);
      std::uint64_t hashed = 0;
      auto done = ensure_model(client, config.base, dir, config.model, *manifest, cache, hashed,
                               /*anew=*/true);
      cache.save(dir);
      if (done) {
        refetched_.insert(config.model);
        log()->info("voice: fetched the {} model anew", config.model);
      } else if (!stop->load()) {
        log()->warn("voice: could not fetch the {} model anew: {}", config.model, done.error());
      }
    };
    while (!stop->load()) {
      const auto suspected = suspects_.find(config.model);
      const bool suspect = suspected != suspects_.end();
      std::expected<void, std::string> synced;
      if (!suspect) {
        auto trust = trusted_offline(dir, config.pubkey, config.model, clock_);
        if (trust != OfflineTrust::Untrusted) {
          ready(true);
          if (trust == OfflineTrust::TrustedRefreshDue) start_recheck(recheck_client, config);
          finished();
          return;
        }
        if (kept_files()) {
          ready(false);
          start_recheck(recheck_client, config);
          finished();
          return;
        }
        if (stop->load()) return;
        synced = ensure_model_counting(client, config.base, dir, config.pubkey, config.model, env);
        if (stop->load()) return;
        if (synced) {
          ready(false);
          finished();
          return;
        }
      } else {
        fetch_anew(suspected->second);
        if (stop->load()) return;
        // After a failed load check the user's retry looks for a newer manifest first; either
        // way the files are verified before the load.
        bool files = false;
        if (retried_load) {
          synced =
              ensure_model_counting(client, config.base, dir, config.pubkey, config.model, env);
          files = synced.has_value() || kept_files();
        } else {
          files = kept_files();
          if (!files && !stop->load()) {
            synced =
                ensure_model_counting(client, config.base, dir, config.pubkey, config.model, env);
            files = synced.has_value();
          }
        }
        if (stop->load()) return;
        if (files) {
          auto problem = in_.hooks.check_load ? in_.hooks.check_load(config.model) : std::nullopt;
          // The check's own failure reached the reverification too; it is this one.
          (void)in_.reverify->take();
          if (stop->load()) return;
          if (!problem) {
            suspects_.erase(config.model);
            ready(false);
            finished();
            return;
          }
          suspected->second = *problem;
          log()->error("voice: the {} model does not load{}: {}", config.model,
                       refetched_.contains(config.model) ? " after it was fetched anew" : "",
                       problem->error);
          std::string reason(problem->model_at_fault ? MODEL_DOES_NOT_LOAD : ENGINE_CANNOT_RUN);
          const VoiceState shown = in_.status.borrow();
          if ((retried && reason == before_retry) ||
              (shown.status == VoiceStatus::Failed && shown.reason == still(reason)))
            reason = still(reason);
          set_status(VoiceState{VoiceStatus::Failed, reason, !problem->model_at_fault, now_ms()},
                     stop);
          retried = false;
          // Nothing more happens by itself: the same files would fail the same way.
          std::unique_lock lock(shared_.mutex);
          shared_.cv.wait(lock, [&] { return shared_.wake || stop->load(); });
          if (stop->load()) return;
          shared_.wake = false;
          log()->info("voice: setup retried after the {} model did not load", config.model);
          before_retry = problem->model_at_fault ? std::string(MODEL_DOES_NOT_LOAD)
                                                 : std::string(ENGINE_CANNOT_RUN);
          retried = retried_load = true;
          attempt = 0;
          in_.status.send(fetching());
          continue;
        }
      }
      ++attempt;
      log()->warn("voice setup attempt {} failed: {}", attempt, synced.error());
      std::string reason = failure_reason(synced.error());
      const VoiceState shown = in_.status.borrow();
      const bool failed_shown = shown.status == VoiceStatus::Failed;
      // The third failure, the first after a retry, and every one while a failure is shown (a
      // new reason, or the same one tried again later) are shown, with the time they were tried.
      if (attempt == 3 || retried || failed_shown) {
        if ((retried && reason == before_retry) || (failed_shown && shown.reason == still(reason)))
          reason = still(reason);
        set_status(VoiceState{VoiceStatus::Failed, std::move(reason), false, now_ms()}, stop);
      }
      if (attempt == 3 && in_.hooks.app_error) in_.hooks.app_error("voice_setup", 3);
      retried = false;
      const auto pause =
          in_.base_delay * (std::int64_t{1} << (std::min<std::uint32_t>(attempt, 6) - 1));
      std::unique_lock lock(shared_.mutex);
      clock_.wait_for(lock, shared_.cv, pause, [&] { return shared_.wake || stop->load(); });
      if (stop->load()) return;
      if (shared_.wake) {
        shared_.wake = false;
        log()->info("voice: setup retried after {} failed attempt{}", attempt,
                    attempt == 1 ? "" : "s");
        // A retry the user could press (the failure is shown, whichever attempt showed it)
        // starts over where the page can see it: the page says "Setting up voice" and so does
        // the state.
        if (const VoiceState now_shown = in_.status.borrow();
            attempt >= 3 || now_shown.status == VoiceStatus::Failed) {
          before_retry = failure_reason(synced.error());
          attempt = 0;
          retried = true;
          in_.status.send(fetching());
        }
      }
    }
  }

  void start_recheck(const HttpClient& client, const VoiceSetupConfig& config) {
    auto thread = util::spawn_thread("voice-recheck", 0, [this, client, config] {
      {
        std::unique_lock lock(shared_.mutex);
        if (clock_.wait_for(lock, shared_.cv, 60s, [&] { return shared_.ending; })) return;
      }
      PassEnv env{&clock_, in_.hooks.perf};
      auto r =
          ensure_model_counting(client, config.base, config.dir, config.pubkey, config.model, env);
      if (!r) log()->debug("voice: manifest recheck: {}", r.error());
    });
    if (!thread) {
      log()->debug("voice: manifest recheck: {}", thread.error());
      return;
    }
    std::lock_guard lock(rechecks_mutex_);
    rechecks_.push_back(std::move(*thread));
  }

  void start_relays() {
    auto engine = in_.engine->clone();
    auto relay = [this](auto body) {
      auto t = util::spawn_thread("voice-relay", 256 * 1024, std::move(body));
      if (t) relays_.push_back(std::move(*t));
    };
    // The relays poll their source with a short real-time limit only to notice the task's end.
    relay([this, engine = std::shared_ptr<EngineFollower>(std::move(engine))] {
      while (!ending_flag_->load()) {
        auto st = engine->changed_until(util::system_clock().now() + 100ms, util::system_clock());
        if (st == util::WaitStatus::ready) shared_.set(&Shared::engine_changed);
        if (st == util::WaitStatus::closed) {
          shared_.set(&Shared::engine_closed);
          return;
        }
      }
    });
    if (in_.wake) {
      relay([this, wake = in_.wake] {
        while (!ending_flag_->load())
          if (wake->notified_for(100ms, util::system_clock())) shared_.set(&Shared::wake);
      });
    }
    relay([this, reverify = in_.reverify] {
      while (!ending_flag_->load())
        if (reverify->notification().notified_for(100ms, util::system_clock()))
          shared_.set(&Shared::reverify);
    });
  }

  void finish() {
    ending_flag_->store(true);
    shared_.set(&Shared::ending);
    for (auto& t : relays_) t.join();
    relays_.clear();
    std::vector<util::Thread> rechecks;
    {
      std::lock_guard lock(rechecks_mutex_);
      rechecks.swap(rechecks_);
    }
    for (auto& t : rechecks) t.join();
    log()->info("voice: setup task ended");
  }

  RunInputs in_;
  util::Clock& clock_;
  Shared shared_;
  std::minstd_rand rng_;
  std::shared_ptr<std::atomic<bool>> ending_flag_;
  std::vector<util::Thread> relays_;
  std::mutex rechecks_mutex_;
  std::vector<util::Thread> rechecks_;
  // Models that failed to load in this run, with their last failure: their setup ends in a load
  // check. Read and written by the main loop and by the setup thread it waits for, never both
  // at once.
  std::map<std::string, LoadProblem> suspects_;
  // Models fetched anew after a failed load in this run (once each).
  std::set<std::string> refetched_;
};

}  // namespace

void run(RunInputs inputs) {
  if (inputs.config.pubkey.empty()) {
    log()->warn("voice: this build has no signing key for voice models; they are not set up");
    inputs.status.send(VoiceState{VoiceStatus::Unavailable, std::string(NO_SIGNING_KEY)});
    return;
  }
  if (!inputs.engine) {
    log()->error("voice: setup task started without an engine selection");
    inputs.status.send(stopped_failure("The setup started without an engine"));
    return;
  }
  Task task(std::move(inputs));
  try {
    task.run();
  } catch (...) {
    task.fail_and_finish(util::current_exception_text());
  }
}

}  // namespace quill::engine::voice_model
