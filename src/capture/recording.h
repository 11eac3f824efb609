// The parts of a running recording that several threads share: the recording clock, the stream
// feeds, the live line state and statistics, the transcription context and the recording state
// the controller owns. Internal to the meeting capture.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/audio_store.h"
#include "capture/call_names.h"
#include "capture/cleanup.h"
#include "capture/controller.h"
#include "capture/notes.h"
#include "engine/echo.h"
#include "engine/engine.h"
#include "engine/guard.h"
#include "engine/vad.h"
#include "metrics/probes.h"
#include "metrics/sink.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::notes {

using Samples = std::vector<std::int16_t>;
inline constexpr std::uint64_t SAMPLES_PER_MS = 24;
inline constexpr std::uint64_t SAMPLES_PER_S = 24000;
inline constexpr std::uint64_t BACKLOG_LIMIT = 43'200'000;  // 30 min at 24 kHz
inline constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
// The log of the meeting capture ("larkwell_desktop::notes").
inline spdlog::logger& nlog() {
  static const auto logger = util::logger("notes");
  return *logger;
}
inline const char* stream_name(int stream) { return stream == 0 ? "mic" : "system"; }

// Wall-clock time since the start less paused time.
class RecordingClock {
 public:
  explicit RecordingClock(util::Clock& clock) : clock_(&clock), started_(clock.now()) {}
  std::mutex mutex;
  // With `mutex` held.
  std::int64_t recorded_ms_locked() const;
  bool paused_locked() const { return paused_at_.has_value(); }
  void pause_locked() { paused_at_ = clock_->now(); }
  void resume_locked();
  // The paused total, plus the running pause.
  std::chrono::nanoseconds paused_time_locked() const;
  std::int64_t recorded_ms() {
    std::lock_guard lock(mutex);
    return recorded_ms_locked();
  }
  bool paused() {
    std::lock_guard lock(mutex);
    return paused_locked();
  }
  util::Clock& clock() const { return *clock_; }

 private:
  util::Clock* clock_;
  util::Clock::TimePoint started_;
  std::optional<util::Clock::TimePoint> paused_at_;
  std::chrono::nanoseconds paused_total_{0};
};

enum class EchoRole { None, Near, Far };

struct SharedEcho {
  std::mutex mutex;
  engine::EchoCanceller canceller;
  explicit SharedEcho(util::Clock& clock) : canceller(clock) {}
};

struct LevelRecord {
  std::mutex mutex;
  bool fresh = false;
  float level = 0;
  float last = 0;
};

// The far-end keep file: the system stream at 16 kHz, 16-bit little-endian, no header.
class KeepWriter {
 public:
  // Creates the folder (0700) and the file (0600).
  static std::expected<KeepWriter, std::string> open(const std::filesystem::path& folder,
                                                     std::int64_t note_id, std::int64_t started_at);
  KeepWriter(KeepWriter&&) noexcept;
  KeepWriter& operator=(KeepWriter&&) noexcept;
  ~KeepWriter();
  // Appends; resamples whole groups of three and carries the rest. An error closes nothing:
  // the caller drops the writer.
  std::expected<void, std::string> append(std::span<const std::int16_t> samples);
  std::expected<void, std::string> close();
  const std::filesystem::path& path() const { return path_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  KeepWriter() = default;
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  std::vector<std::int16_t> pending_;
};
struct KeepSlot {
  std::mutex mutex;
  std::optional<KeepWriter> writer;
};

// One stream's input: copies share every counter and the worker queue.
struct StreamFeed {
  util::Sender<Samples> queue;
  EchoRole role = EchoRole::None;
  std::shared_ptr<SharedEcho> echo;
  std::shared_ptr<std::atomic<std::uint64_t>> backlog =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<RecordingClock> clock;
  std::shared_ptr<std::atomic<std::uint64_t>> pushed =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<LevelRecord> level = std::make_shared<LevelRecord>();
  std::shared_ptr<std::atomic<bool>> speech = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> sound = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> padded =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Silence queued for time the stream had not delivered yet, that audio arriving late for that
  // time may still take back (under the clock's lock).
  std::shared_ptr<std::atomic<std::uint64_t>> unclaimed =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<KeepSlot> keep;  // system feed only

