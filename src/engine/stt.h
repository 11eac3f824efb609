// The engine selection and the one shared loaded engine that meetings and dictation use.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/select.h"
#include "util/channel.h"
#include "util/clock.h"

namespace quill::engine::stt {

// The language of a locale identifier ("en-US", "de_DE.UTF-8"): the primary language of its
// BCP 47 tag (util::locale_tag), when that is two letters; otherwise (and for no locale) "en".
std::string language_of_locale(std::optional<std::string_view> locale);
// The system locale's name (util::system_locale_name: LC_ALL, LC_MESSAGES, LANG and LANGUAGE
// in glibc's order); "C.UTF-8" and "POSIX" count as English.
std::optional<std::string> system_locale();

bool file_exists(const std::filesystem::path& path);

Engine choose_engine(const std::optional<std::string>& flag, std::string_view language,
                     select::HardwareClass hardware_class);

// What decides the engine: the engine flag ("stt-flag"), the language ("voice-language"), the
// hardware class, and the chosen engine, published to whoever follows it.
class Selection {
 public:
  // Reads the two files in `local_data_dir` and chooses the first engine.
  Selection(const std::filesystem::path& local_data_dir, select::HardwareClass hardware_class,
            std::string system_language);
  // As the application builds it at start: this machine's hardware class and the language of
  // the system locale.
  static std::shared_ptr<Selection> at_start_up(const std::filesystem::path& local_data_dir);
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  const std::filesystem::path& flag_path() const { return flag_path_; }
  const std::filesystem::path& language_path() const { return language_path_; }
  const std::string& system_language() const { return system_language_; }
  select::HardwareClass hardware_class() const { return class_; }

  // A copy of the language in force.
  std::string snapshot() const;
  // The language for meeting notes: "voice-language" read again, when it holds exactly one of
  // Whisper's codes; otherwise "en" (also for "auto").
  std::string notes_language() const;

  // The chosen engine: its current value and followers of its changes.
  Engine current_engine() const { return engine_.borrow(); }
  util::WatchReceiver<Engine> follow_engine() const { return follower_; }

  // The engine side of the engine-flag command: writes the flag (an empty text for none),
  // chooses again and publishes the engine when it changed or when the file had not existed.
  // Returns the engine now chosen.
  Engine set_flag(const std::optional<std::string>& flag);
  // The engine side of the language command: "auto" or one of Whisper's codes, else
  // "unsupported language {}". Writes the file, sets the language (the system language for
  // "auto"), reads the flag again, chooses again and publishes the engine when it changed.
  std::expected<Engine, std::string> set_language(const std::string& language);

 private:
  void publish_if(Engine chosen, bool force);

  std::filesystem::path flag_path_;
  std::filesystem::path language_path_;
  std::string system_language_;
  select::HardwareClass class_;
  mutable std::mutex mutex_;
  std::string language_;
  util::WatchSender<Engine> engine_;
  util::WatchReceiver<Engine> follower_;
};

// Called after an engine failed to load, with the models folder, the engine and the loader's
// error; the voice-model setup wires its recheck of the model here. Returns the previous hook.
using LoadFailedHook = std::function<void(const std::filesystem::path& models_dir, Engine engine,
                                          const TranscribeError& error)>;
LoadFailedHook set_load_failed_hook(LoadFailedHook hook);

// A loaded engine behind its own mutex, shared by the cache and every handle.
struct SharedEngine {
  std::mutex mutex;
  BoxedEngine engine;
};

// The handle meetings and dictation hold: an SttEngine that runs one transcription at a time on
// the shared engine and logs how long it waited, under its caller's label.
class Shared : public SttEngine {
 public:
  Shared(std::vector<std::string_view> languages, std::shared_ptr<SharedEngine> engine,
         std::string_view wait_label, Engine id, util::Clock& clock)
      : languages_(std::move(languages)),
        engine_(std::move(engine)),
        wait_label_(wait_label),
        id_(id),
        clock_(&clock) {}

  Engine id() const override { return id_; }
  std::vector<std::string_view> languages() const override { return languages_; }
  TranscribeResult<std::vector<Segment>> transcribe(std::span<const float> samples,
                                                    const TranscribeOptions& options) override;

 private:
  std::vector<std::string_view> languages_;
  std::shared_ptr<SharedEngine> engine_;
  std::string_view wait_label_;
  Engine id_;
  util::Clock* clock_;
};

// The one loaded engine: loads on first need, reuses it while the same engine is asked for,
// replaces it when another is. The cache lock is held across a load, so a second caller waits
// for it (and its wait includes the load). Every load is logged with the engine and what it
// loaded; a failed one also with the loader's error, before the load-failed hook hears of it.
class EngineCache {
 public:
  using Loader =
      std::function<TranscribeResult<BoxedEngine>(Engine, const std::filesystem::path& dir)>;

  explicit EngineCache(Loader loader = {}, util::Clock& clock = util::system_clock());

  // `wait_label`: "engine_wait_notes", "engine_wait_dictation", ... (a static text).
  TranscribeResult<BoxedEngine> get(Engine engine, const std::filesystem::path& models_dir,
                                    std::string_view wait_label);

  // Whether an engine is loaded, and which.
  std::optional<Engine> loaded() const;

  // Unloads the engine when no handle holds it any more (only the cache does); true when it
  // did. An engine still held by a meeting or dictation handle stays.
  bool release_if_unused();

 private:
  struct Entry {
    std::vector<std::string_view> languages;
    std::shared_ptr<SharedEngine> engine;
    std::string_view wait_label;
    Engine id;
  };
  Loader loader_;
  util::Clock* clock_;
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

// The process-wide cache over load_engine.
EngineCache& shared_cache();
TranscribeResult<BoxedEngine> engine(Engine engine, const std::filesystem::path& models_dir,
                                     std::string_view wait_label);

}  // namespace quill::engine::stt
