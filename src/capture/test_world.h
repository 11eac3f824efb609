// Test-only: a recording world on a fake clock with a real "notes.db", a headless application
// that keeps every event, a scripted engine and detectors.
#pragma once

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/internal.h"
#include "engine/knobs.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quill::notes::testing {

using util::Json;

// Keeps every event the core sends, with the window it was sent to ("*" for all).
class TestApp : public shell::HeadlessApp {
 public:
  explicit TestApp(std::vector<std::shared_ptr<shell::Component>> components = {})
      : HeadlessApp(shell::Context{}, std::move(components), nullptr, nullptr, nullptr) {
    for (const char* label : {"main", "voicebar"}) {
      shell::WindowConfig w;
      w.label = label;
      (void)create_window(w);
    }
  }
  struct Event {
    std::string window;
    std::string name;
    Json payload;
  };
  void emit(std::string_view event, const Json& payload) override { keep("*", event, payload); }
  bool emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    keep(label, event, payload);
    return true;
  }
  bool run_on_main_thread(std::function<void()> fn) override {
    fn();
    return true;
  }
  std::vector<Json> events(std::string_view name, std::string_view window = "") const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e.name == name && (window.empty() || e.window == window)) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  // Real time, at most 20 s.
  bool wait_for(std::string_view name, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::size_t(std::count_if(events_.begin(), events_.end(),
                                       [&](const Event& e) { return e.name == name; })) >= count;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  shell::HeadlessWindow& window(std::string_view label) {
    return static_cast<shell::HeadlessWindow&>(*get_window(label));
  }

 private:
  void keep(std::string_view window, std::string_view name, const Json& payload) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(window), std::string(name), payload});
    }
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// An engine whose answer a test decides: by default one segment over the whole clip with the
// next scripted text (or "hello there" when the script ran out).
class ScriptedEngine : public engine::SttEngine {
 public:
  struct Script {
    std::mutex mutex;
    std::deque<std::string> texts;
    std::function<engine::TranscribeResult<std::vector<engine::Segment>>(std::span<const float>)>
        answer;
    std::atomic<int> calls{0};
    std::vector<std::size_t> clip_sizes;
  };
  explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  engine::Engine id() const override { return engine::Engine::Parakeet; }
  std::vector<std::string_view> languages() const override { return {"en"}; }
  engine::TranscribeResult<std::vector<engine::Segment>> transcribe(
      std::span<const float> samples, const engine::TranscribeOptions&) override {
    script_->calls++;
    std::lock_guard lock(script_->mutex);
    script_->clip_sizes.push_back(samples.size());
    if (script_->answer) return script_->answer(samples);
    std::string text = "hello there";
    if (!script_->texts.empty()) {
      text = script_->texts.front();
      script_->texts.pop_front();
    }
    return std::vector<engine::Segment>{
        {text, std::nullopt, 0.0f, static_cast<float>(samples.size()) / 16000.0f}};
  }

 private:
  std::shared_ptr<Script> script_;
};

// Speech wherever a frame is louder than a small level; no pre-roll.
class LevelVad : public engine::Vad {
 public:
  std::size_t frame_size() const override { return 480; }
  engine::TranscribeResult<bool> is_speech(std::span<const float> frame) override {
    double sum = 0;
    for (float v : frame) sum += double(v) * v;
    return sum / double(frame.size()) > 1e-4;
  }
  void reset() override {}
};

// The real Silero detector from the dependency cache, smoothed as the product does it.
inline engine::TranscribeResult<std::unique_ptr<engine::Vad>> silero_vad() {
  const auto& k = engine::knobs::get();
  auto model = engine::SileroVad::load(quill::test::silero_vad_model(), k.vad_threshold);
  if (!model) return std::unexpected(model.error());
  return std::unique_ptr<engine::Vad>(std::make_unique<engine::SmoothedVad>(
      std::move(*model), k.vad_onset_frames, k.vad_hangover_frames, k.vad_prefill_frames));
}

// A tone of `n` samples at 24 kHz.
inline Samples tone(std::size_t n, double amplitude = 8000, double hz = 440) {
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * double(i) / 24000.0));
  return out;
}

inline std::vector<std::uint8_t> bytes_of(const Samples& s) {
  std::vector<std::uint8_t> b;
  for (auto v : s) {
    auto u = static_cast<std::uint16_t>(v);
    b.push_back(u & 0xff);
    b.push_back(u >> 8);
  }
  return b;
}