  struct Pushed {
    bool taken = false;
    std::uint64_t silence = 0;  // zeros to put before the samples
    std::uint64_t dropped = 0;  // leading samples left out: older than silence already queued
  };
  // Queues the samples on the recorded clock: a stream more than a second behind is first
  // padded with silence, and audio that would put a padded stream ahead of the clock is dropped.
  Pushed push(std::span<const std::int16_t> samples);
  // Queues zeros so that `pushed` reaches `target`; the caller holds the clock's lock.
  std::uint64_t fill_silence(std::uint64_t target);
  void send(Samples samples);
};

// Turns little-endian bytes into samples (an odd last byte is ignored), pushes them into the
// system feed and mirrors them into the audio file.
void deliver_system_audio(StreamFeed& feed, const audio_store::SlotHandle& slot,
                          std::vector<std::uint8_t> bytes);

// Writes what a feed took of `samples` to stream `stream` of the audio file: its silence first,
// then the samples it kept.
void mirror_to_file(const audio_store::SlotHandle& slot, int stream, StreamFeed::Pushed pushed,
                    std::span<const std::int16_t> samples);

// ---------------------------------------------------------------------------------------------
// Transcript events

struct TranscriptEvent {
  enum class Kind { Partial, SavedLine, NoteUpdated };
  Kind kind = Kind::Partial;
  std::int64_t id = 0;  // saved line's store id
  std::int64_t note_id = 0;
  std::string stream;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  float confidence = 0;
};

class TranscriptEmitter {
 public:
  TranscriptEmitter() = default;
  TranscriptEmitter(shell::App* app, cleanup::CleanupTx cleanup)
      : app_(app), cleanup_(std::move(cleanup)) {}
  void operator()(const TranscriptEvent& event) const;

 private:
  shell::App* app_ = nullptr;
  cleanup::CleanupTx cleanup_;
};

// ---------------------------------------------------------------------------------------------
// Live lines and statistics

struct StreamBlock {
  std::vector<std::uint64_t> lags_ms;
  std::vector<float> kept_levels_db;
  std::uint64_t audio_ms = 0, asr_ms = 0, lines_saved = 0, lag_sum_ms = 0, lag_max_ms = 0;
  std::uint32_t guard_dropped = 0, speech_dropped = 0, level_dropped = 0, redecoded = 0;
};
struct StreamStats {
  std::mutex mutex;
  std::array<StreamBlock, 2> block;
};

struct Counters {
  std::atomic<std::uint32_t> save_failures{0};
  std::atomic<std::uint32_t> transcribe_panics{0};
  // The format version of the store's file once a line was refused because a newer Quill
  // upgraded it during the recording (0: none).
  std::atomic<std::int64_t> newer_version{0};
};

// What the user reads once a newer Quill upgraded the saved meetings during a recording: in the
// live view while it records and at its end, the same sentence.
std::string saving_refused_text(std::int64_t version);

// What is known when a stop couldn't finish its note, for the notice that says so.
struct FinishFacts {
  std::optional<std::int64_t> newer_version;  // the format of saved meetings a newer Quill made
  bool disk_full = false;
  // This recording's lines the store doesn't hold; none when that can't be known.
  std::optional<std::uint64_t> lines_lost;
  std::size_t audio_waiting = 0;  // bytes at the audio file's end not written yet
  bool trying_again = false;      // the finish is tried again until it works
};
// The notice: the cause, what was kept of the lines and of the audio, and what happens next.
std::string finish_failed_text(const FinishFacts& facts);
// The notice of a meeting finished whose audio file's end still waits for room.
std::string audio_end_waits_text(std::size_t bytes, bool disk_full);

struct LevelEntry {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  float mean_square = 0;
};
struct HeldLine {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  float confidence = 0;
};

// Used under its own mutex (TranscribeCtx::live_mutex).
struct LiveLines {
  bool system_utterance = false;
  std::int64_t system_utterance_start = 0;
  std::vector<engine::HeardLine> system_lines;
  std::array<std::deque<LevelEntry>, 2> levels;
  std::vector<HeldLine> held;
  NotesHandle store;
  TranscriptEmitter emitter;
  std::shared_ptr<std::atomic<std::uint64_t>> system_backlog;
  std::shared_ptr<RecordingClock> clock;
  std::shared_ptr<StreamStats> stats;
  std::shared_ptr<Counters> counters;
  std::int64_t note_id = 0;
  std::int64_t resume_offset = 0;
  std::array<std::int64_t, 2> position{0, 0};  // mic, system
  bool system_heard = false;
  bool room_noise_check = false;
  metrics::Sink metric_sink;  // the process-wide recorder when empty
  engine::Engine engine_id = engine::Engine::Parakeet;
};

struct TranscribeCtx {
  std::mutex options_mutex;
  engine::TranscribeOptions options;
  std::mutex live_mutex;
  LiveLines live;
  std::shared_ptr<Counters> counters;
  std::mutex engine_mutex;
  engine::BoxedEngine engine;
  std::mutex check_mutex;
  std::unique_ptr<engine::Vad> speech_check;
  engine::Engine engine_id = engine::Engine::Parakeet;
  util::Clock* clock = &util::system_clock();
};

// Line step and filters (lines.cpp); each names the lock it expects.
std::string clean_text(std::string_view text, const engine::TranscribeOptions& options,
                       engine::Engine engine_id);
void accept_line(LiveLines& live, int stream, std::int64_t start_ms, std::int64_t end_ms,
                 std::string text, float confidence);
void release_mic_lines(LiveLines& live, int stream, std::int64_t t);
void save_line(LiveLines& live, int stream, std::int64_t start_ms, std::int64_t end_ms,
               const std::string& text, float confidence);
struct WorkerGuard {
  engine::HallucinationGuard guard;
  std::optional<std::string> tail;
};
void line_step(TranscribeCtx& ctx, int stream, const std::vector<engine::Segment>& segments,
               std::int64_t utterance_start_ms, bool cut, std::int64_t dropped_ms,
               WorkerGuard& state);
// The marker line of skipped audio; it passes no filter.
inline constexpr std::string_view SKIPPED_MARKER = "[Audio skipped: transcription fell behind]";

// Records through `sink` when set, else through the process-wide recorder.
void record_metric(const metrics::Sink& sink, engine::Engine engine, const metrics::Metric& m);

// The worker of one stream (worker.cpp).
struct WorkerArgs {
  util::Receiver<Samples> queue;
  std::unique_ptr<engine::Vad> vad;
  std::shared_ptr<std::atomic<std::uint64_t>> queued;
  std::shared_ptr<std::atomic<bool>> heard;
  std::shared_ptr<TranscribeCtx> ctx;
  std::uint64_t backlog_limit = BACKLOG_LIMIT;
  int stream = 0;
};
void stream_worker(WorkerArgs args);

// ---------------------------------------------------------------------------------------------
// The recording state the controller owns.

struct People {
  std::mutex mutex;
  std::vector<std::string> names;
};

struct Sampler {
  util::Sender<bool> stop;
  util::Clock::TimePoint started;
  std::optional<metrics::BatteryState> battery;
  util::JoinHandle<std::uint64_t> join;
};

// What the speaker pass needs after stop: the keep file, its writer and the speaker models.
struct SpeakerEntry {
  std::filesystem::path keep_file;
  std::shared_ptr<KeepSlot> writer;
  std::filesystem::path models;
};

struct NamePoller {
  std::shared_ptr<call_names::StopFlag> stop;
  util::JoinHandle<call_names::Timeline> join;
};

struct Recording {
  // Timers and status (recorded ms).
  std::optional<std::int64_t> countdown_start;
  std::optional<std::int64_t> limit;
  std::int64_t last_speech = 0;
  bool limit_reached = false;
  bool extended = false;
  std::optional<util::Json> last_status;
  bool bar_shown = false;
  bool last_away = false;
  bool last_attention = false;
  std::optional<util::Clock::TimePoint> bar_deadline;
  std::int64_t mic_baseline = 0;
  bool mic_reopened = false;
  bool mic_logged = false;
  std::int64_t system_baseline = 0;

