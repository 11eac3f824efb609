// The dictation worker: one thread owns every bit of dictation state. It takes the events of the
// dictation channel one at a time, ticks every 50 ms while a press runs, and drives the press
// from the first key-down to the pasted text: the press state machine (hold, tap, hands-free),
// the audio intake with its 15-second pieces, the transcription of each piece, and the finish
// (tidy, snippets, styles, spacing, paste, history).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation/event.h"
#include "dictation/media.h"
#include "dictation/mic.h"
#include "dictation/os.h"
#include "dictation/polish_batches.h"
#include "dictation/polish_changes.h"
#include "dictation/style.h"
#include "engine/engine.h"
#include "engine/vad.h"
#include "metrics/metric.h"
#include "util/clock.h"

namespace quill::dictation {

class WordReporter;

// True while a press runs; read by the meeting side (the same flag call detection reads).
inline std::atomic<bool>& DICTATING = LISTENING;

enum class PhaseKind { Idle, Hold, Tap, HandsFree };

struct Phase {
  PhaseKind kind = PhaseKind::Idle;
  util::Clock::TimePoint at{};           // Hold: key-down; Tap: key-up; HandsFree: start
  util::Clock::TimePoint last_speech{};  // HandsFree only
  bool ending = false;                   // HandsFree only
};

// "idle", "hold", "tap", "hands-free".
std::string_view phase_name(PhaseKind kind);

// The latest finished dictation, for paste-last and polish.
struct LastDictation {
  std::optional<pid_t> pid;
  std::string text;
  std::uint64_t audio_ms = 0;
  engine::Engine engine = engine::Engine::Parakeet;
  std::optional<std::int64_t> history_id;
};

// A selection polish that the polish-selection shortcut can still undo.
struct SelectionUndo {
  std::optional<pid_t> pid;  // the frontmost application when the polish was pasted
  std::string selected;      // the selection before the polish
  std::string pasted;        // what replaced it
  util::Clock::TimePoint at{};
  std::int64_t clipboard_count = 0;  // right after the paste
};

enum class PressOutcome { not_started, started, needs_accessibility, signed_out };

// Where the press's text goes.
struct PressFocus {
  FocusTarget target;
  std::optional<std::string> app_id;
  std::vector<std::string> executables;
  bool own_app = false;
};

// What the setup step hands the worker.
struct WorkerSetup {
  Os* os = nullptr;
  util::Clock* clock = &util::system_clock();
  EventReceiver receiver;
  // Feeds the microphone's audio back to the worker (no microphone without one).
  EventSender sender;
  // Loads the shared engine for dictation; the voice-activity detector (none without one).
  std::function<engine::TranscribeResult<engine::BoxedEngine>(engine::Engine)> load_engine;
  std::function<std::unique_ptr<engine::Vad>()> load_vad;
  // Unloads the cached engine when nothing but the cache holds it (the idle release).
  std::function<void()> release_engine;
  std::function<bool()> sign_in_gate;  // true when none is given
  // While voice is failed or can't be set up: why, in a few words (the voice state's reason);
  // empty while it is being set up or ready. A press without an engine shows it.
  std::function<std::string()> voice_problem;
  // While voice can't come in this run whatever the user does (no signing key in this build, or
  // a setup that ended): why; else empty. A press then says why before it asks for a sign-in,
  // which couldn't help.
  std::function<std::string()> voice_blocked;
  // A call is detected or a meeting records: media is left playing (the flags of call
  // detection and of the meeting capture when none is given).
  std::function<bool()> media_blocked;
  std::shared_ptr<std::atomic<bool>> quick_note;
  std::shared_ptr<std::atomic<bool>> cloud;  // the Cloud switch
  std::function<void(engine::Engine, const metrics::Metric&)> metric;
  // Counts the words of every dictation handed over (none counted without one).
  std::shared_ptr<WordReporter> words;
  std::optional<std::string> language;
  std::string own_app_id = "quill";
};

class Worker {
 public:
  static constexpr auto HOLD_THRESHOLD = std::chrono::milliseconds(250);
  static constexpr auto DOUBLE_TAP = std::chrono::milliseconds(400);
  static constexpr auto TAIL_DRAIN = std::chrono::milliseconds(80);
  static constexpr auto SILENCE_LIMIT = std::chrono::seconds(60);
  static constexpr auto MAX_LENGTH = std::chrono::seconds(1800);
  static constexpr auto ENDING_NOTICE = std::chrono::seconds(15);
  static constexpr auto PRESS_TICK = std::chrono::milliseconds(50);
  static constexpr auto IDLE_TIMEOUT = std::chrono::seconds(1800);
  static constexpr std::uint32_t PIECE_SECONDS = 15;

