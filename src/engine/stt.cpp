/*
 * Decides which engine is wanted and keeps one loaded engine for its callers. Selection combines
 * flag, language and hardware class through choose_engine and publishes the result, but loads
 * nothing. A caller passes an engine to engine(), which asks the shared EngineCache for a handle.
 * The cache mutex guards the entry and spans a load, while each SharedEngine has its own mutex for
 * transcribing, so a running transcription does not hold up a get. A handle keeps its engine alive
 * after the cache has moved on to another.
 */
#include "engine/stt.h"

#include <spdlog/spdlog.h>

#include "engine/loader.h"
#include "util/files.h"
#include "util/locale.h"
#include "util/log.h"
#include "util/perf_line.h"

namespace quill::engine::stt {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("stt");
  return l;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto r = util::read_file(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
LoadFailedHook& hook_slot() {
  static LoadFailedHook hook;
  return hook;
}

void load_failed(const std::filesystem::path& models_dir, Engine engine,
                 const TranscribeError& error) {
  // The hook is copied under the lock and called after it, so a hook may itself call
  // set_load_failed_hook without deadlock.
  LoadFailedHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(models_dir, engine, error);
}

}  // namespace

std::string language_of_locale(std::optional<std::string_view> locale) {
  if (!locale) return "en";
  return util::two_letter_language(util::locale_tag(*locale));
}

std::optional<std::string> system_locale() { return util::system_locale_name(); }

// Uses the std::error_code forms so that a file system error does not throw; a status that cannot
// be read counts as no file.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(path, ec);
}

Engine choose_engine(const std::optional<std::string>& flag, std::string_view language,
                     select::HardwareClass hardware_class) {
  return select::select_engine({flag, std::string(language), hardware_class});
}

// ---------------------------------------------------------------------------------------------

Selection::Selection(const std::filesystem::path& local_data_dir,
                     select::HardwareClass hardware_class, std::string system_language)
    : flag_path_(local_data_dir / "stt-flag"),
      language_path_(local_data_dir / "voice-language"),
      system_language_(std::move(system_language)),
      class_(hardware_class) {
  auto flag = read_text(flag_path_);
  auto stored = read_text(language_path_);
  // A missing file, or text that is neither "auto" nor one of Whisper's codes, gives "en".
  if (stored && *stored == "auto")
    language_ = system_language_;
  else if (stored && is_whisper_language(*stored))
    language_ = *stored;
  else
    language_ = "en";
  auto [sender, receiver] = util::make_watch(choose_engine(flag, language_, class_));
  engine_ = std::move(sender);
  follower_ = std::move(receiver);
}

std::shared_ptr<Selection> Selection::at_start_up(const std::filesystem::path& local_data_dir) {
  return std::make_shared<Selection>(local_data_dir, select::hardware_class(),
                                     language_of_locale(system_locale()));
}

std::string Selection::snapshot() const {
  std::lock_guard lock(mutex_);
  return language_;
}

std::string Selection::notes_language() const {
  auto stored = read_text(language_path_);
  if (stored && is_whisper_language(*stored)) return *stored;
  return "en";
}

void Selection::publish_if(Engine chosen, bool force) {
  if (force || chosen != engine_.borrow()) engine_.send(chosen);
}

Engine Selection::set_flag(const std::optional<std::string>& flag) {
  // Has to be asked before the write, which creates the file.
  const bool existed = file_exists(flag_path_);
  // A failed write is only logged; the choice below uses the flag passed in, not the file.
  if (auto w = util::write_atomic(flag_path_, flag.value_or("")); !w)
    log()->warn("stt: could not save flag: {}", w.error());
  Engine chosen;
  {
    std::lock_guard lock(mutex_);
    chosen = choose_engine(flag, language_, class_);
  }
  publish_if(chosen, !existed);
  return chosen;
}

std::expected<Engine, std::string> Selection::set_language(const std::string& language) {
  if (language != "auto" && !is_whisper_language(language))
    return std::unexpected("unsupported language " + language);
  if (auto w = util::write_atomic(language_path_, language); !w)
    log()->warn("stt: could not save language: {}", w.error());
  // Read before the lock is taken, so snapshot() does not wait for the disk.
  auto flag = read_text(flag_path_);
  Engine chosen;
  {
    std::lock_guard lock(mutex_);
    // The file is given "auto" while language_ holds the resolved code, so a later start resolves
    // it afresh from its own system language.
    language_ = language == "auto" ? system_language_ : language;
    chosen = choose_engine(flag, language_, class_);
  }
  publish_if(chosen, false);
  return chosen;
}