// The world of one test: store, audio folder, application, clock and controller state.
struct World {
  test::TempDir dir;
  util::FakeClock clock;
  std::shared_ptr<shell::FakeGlobalShortcuts> keys = std::make_shared<shell::FakeGlobalShortcuts>();
  std::shared_ptr<TestApp> app =
      std::make_shared<TestApp>(std::vector<std::shared_ptr<shell::Component>>{keys});
  NotesHandle store;
  std::shared_ptr<audio_store::AudioStore> audio;
  std::shared_ptr<ScriptedEngine::Script> script = std::make_shared<ScriptedEngine::Script>();
  cleanup::CleanupRx cleanup_rx;
  std::vector<std::pair<engine::Engine, std::string>> metrics;
  std::mutex metrics_mutex;
  std::optional<engine::Engine> ready = engine::Engine::Parakeet;
  // What the voice state says while `ready` is none.
  VoiceNotReady not_ready{std::string(STILL_SETTING_UP), ""};
  bool cloud = true;
  std::optional<Json> max_minutes;
  std::function<engine::TranscribeResult<std::unique_ptr<engine::Vad>>()> vad = [] {
    return engine::TranscribeResult<std::unique_ptr<engine::Vad>>(std::make_unique<LevelVad>());
  };
  // The system-audio thread of the recording: the last sink it was given. The thread is
  // detached and may still be dropping the sink when the world goes, so it shares the slot.
  struct SinkSlot {
    std::mutex mutex;
    std::optional<system_audio::Sink> sink;
  };
  std::shared_ptr<SinkSlot> sink_slot = std::make_shared<SinkSlot>();
  std::vector<std::string> bars;
  std::vector<std::pair<TrayState, std::int64_t>> trays;
  std::string bar_state = "hidden";
  bool dictating = false;
  std::atomic<int> finalized{0};

  World() {
    auto s = store::NotesStore::open(dir / "notes.db", &clock);
    EXPECT_TRUE(s.has_value());
    store = store::make_shared_store(std::move(*s));
    audio = std::make_shared<audio_store::AudioStore>(dir / "audio", true);
  }

  ControllerDeps deps() {
    auto [tx, rx] = util::make_channel<cleanup::Msg>();
    cleanup_rx = std::move(rx);
    ControllerDeps d;
    d.app = app.get();
    d.store = store;
    d.audio = audio;
    d.cloud_enabled = [this] { return cloud; };
    d.cleanup = std::move(tx);
    d.models_dir = dir / "models";
    d.keep_dir = dir / "diarize";
    d.engine_ready = [this] { return ready; };
    d.voice_not_ready = [this] { return not_ready; };
    d.metric_sink = [this](engine::Engine e, const metrics::Metric& m) {
      std::lock_guard lock(metrics_mutex);
      metrics.emplace_back(e, metrics::event_json(m.to_props(e, engine::select::HardwareClass{})));
    };
    d.desk.show_bar = [this](std::string_view s) {
      std::lock_guard lock(metrics_mutex);
      bars.emplace_back(s);
      bar_state = s;
    };
    d.desk.show_voice_unavailable = [this](std::string_view why) {
      std::lock_guard lock(metrics_mutex);
      bars.push_back("voice-unavailable: " + std::string(why));
      bar_state = "voice-unavailable";
    };
    d.desk.bar_state = [this] {
      std::lock_guard lock(metrics_mutex);
      return bar_state;
    };
    d.desk.dictation_active = [this] { return dictating; };
    d.desk.set_recording = [this](TrayState st, std::int64_t ms) {
      std::lock_guard lock(metrics_mutex);
      trays.emplace_back(st, ms);
    };
    d.desk.finalize_note = [this](std::int64_t) -> std::expected<void, std::string> {
      finalized++;
      return {};
    };
    d.start_system_audio = [this](system_audio::Rx rx) {
      auto t = util::spawn_thread("test-system-audio", 0,
                                  [slot = sink_slot, rx = std::move(rx)]() mutable {
        while (auto m = rx.recv()) {
          std::lock_guard lock(slot->mutex);
          if (auto* start = std::get_if<system_audio::msg::Start>(&*m))
            slot->sink = std::move(start->sink);
          else
            slot->sink.reset();
        }
        std::lock_guard lock(slot->mutex);
        slot->sink.reset();
      });
      if (t) t->detach();
    };
    d.get_engine = [this](engine::Engine) {
      return engine::TranscribeResult<engine::BoxedEngine>(
          std::make_unique<ScriptedEngine>(script));
    };
    d.load_vad = [this] { return vad(); };
    d.setting = [this](std::string_view key) -> std::optional<Json> {
      if (key == "maxRecordingMinutes") return max_minutes;
      return std::nullopt;
    };
    d.clock = &clock;
    d.memory_probe = [] { return std::optional<std::uint64_t>(100u << 20); };
    d.battery_probe = [] { return std::optional<metrics::BatteryState>(); };
    return d;
  }