  explicit Worker(WorkerSetup setup);
  ~Worker();

  // The thread body: turns until the channel closes.
  void run();
  // One turn: receive (with the turn's time-out), handle, then the checks. False once the
  // channel is closed.
  bool turn();
  // Handles one event as the loop does (tests drive the worker with it).
  void handle(Event event);
  // The per-turn checks (clipboard, live start, media, timers) at the clock's now.
  void checks();

  // --- Read by tests ---
  const Phase& phase() const { return phase_; }
  const std::optional<LastDictation>& last() const { return last_; }
  bool has_engine() const { return engine_ != nullptr; }
  std::size_t press_samples() const { return press_samples_; }
  const std::vector<std::string>& heard() const { return heard_; }
  std::size_t audio_left() const { return audio_.size(); }
  std::uint64_t skipped() const { return skipped_; }
  bool no_sound() const { return no_sound_; }
  void set_rate(std::uint32_t rate) { rate_ = rate; }
  std::uint32_t rate() const { return rate_; }
  const MediaKeeper& media() const { return media_; }
  const MicKeeper& mic() const { return mic_; }
  const std::optional<LastPolish>& last_polish() const { return last_polish_; }
  const std::optional<SelectionUndo>& selection_undo() const { return selection_undo_; }

  // How long after a selection polish the shortcut undoes it, and the selection size cap.
  static constexpr auto SELECTION_UNDO = std::chrono::seconds(8);
  static constexpr std::size_t SELECTION_CAP = 8000;
  static constexpr auto IN_PLACE_LIMIT = std::chrono::seconds(10);

  // The cut point of 15 s of press audio at `rate`: the end of the quietest 20 ms window of the
  // two seconds before the 15 s mark (the latest one on a tie).
  static std::size_t cut_point(std::span<const std::int16_t> audio, std::uint32_t rate);

 private:
  using TimePoint = util::Clock::TimePoint;
  void on_event(Event& event);
  // One handler for each kind of event, chosen by on_event.
  void handle(event::Press&);
  void handle(event::Release& e);
  void handle(event::Toggle&);
  void handle(event::BarClick&);
  void handle(event::BarHover& e);
  void handle(event::BarCancel&);
  void handle(event::Esc&);
  void handle(event::Audio& e);
  void handle(event::EngineChanged& e);
  void handle(event::SignInLoaded&);
  void handle(event::Woke&);
  void handle(event::PasteLast&);
  void handle(event::PasteText& e);
  void handle(event::PolishSettings& e);
  void handle(event::Language& e);
  void handle(event::Snippets& e);
  void handle(event::Style& e);
  void handle(event::Cues& e);
  void handle(event::DictionaryChanged& e);
  void handle(event::History& e);
  void handle(event::MicFailed&);
  void handle(event::PolishSelection&);
  void handle(event::PolishLast&);
  void handle(event::UndoPolish&);
  void handle(event::RetryPolish&);
  void prepare();
  void load_voice();
  PressOutcome on_press(TimePoint now);
  void after_outcome(PressOutcome outcome);
  void on_release(event::Release::How how);
  void on_toggle();
  void on_bar_click();
  void go_live(TimePoint now);
  void end_press(std::string_view reason);
  void cancel();
  void timers(TimePoint now);
  void drain_tail_audio();
  void intake(std::span<const std::int16_t> samples);
  std::optional<std::string> transcribe_piece(std::span<const std::int16_t> samples);
  std::optional<std::string> transcribe_chunk(std::span<const float> samples);
  std::vector<std::string> transcribe_tail();
  // The finish and its steps, in their order (worker.cpp).
  struct Finishing;
  struct Keeping;
  void finish(TimePoint now, std::string_view reason);
  bool transcribe_press(Finishing& f, std::string_view reason);
  void take_snippet(Finishing& f);
  void polish_at_finish(Finishing& f);
  void keep_copied(Finishing& f);
  void paste_dictation(Finishing& f);
  void keep_unpasted(const Finishing& f, std::string kept, std::optional<std::string> heard,
                     const Keeping& keep);
  Keeping keeping(const Finishing& f);
  void record_done(const Finishing& f, metrics::DictationResult result);
  static void drop_unchanged(std::optional<std::string>& heard, const std::string& text);
  bool remember(const Keeping& keep, const std::string& text, std::uint64_t audio_ms, bool pasted);
  void save_dictation(const Keeping& keep, const std::string& text,
                      const std::optional<std::string>& heard, const Finishing& f, bool remembered);
  std::pair<bool, bool> refocus_previous(const PressFocus& focus);
  void refocus_after_bar_click();
  PressFocus capture_focus();
  // Whether the history's excluded applications name the application by its id, its name or one
  // of its executable's names.
  bool excluded(const std::optional<std::string>& app_id,
                const std::optional<std::string>& app_name,
                const std::vector<std::string>& executables);
  void align_rate(std::uint32_t rate);
  void open_mic_ahead();
  void idle_release();
  void record(const metrics::Metric& metric);
  void handle_deferred();
  // Polish in place and the panel's undo and retry (polish_in_place.cpp).
  void on_polish_selection();
  void undo_selection(const SelectionUndo& undo);
  void on_polish_last();
  void on_undo_polish();
  void on_retry_polish();
  void show_polish_changes(LastPolish record);
  bool in_place_allowed();