// ---------------------------------------------------------------------------------------------

LoadFailedHook set_load_failed_hook(LoadFailedHook hook) {
  std::lock_guard lock(hook_mutex());
  return std::exchange(hook_slot(), std::move(hook));
}

TranscribeResult<std::vector<Segment>> Shared::transcribe(std::span<const float> samples,
                                                          const TranscribeOptions& options) {
  const auto asked = clock_->now();
  // Held until the transcription returns, so handles on the same engine take turns; the time
  // logged next is the wait for this lock.
  std::lock_guard lock(engine_->mutex);
  perf::emit(wait_label_, {{"wait_ms", clock_->now() - asked}});
  return engine_->engine->transcribe(samples, options);
}

EngineCache::EngineCache(Loader loader, util::Clock& clock)
    : loader_(loader ? std::move(loader) : Loader(load_engine)), clock_(&clock) {}

std::optional<Engine> EngineCache::loaded() const {
  std::lock_guard lock(mutex_);
  if (!entry_) return std::nullopt;
  return entry_->id;
}

bool EngineCache::release_if_unused() {
  std::lock_guard lock(mutex_);
  // A count of 1 is the cache's own reference. get copies entry_->engine under this same mutex, so
  // it cannot hand out a new handle between the test and the reset.
  if (!entry_ || entry_->engine.use_count() > 1) return false;
  entry_.reset();
  return true;
}

TranscribeResult<BoxedEngine> EngineCache::get(Engine engine,
                                               const std::filesystem::path& models_dir,
                                               std::string_view wait_label) {
  const auto asked = clock_->now();
  std::unique_lock lock(mutex_);
  const auto wait = clock_->now() - asked;
  if (entry_ && entry_->id == engine) {
    perf::emit("engine_get", {{"wait_ms", wait}, {"loaded", false}});
    // The handle keeps wait_label as a view, so the text must outlive it.
    auto handle = std::make_unique<Shared>(entry_->languages, entry_->engine, wait_label,
                                           entry_->id, *clock_);
    return BoxedEngine(std::move(handle));
  }
  // The old engine lives on for as long as some handle still holds it.
  entry_.reset();
  const auto load_start = clock_->now();
  const auto dir = models_dir / engine_name(engine);
  auto loaded = loader_(engine, dir);
  const auto load_time = clock_->now() - load_start;
  // entry_ was emptied before the load, so after a failure nothing is cached and the next call
  // tries again.
  if (!loaded) {
    // Unlocked before the hook runs: a hook that called back into this cache would otherwise
    // deadlock on the mutex.
    lock.unlock();
    log()->warn("stt: the {} engine did not load from {}: {}", engine_name(engine),
                runners::model_path(engine, dir).string(), loaded.error().text());
    load_failed(models_dir, engine, loaded.error());
    return std::unexpected(loaded.error());
  }
  log()->info("stt: loaded the {} engine from {} in {} ms", engine_name(engine),
              runners::model_path(engine, dir).string(),
              std::chrono::duration_cast<std::chrono::milliseconds>(load_time).count());
  perf::emit("engine_get", {{"wait_ms", wait}, {"loaded", true}, {"load_ms", load_time}});
  auto shared = std::make_shared<SharedEngine>();
  // Must be read before the engine is moved out of loaded.
  auto languages = (*loaded)->languages();
  shared->engine = std::move(*loaded);
  entry_ = Entry{languages, shared, "engine_wait", engine};
  // The local pointer still counts as a second reference, so release_if_unused cannot unload the
  // engine before the handle exists.
  lock.unlock();
  return BoxedEngine(std::make_unique<Shared>(std::move(languages), std::move(shared), wait_label,
                                              engine, *clock_));
}

EngineCache& shared_cache() {
  // Built on the first call, and just once even with concurrent first callers; the empty default
  // loader makes it use load_engine.
  static EngineCache cache;
  return cache;
}

TranscribeResult<BoxedEngine> engine(Engine engine, const std::filesystem::path& models_dir,
                                     std::string_view wait_label) {
  return shared_cache().get(engine, models_dir, wait_label);
}

}  // namespace quill::engine::stt
