/*
 * Tests how the speech-to-text engine and language are chosen, and how a loaded engine is cached
 * and shared. The selection tests combine a locale, a hardware class and two small files in a
 * temporary folder, then watch the chosen engine through a follower. The cache tests mostly pass
 * EngineCache a loader of their own that counts loads or returns a counting engine, and read waits
 * and loads back from captured log lines. Where real transcription matters, a generated Parakeet
 * model is first copied into the folder layout the loader expects. Environment variables and the
 * load-failure hook belong to the whole process, so guards put them back.
 */
#include "engine/stt.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loader.h"
#include "engine/testing/generated_models.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::engine::stt {
namespace {

namespace fs = std::filesystem;
using select::HardwareClass;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------------
// Languages and the selection

TEST(SystemLanguage, FromLocaleIdentifiers) {
  struct Case {
    std::optional<std::string_view> locale;
    const char* want;
  };
  // The result is the part before the region, encoding or modifier, in lower case: "FR_fr" gives
  // "fr" and "sr_RS@latin" gives "sr". "yue", "C", "POSIX", an empty locale and no locale at all
  // give "en".
  for (const auto& c :
       {Case{"en-US", "en"}, Case{"de_DE", "de"}, Case{"de_DE.UTF-8", "de"}, Case{"fr_CA", "fr"},
        Case{"pt_BR", "pt"}, Case{"yue-Hant-HK", "en"}, Case{"C", "en"}, Case{"C.UTF-8", "en"},
        Case{"POSIX", "en"}, Case{"FR_fr", "fr"}, Case{"sr_RS@latin", "sr"}, Case{"", "en"},
        Case{std::nullopt, "en"}}) {
    EXPECT_EQ(language_of_locale(c.locale), c.want) << c.locale.value_or("<none>");
  }
}

// Clears the locale variables for the length of a test, so the result doesn't depend on the
// machine it runs on, and restores them at the end of the scope.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : NAMES) {
      const char* v = std::getenv(n);
      // Copied into a string before unsetenv runs, because the pointer from getenv need not
      // survive a change to the environment.
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < std::size(NAMES); ++i) {
      // A variable that was absent is removed again instead of being set to an empty string, so
      // the process gets back exactly what it had.
      if (saved_[i])
        ::setenv(NAMES[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(NAMES[i]);
    }
  }

 private:
  static constexpr const char* NAMES[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
  // Runs parallel to NAMES: entry i belongs to NAMES[i], and nullopt means the variable was not
  // set.
  std::vector<std::optional<std::string>> saved_;
};

TEST(SystemLanguage, EnvironmentOrder) {
  EnvGuard guard;
  EXPECT_EQ(system_locale(), std::nullopt);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(system_locale(), "de_DE.UTF-8");
  ::setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
  // LC_MESSAGES wins over LANG, which is still set to German.
  EXPECT_EQ(system_locale(), "fr_FR.UTF-8");
  ::setenv("LC_ALL", "", 1);  // empty: not set
  EXPECT_EQ(system_locale(), "fr_FR.UTF-8");
  ::setenv("LC_ALL", "C.UTF-8", 1);
  // LC_ALL now beats the French LC_MESSAGES. "C" names no language, so the answer is "en" and not
  // the next variable's "fr".
  EXPECT_EQ(language_of_locale(system_locale()), "en");
}

TEST(Selection, AtStartUpUsesTheMachineAndTheLocale) {
  EnvGuard guard;
  ::setenv("LANG", "pt_BR.UTF-8", 1);
  test::TempDir dir;
  // "auto" hands the choice to the system language, which here can only come from LANG, since the
  // guard cleared the other variables.
  test::write_text(dir / "voice-language", "auto");
  auto s = Selection::at_start_up(dir.path());
  EXPECT_EQ(s->system_language(), "pt");
  EXPECT_EQ(s->snapshot(), "pt");
  EXPECT_EQ(s->hardware_class(), HardwareClass::CpuOnly);
  EXPECT_EQ(s->current_engine(), Engine::Parakeet);
}

TEST(Selection, StartUpReadsTheFiles) {
  struct Case {
    // For both files, nullopt means the file isn't written at all, which differs from an empty
    // one.
    std::optional<std::string> language_file;
    std::optional<std::string> flag_file;
    HardwareClass cls;
    std::string language;
    std::string notes_language;
    Engine engine;
  };
  // Japanese moves to Whisper, small on a CPU and turbo on a GPU. "de\n" ends up as "en", just as
  // the unknown "xx" does, so a trailing newline isn't forgiven. The "auto" row splits the two
  // languages: dictation follows the system's "fr" while notes stay on "en".
  const Case cases[] = {
      {std::nullopt, std::nullopt, HardwareClass::CpuOnly, "en", "en", Engine::Parakeet},
      {"auto", std::nullopt, HardwareClass::CpuOnly, "fr", "en", Engine::Parakeet},
      {"de\n", std::nullopt, HardwareClass::CpuOnly, "en", "en", Engine::Parakeet},
      {"ja", std::nullopt, HardwareClass::CpuOnly, "ja", "ja", Engine::WhisperSmall},
      {"ja", std::nullopt, HardwareClass::Gpu, "ja", "ja", Engine::WhisperTurbo},
      {"xx", "whisper", HardwareClass::Gpu, "en", "en", Engine::WhisperTurbo},
      {"de", "whisper\n", HardwareClass::Gpu, "de", "de", Engine::Parakeet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language_file.value_or("<none>"));
    test::TempDir dir;
    if (c.language_file) test::write_text(dir / "voice-language", *c.language_file);
    if (c.flag_file) test::write_text(dir / "stt-flag", *c.flag_file);
    // The system language is "fr" in each row, so the rows that expect "en" also show that it is
    // used for "auto" alone and not as a general fallback.
    Selection s(dir.path(), c.cls, "fr");
    EXPECT_EQ(s.snapshot(), c.language);
    EXPECT_EQ(s.notes_language(), c.notes_language);
    EXPECT_EQ(s.current_engine(), c.engine);
  }
}

TEST(Selection, FlagCommandPublishesOnChangeOrOnTheFirstWrite) {
  test::TempDir dir;
  Selection s(dir.path(), HardwareClass::Gpu, "en");
  auto follower = s.follow_engine();
  // No file yet: published even though the engine stays Parakeet.
  EXPECT_EQ(s.set_flag(std::nullopt), Engine::Parakeet);
  EXPECT_TRUE(follower.has_changed());
  // Clearing the flag still writes a file, an empty one; its presence is what makes the next
  // identical call a plain repeat.
  EXPECT_EQ(test::read_text(dir / "stt-flag"), "");
  // Marks the value as seen, so the has_changed check below can only be set off by a later
  // publish.
  follower.borrow_and_update();
  EXPECT_EQ(s.set_flag(std::nullopt), Engine::Parakeet);
  EXPECT_FALSE(follower.has_changed());
  EXPECT_EQ(s.set_flag("whisper"), Engine::WhisperTurbo);
  EXPECT_TRUE(follower.has_changed());
  EXPECT_EQ(follower.borrow_and_update(), Engine::WhisperTurbo);
  EXPECT_EQ(test::read_text(dir / "stt-flag"), "whisper");
}

TEST(Selection, LanguageCommandValidatesWritesAndPublishes) {
  test::TempDir dir;
  Selection s(dir.path(), HardwareClass::CpuOnly, "de");
  auto follower = s.follow_engine();
  // The code is checked before anything is written, so a refused language leaves no file for the
  // next start to read.
  auto bad = s.set_language("xx");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unsupported language xx");
  EXPECT_FALSE(fs::exists(dir / "voice-language"));

  EXPECT_EQ(s.set_language("ja").value(), Engine::WhisperSmall);
  EXPECT_EQ(s.snapshot(), "ja");
  EXPECT_EQ(follower.borrow_and_update(), Engine::WhisperSmall);
  // "auto" resolves to the system language given to the constructor, "de", which brings the engine
  // back from Whisper to Parakeet.
  EXPECT_EQ(s.set_language("auto").value(), Engine::Parakeet);
  EXPECT_EQ(s.snapshot(), "de");
  EXPECT_EQ(s.notes_language(), "en");
  // The file keeps the word "auto" and not the resolved "de", so the next start resolves it
  // afresh.
  EXPECT_EQ(test::read_text(dir / "voice-language"), "auto");
  // The follower last read WhisperSmall, so the return to Parakeet counts as news to it.
  EXPECT_TRUE(follower.has_changed());
}

// ---------------------------------------------------------------------------------------------
// The shared engine

// A models folder whose Parakeet engine is the generated model.
fs::path parakeet_models_folder(const test::TempDir& dir) {
  // The cache is given only the models folder, so the subfolders must carry the exact names the
  // loader looks for.
  auto target = dir / "models" / "parakeet" / "parakeet-tdt-0.6b-v3-int8";
  fs::create_directories(target);
  // fs::copy throws when the target file exists, so this can be called only once for each
  // temporary folder.
  for (const auto& e : fs::directory_iterator(testing::parakeet_models() / "parakeet"))
    fs::copy(e.path(), target / e.path().filename());
  return dir / "models";
}

// Swaps in a load-failure hook for the scope and puts the previous one back. A hook that captures
// a test's locals must not outlive them, so declare the guard after whatever the hook refers to.
class HookGuard {
 public:
  explicit HookGuard(LoadFailedHook hook) : previous_(set_load_failed_hook(std::move(hook))) {}
  ~HookGuard() { set_load_failed_hook(std::move(previous_)); }

 private:
  LoadFailedHook previous_;
};

TEST(EngineCache, LoadsOnceForTwoThreadsAndSerialisesTranscriptions) {
  test::TempDir dir;
  auto models = parakeet_models_folder(dir);
  std::atomic<int> loads{0};
  // Calls the real loader and only adds a count, which is atomic because either thread may be the
  // one that loads.
  EngineCache cache([&](Engine e, const fs::path& folder) {
    ++loads;
    return load_engine(e, folder);
  });
  util::LogCapture logs;
  // Both results start as errors, so a thread that never stored its answer fails the assertion
  // below with "unset".
  TranscribeResult<BoxedEngine> a = std::unexpected(TranscribeError::other("unset"));
  TranscribeResult<BoxedEngine> b = std::unexpected(TranscribeError::other("unset"));
  std::thread ta([&] { a = cache.get(Engine::Parakeet, models, "engine_wait_notes"); });
  std::thread tb([&] { b = cache.get(Engine::Parakeet, models, "engine_wait_dictation"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(loads.load(), 1);
  // Either thread may come first, so the lines are counted and not matched to a thread: one caller
  // reports the load, the other reports loaded=false.
  EXPECT_EQ(logs.count("perf: engine_get wait_ms="), 2u);
  EXPECT_EQ(logs.count(" loaded=true load_ms="), 1u);
  EXPECT_EQ(logs.count(" loaded=false"), 1u);
  EXPECT_EQ((*a)->id(), Engine::Parakeet);
  EXPECT_EQ((*a)->languages().size(), 25u);

  const auto clip = testing::coded_clip({1, 2, 3, 4});
  std::vector<std::string> texts_a, texts_b;
  std::thread ra([&] {
    for (int i = 0; i < 5; ++i) texts_a.push_back((*a)->transcribe(clip, {}).value().at(0).text);
  });
  std::thread rb([&] {
    for (int i = 0; i < 5; ++i) texts_b.push_back((*b)->transcribe(clip, {}).value().at(0).text);
  });
  ra.join();
  rb.join();
  EXPECT_EQ(texts_a, std::vector<std::string>(5, "Hello, world."));
  EXPECT_EQ(texts_b, texts_a);
  // Each handle logs its waits under the label it was fetched with, so the five calls on each side
  // are counted apart even though both use one engine.
  EXPECT_EQ(logs.count("perf: engine_wait_notes wait_ms="), 5u);
  EXPECT_EQ(logs.count("perf: engine_wait_dictation wait_ms="), 5u);
}

// Tells when a thread has asked it for the time: a caller of the cache asks as it arrives,
// before it waits for anything.
class ArrivalClock : public util::FakeClock {
 public:
  // The time is read before the asker is noted: a waiter woken by the note may move the clock
  // on, and the asker must still see the time it arrived at.
  TimePoint now() const override {
    TimePoint t = FakeClock::now();
    {
      // The lock ends with this block, before notify_all, so a woken waiter doesn't run straight
      // into a mutex that is still held.
      std::lock_guard lock(m_);
      askers_.insert(std::this_thread::get_id());
    }
    cv_.notify_all();
    return t;
  }
  // False when it hasn't asked within `bound` of real time (a cache that makes it wait first).
  bool wait_for(std::thread::id asker, std::chrono::seconds bound) const {
    std::unique_lock lock(m_);
    // The predicate is tested before sleeping, so an asker that came before this call is found at
    // once and no wake-up is missed.
    return cv_.wait_for(lock, bound, [&] { return askers_.contains(asker); });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  // Ids are only ever added. A thread id can be reused once its thread is joined, so each test
  // needs a clock of its own.
  mutable std::set<std::thread::id> askers_;
};

// The fields of each "engine_get" performance line, in the order they were written.
std::vector<std::map<std::string, std::string>> engine_gets(const util::LogCapture& logs) {
  std::vector<std::map<std::string, std::string>> out;
  constexpr std::string_view MARK = "perf: engine_get ";
  for (const auto& line : logs.lines()) {
    auto at = line.find(MARK);
    if (at == std::string::npos) continue;
    std::map<std::string, std::string> fields;
    // Splits the rest of the line at spaces and each word at its first "=": "wait_ms=0.0
    // loaded=true" becomes two fields. Words without "=" are dropped.
    std::istringstream words(line.substr(at + MARK.size()));
    for (std::string word; words >> word;)
      if (auto eq = word.find('='); eq != std::string::npos)
        fields[word.substr(0, eq)] = word.substr(eq + 1);
    out.push_back(std::move(fields));
  }
  return out;
}

// An engine that counts how many callers are inside it at once.
class CountingEngine : public SttEngine {
 public:
  explicit CountingEngine(Engine id) : id_(id) {}
  Engine id() const override { return id_; }
  std::vector<std::string_view> languages() const override { return {"en"}; }
  TranscribeResult<std::vector<Segment>> transcribe(std::span<const float>,
                                                    const TranscribeOptions&) override {
    int now = ++inside_;
    int seen = max_inside_.load();
    // Raises the maximum to `now` without a lock. A failed exchange reloads `seen`: with now at 2,
    // the loop ends either by storing 2 or by finding that another thread already stored 2 or
    // more.
    while (now > seen && !max_inside_.compare_exchange_weak(seen, now)) {
    }
    // Gives up the processor while still counted as inside, so that a second caller let in by
    // mistake has a chance to show up.
    std::this_thread::yield();
    --inside_;
    return std::vector<Segment>{Segment{"ok", std::nullopt, 0, 1}};
  }
  // Shared by all instances, so overlap is seen whichever object is called. The maximum never
  // falls by itself; a test that reads it must reset it first.
  static inline std::atomic<int> inside_{0};
  static inline std::atomic<int> max_inside_{0};

 private:
  Engine id_;
};

// A caller arriving while another loads the engine waits for that load rather than starting its
// own, gets the engine it made, and reports the wait; the load is reported once, by its caller.
TEST(EngineCache, ASecondCallerWaitsForTheLoadAndReportsIt) {
  ArrivalClock clock;
  std::atomic<int> loads = 0;
  std::promise<void> load_started;
  // Carries the second thread's id into the loader, which is already running before that thread
  // exists.
  std::promise<std::thread::id> second_caller;
  EngineCache cache(
      [&](Engine e, const fs::path&) -> TranscribeResult<BoxedEngine> {
        // Only the first load waits. A wrongly started second load would just return an engine and
        // fail the count below, where a second set_value would throw.
        if (++loads == 1) {
          load_started.set_value();
          // The load lasts until the second caller has arrived, and then 5 s more.
          EXPECT_TRUE(clock.wait_for(second_caller.get_future().get(), std::chrono::seconds(30)))
              << "the second caller didn't arrive while the engine loaded";
          // The clock moves only after the second caller has read its arrival time, so its wait
          // comes out as the full 5 s.
          clock.advance(std::chrono::seconds(5));
        }
        return BoxedEngine(std::make_unique<CountingEngine>(e));
      },
      clock);
  util::LogCapture logs;
  TranscribeResult<BoxedEngine> first = std::unexpected(TranscribeError::other("unset"));
  TranscribeResult<BoxedEngine> second = std::unexpected(TranscribeError::other("unset"));
  std::thread a([&] { first = cache.get(Engine::Parakeet, "/m", "engine_wait_notes"); });
  // The second thread starts only once the first is inside the loader, which fixes who loads and
  // who waits.
  load_started.get_future().wait();
  std::thread b([&] { second = cache.get(Engine::Parakeet, "/m", "engine_wait_dictation"); });
  second_caller.set_value(b.get_id());
  a.join();
  b.join();

  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(cache.loaded(), Engine::Parakeet);
  EXPECT_EQ((*second)->id(), Engine::Parakeet);
  auto heard = (*second)->transcribe({}, {});
  ASSERT_TRUE(heard) << heard.error().text();
  EXPECT_EQ(heard->at(0).text, "ok");

  const auto gets = engine_gets(logs);
  ASSERT_EQ(gets.size(), 2u);
  // A missing field reads as -1, which matches no expected time, so the check fails without an
  // exception from at().
  auto ms = [](const std::map<std::string, std::string>& fields, const char* key) {
    return fields.contains(key) ? std::stod(fields.at(key)) : -1.0;
  };
  // The loader's line comes first. Times can be compared exactly because the fake clock moves only
  // by the one 5 s step.
  EXPECT_EQ(gets[0].at("loaded"), "true");
  EXPECT_EQ(ms(gets[0], "wait_ms"), 0.0);
  EXPECT_EQ(ms(gets[0], "load_ms"), 5000.0);
  EXPECT_EQ(gets[1].at("loaded"), "false");
  EXPECT_EQ(ms(gets[1], "wait_ms"), 5000.0);
  EXPECT_FALSE(gets[1].contains("load_ms"));
}

TEST(EngineCache, HandlesNeverRunTheEngineAtOnce) {
  EngineCache cache([](Engine e, const fs::path&) -> TranscribeResult<BoxedEngine> {
    return BoxedEngine(std::make_unique<CountingEngine>(e));
  });
  auto a = cache.get(Engine::Parakeet, "/m", "engine_wait_notes");
  auto b = cache.get(Engine::Parakeet, "/m", "engine_wait_dictation");
  ASSERT_TRUE(a && b);
  // Drops the maximum left by other tests in the same process; both handles are idle at this
  // point.
  CountingEngine::max_inside_ = 0;
  auto run = [](SttEngine& e) {
    // Many short rounds give the two threads repeated chances to overlap if the handles didn't
    // take turns.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(e.transcribe({}, {}));
  };
  std::thread ta([&] { run(**a); });
  std::thread tb([&] { run(**b); });
  ta.join();
  tb.join();
  EXPECT_EQ(CountingEngine::max_inside_.load(), 1);
}

TEST(EngineCache, SwitchingEnginesLeavesOldHandlesWorking) {
  test::TempDir dir;
  auto models = parakeet_models_folder(dir);
  // Only Parakeet has a model on disk here, so the Whisper engine is replaced by the counting one.
  EngineCache cache([](Engine e, const fs::path& folder) -> TranscribeResult<BoxedEngine> {
    if (e == Engine::Parakeet) return load_engine(e, folder);
    return BoxedEngine(std::make_unique<CountingEngine>(e));
  });
  auto meeting = cache.get(Engine::Parakeet, models, "engine_wait_notes");
  ASSERT_TRUE(meeting) << meeting.error().text();
  auto dictation = cache.get(Engine::WhisperTurbo, models, "engine_wait_dictation");
  ASSERT_TRUE(dictation);
  EXPECT_EQ(cache.loaded(), Engine::WhisperTurbo);
  auto r = (*meeting)->transcribe(testing::coded_clip({5}), {});
  ASSERT_TRUE(r) << r.error().text();
  // "Yes" can only come from the generated Parakeet model, since the counting engine answers "ok".
  // The old handle has kept its engine alive after the cache moved on.
  EXPECT_EQ(r->at(0).text, "Yes");
}

TEST(EngineCache, IdleReleaseUnloadsOnlyAnEngineNoHandleHolds) {
  int loads = 0;
  EngineCache cache([&](Engine e, const fs::path&) -> TranscribeResult<BoxedEngine> {
    ++loads;
    return BoxedEngine(std::make_unique<CountingEngine>(e));
  });
  auto meeting = cache.get(Engine::WhisperTurbo, "models", "engine_wait_notes");
  auto dictation = cache.get(Engine::WhisperTurbo, "models", "engine_wait_dictation");
  ASSERT_TRUE(meeting && dictation);
  // Resets the handle inside the result; the result itself still holds a value, now an empty
  // handle.
  dictation->reset();
  EXPECT_FALSE(cache.release_if_unused());  // the meeting still transcribes with it
  EXPECT_EQ(cache.loaded(), Engine::WhisperTurbo);
  meeting->reset();
  EXPECT_TRUE(cache.release_if_unused());
  EXPECT_EQ(cache.loaded(), std::nullopt);
  // With nothing loaded there is nothing to release, so a repeated call reports false.
  EXPECT_FALSE(cache.release_if_unused());
  ASSERT_TRUE(cache.get(Engine::WhisperTurbo, "models", "engine_wait_dictation"));
  // The first two calls shared one load, and the call after the release needed another.
  EXPECT_EQ(loads, 2);
}

TEST(EngineCache, AFailedLoadAsksForARecheckAndIsTriedAgain) {
  test::TempDir dir;
  struct Report {
    fs::path models;
    Engine engine;
    std::string error;
  };
  std::vector<Report> rechecks;
  HookGuard hook([&](const fs::path& models, Engine e, const TranscribeError& error) {
    rechecks.push_back({models, e, error.text()});
  });
  // Built without a loader argument, so this cache uses the default one and the real error texts
  // reach the checks.
  EngineCache cache;
  util::LogCapture logs;
  // Nothing has been copied into the folder yet, so the load stops at the first file it misses,
  // the encoder.
  auto r = cache.get(Engine::Parakeet, dir / "models", "engine_wait_notes");
  ASSERT_FALSE(r);
  const auto parakeet = dir / "models" / "parakeet" / "parakeet-tdt-0.6b-v3-int8";
  EXPECT_EQ(r.error().text(), "inference error: File at `" +
                                  (parakeet / "encoder-model.onnx").string() + "` does not exist");
  ASSERT_EQ(rechecks.size(), 1u);
  // The hook receives the models folder the caller passed, not the engine's own subfolder.
  EXPECT_EQ(rechecks[0].models, dir / "models");
  EXPECT_EQ(rechecks[0].engine, Engine::Parakeet);
  EXPECT_EQ(rechecks[0].error, r.error().text());
  EXPECT_EQ(cache.loaded(), std::nullopt);
  // The performance line belongs to a successful get; a failure leaves only the error line.
  EXPECT_FALSE(logs.contains("perf: engine_get"));
  // The log names the engine and what it tried to load.
  EXPECT_TRUE(logs.contains("stt: the parakeet engine did not load from " + parakeet.string() +
                            ": " + r.error().text()));

  // A Whisper model file that whisper.cpp refuses; the cache stays empty.
  const auto small = dir / "models" / "whisper-small" / "ggml-small-q5_1.bin";
  test::write_text(small, "weights");
  auto w = cache.get(Engine::WhisperSmall, dir / "models", "engine_wait_notes");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().text(), HasSubstr("invalid model data (bad magic)"));
  ASSERT_EQ(rechecks.size(), 2u);
  EXPECT_EQ(rechecks[1].engine, Engine::WhisperSmall);
  EXPECT_TRUE(logs.contains("stt: the whisper-small engine did not load from " + small.string()));
  EXPECT_FALSE(logs.contains("loaded the"));

  // The files turn up under the same cache, which must try the load again and not remember the
  // earlier failure.
  parakeet_models_folder(dir);
  auto again = cache.get(Engine::Parakeet, dir / "models", "engine_wait_notes");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(rechecks.size(), 2u);
  EXPECT_EQ(cache.loaded(), Engine::Parakeet);
  EXPECT_TRUE(logs.contains("stt: loaded the parakeet engine from " + parakeet.string() + " in "));
}

TEST(EngineCache, TheProcessCacheServesTheSameEngine) {
  test::TempDir dir;
  auto models = parakeet_models_folder(dir);
  util::LogCapture logs;
  // Goes through the cache shared by the whole process, unlike the local caches above. The single
  // load counted below relies on no other test here having loaded Parakeet through it.
  auto a = engine(Engine::Parakeet, models, "engine_wait_notes");
  auto b = engine(Engine::Parakeet, models, "engine_wait_dictation");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(logs.count("loaded=true"), 1u);
  EXPECT_EQ(logs.count("loaded=false"), 1u);
}

}  // namespace
}  // namespace quill::engine::stt