  WorkerSetup setup_;
  Os& os_;
  util::Clock& clock_;

  // Press
  Phase phase_;
  bool key_down_ = false;
  // The hold's key went out of hearing: the next press or the voice bar ends it.
  bool unheard_ = false;
  // The tap was told only once the desktop's key repeat didn't come (GNOME's own shortcuts): it
  // may have been a short hold.
  bool late_tap_ = false;
  TimePoint press_start_{};
  TimePoint live_since_{};
  bool start_pending_ = false;
  bool press_marker_ = false;
  std::optional<PressFocus> press_focus_;
  std::optional<PressFocus> bar_focus_;
  bool press_secure_ = false;

  // Press audio
  std::uint32_t rate_ = 24000;
  std::vector<std::int16_t> audio_;
  std::vector<std::int16_t> vad_window_;
  std::size_t press_samples_ = 0;
  bool speech_heard_ = false;
  bool non_zero_ = false;
  bool no_sound_ = false;
  std::int16_t level_peak_ = 0;
  std::uint64_t level_count_ = 0;
  std::vector<std::string> heard_;
  std::vector<batches::Batch> batches_;  // polish requests sent while speaking
  std::vector<std::string> names_;
  std::uint64_t skipped_ = 0;
  bool piece_failed_ = false;

  // Voice
  engine::BoxedEngine engine_;
  std::unique_ptr<engine::Vad> vad_;
  bool vad_tried_ = false;
  std::optional<engine::Engine> choice_;
  bool sign_in_loaded_ = false;

  // Results and settings
  std::optional<LastDictation> last_;
  std::vector<std::string> vocabulary_;
  std::vector<Snippet> snippets_;
  style::Codes styles_ = style::NO_STYLES;
  std::vector<std::string> excluded_;
  bool history_on_ = true;
  event::PolishSettings polish_;
  bool sounds_ = false;
  bool mute_media_ = false;
  std::optional<TimePoint> last_warm_;
  std::optional<SelectionUndo> selection_undo_;
  std::optional<LastPolish> last_polish_;

  // Media and microphone
  MediaKeeper media_;
  MicKeeper mic_;
  bool mic_bluetooth_ = false;

  // Events taken during the tail drain, handled after the finish.
  std::vector<Event> deferred_;
};

// Counts whitespace-separated words.
std::uint64_t count_words(std::string_view text);
// The snippet key: lower case, letters and digits only, runs joined by single spaces.
std::string match_key(std::string_view text);
// Whether a space goes between `context` (the text before the caret) and `text`.
bool leading_space(std::string_view context, std::string_view text);
// `text` with its first letter lowered when `context` ends in an unfinished sentence and the
// text starts with a continuation word.
std::string continue_sentence(std::string_view context, std::string text);

}  // namespace quill::dictation