  std::array<StreamFeed, 2> feeds;
  std::shared_ptr<RecordingClock> clock;
  NotesHandle store;
  std::shared_ptr<Counters> counters;
  std::shared_ptr<std::atomic<bool>> zoom_access = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<People> people = std::make_shared<People>();
  std::shared_ptr<TranscribeCtx> ctx;
  std::shared_ptr<StreamStats> stats;
  TranscriptEmitter emitter;
  std::vector<util::Thread> workers;

  std::int64_t note_id = 0;
  std::int64_t started_at = 0;
  std::int64_t resume_offset = 0;
  bool memo = false;
  bool resumed = false;
  bool prepared = false;
  // A resumed meeting whose earlier audio couldn't be measured yet: it ends without a known end
  // again, for recovery to measure.
  bool length_pending = false;
  engine::Engine engine = engine::Engine::Parakeet;

  audio_store::SlotHandle audio_slot;
  // What the stop could not write of the audio file for want of room: its finisher writes it
  // once there is room.
  std::unique_ptr<audio_store::AudioTail> audio_tail;
  metrics::Sink metric_sink;
  std::optional<Sampler> sampler;
  std::optional<SpeakerEntry> speakers;
  std::optional<NamePoller> names;
  std::optional<Busy> busy;

  bool quick() const { return memo && !resumed; }

  Recording() = default;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // A recording dropped without its finisher (a failed start or handler): the queues close,
  // the workers finish on their own and the sampler stops.
  ~Recording() {
    for (auto& f : feeds) f.queue = {};
    for (auto& w : workers)
      if (w.joinable()) w.detach();
    if (sampler) sampler->stop.send(true);
    if (names) names->stop->set();
    // The other side's audio is never left behind by a recording that ends without its pass.
    if (speakers) {
      {
        std::lock_guard lock(speakers->writer->mutex);
        speakers->writer->writer.reset();
      }
      std::error_code ec;
      std::filesystem::remove(speakers->keep_file, ec);
    }
  }
};

// Memory sampler body: the peak resident memory until a stop message (or the channel closes).
std::uint64_t sample_memory(util::Receiver<bool> stop, util::Clock& clock,
                            std::function<std::optional<std::uint64_t>()> probe);

// The level shown for a feed; 0 while paused.
float stream_level(StreamFeed& feed);

}  // namespace quill::notes