  // Calls the recording's system-audio sink as the relay would.
  bool play_system(const Samples& s) {
    std::lock_guard lock(sink_slot->mutex);
    if (!sink_slot->sink) return false;
    (*sink_slot->sink)(bytes_of(s));
    return true;
  }
  bool has_sink() {
    std::lock_guard lock(sink_slot->mutex);
    return sink_slot->sink.has_value();
  }

  std::vector<std::string> metric_names() {
    std::lock_guard lock(metrics_mutex);
    std::vector<std::string> out;
    for (const auto& [e, j] : metrics) out.push_back(j);
    return out;
  }

  std::vector<cleanup::Msg> cleanup_msgs() {
    std::vector<cleanup::Msg> out;
    while (auto m = cleanup_rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  std::optional<store::Note> note(std::int64_t id) {
    auto n = store->with([&](store::NotesStore& s) { return s.get_note(id); });
    if (!n || !*n) return std::nullopt;
    return **n;
  }
};

// Waits (real time, at most 20 s) until `pred` holds.
using test::eventually;

}  // namespace quill::notes::testing

namespace quill::notes::testing {

// The controller's state driven message by message on the test's thread.
struct Rig : World {
  ControllerState c;
  NotesRx esc_rx;
  Rig() {
    c.deps = deps();
    auto [tx, rx] = util::make_channel<Msg>();
    c.esc_tx = std::move(tx);
    esc_rx = std::move(rx);
    auto [stx, srx] = util::make_channel<system_audio::Msg>();
    c.system_audio = std::move(stx);
    c.deps.start_system_audio(std::move(srx));
  }
  ~Rig() {
    if (c.rec) stop();
    // Finishers still waiting (a too-short note's 5 s) must end before the world goes, and so
    // must their last steps after the note is no longer busy (they reach the world's app and
    // desk); one still retrying what a full disk left undone at the end is let be.
    for (auto id : ids) finished(id);
    for (int i = 0; i < 500 && FINISHERS.load() > 0; ++i) {
      clock.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c.system_audio = {};
  }
  std::vector<std::int64_t> ids;
  void send(Msg m) { handle_message(c, m); }
  IdReply start(std::optional<std::int64_t> id = std::nullopt, bool local_only = false) {
    auto [tx, rx] = util::make_oneshot<IdReply>();
    send(msg::Start{id, std::move(tx), local_only});
    auto r = rx.try_recv();
    if (r && *r) ids.push_back(**r);
    return r ? *r : std::unexpected(std::string("no reply"));
  }
  IdReply stop() {
    auto [tx, rx] = util::make_oneshot<IdReply>();
    send(msg::Stop{std::move(tx)});
    auto r = rx.try_recv();
    return r ? *r : std::unexpected(std::string("no reply"));
  }
  QuickReply quick(bool other_live = false, bool local_only = false) {
    auto [tx, rx] = util::make_oneshot<QuickReply>();
    send(msg::QuickNoteToggle{std::move(tx), other_live, local_only});
    auto r = rx.try_recv();
    if (r && *r && (*r)->kind == QuickNoteReply::Kind::Started) ids.push_back((*r)->note_id);
    return r ? *r : std::unexpected(std::string("no reply"));
  }
  // Moves the clock so that the recording stands at `ms` of recorded time, then ticks.
  void tick_at(std::int64_t ms) {
    const auto now = c.rec->clock->recorded_ms();
    if (ms > now) clock.advance(std::chrono::milliseconds(ms - now));
    tick(c);
  }
  Json status() const { return c.rec && c.rec->last_status ? *c.rec->last_status : Json(); }
  // Waits until the finisher of `id` has let the note go, moving the clock on meanwhile (a
  // too-short note waits 5 s for a keep).
  bool finished(std::int64_t id) {
    for (int i = 0; i < 2000; ++i) {
      if (!BUSY.contains(id)) return true;
      clock.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !BUSY.contains(id);
  }
};

}  // namespace quill::notes::testing
