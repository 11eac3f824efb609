/*
 * Turns key presses, voice bar clicks and microphone audio into text for the focused application,
 * all through one event loop. Each turn() waits for an event or a deadline, dispatches the event,
 * then runs checks() for what depends on the clock. A press moves phase_ out of Idle; while it
 * lasts, intake() gathers samples in audio_ and transcribes full pieces into heard_. finish() then
 * transcribes the rest, tidies it, looks for a snippet, polishes, and pastes or fills the unpasted
 * card. end_press() clears the press's state, so what the later steps need must be copied into
 * Finishing before it.
 */
#include "dictation/worker.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "capture/call_state.h"
#include "capture/notes.h"
#include "dictation/app_lists.h"
#include "dictation/dictation_log.h"
#include "dictation/tidy.h"
#include "dictation/word_reporter.h"
#include "engine/dictionary.h"
#include "engine/resample.h"
#include "metrics/sink.h"
#include "store/text_rules.h"
#include "util/log.h"
#include "util/text.h"
#include "util/ascii.h"

namespace quill::dictation {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// Kana, CJK ideographs, CJK punctuation and full-width forms, which are written without spaces
// between words. Hangul lies outside these ranges, so Korean text, which does use spaces, is
// treated like Latin text by leading_space().
bool wide_script(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

}  // namespace

std::string_view phase_name(PhaseKind kind) {
  switch (kind) {
    case PhaseKind::Idle:
      return "idle";
    case PhaseKind::Hold:
      return "hold";
    case PhaseKind::Tap:
      return "tap";
    case PhaseKind::HandsFree:
      return "hands-free";
  }
  // Reached only by a value outside the four kinds. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "idle";
}

std::uint64_t count_words(std::string_view text) { return util::count_words(text); }

// Reduces a text to its lower-case runs of letters and digits joined by single spaces, so that
// case, punctuation and spacing don't matter when snippet triggers are compared: "Sign-off,
// please!" becomes "sign off please". A text without letters or digits gives an empty key, which
// take_snippet() takes as no match.
std::string match_key(std::string_view text) {
  std::u32string lower = util::to_u32(util::to_lower(text));
  std::string key;
  std::u32string run;
  auto flush = [&] {
    // Several separators in a row flush an empty run, which must not add another space to the key.
    if (run.empty()) return;
    if (!key.empty()) key += ' ';
    key += util::to_utf8(run);
    run.clear();
  };
  for (char32_t c : lower) {
    if (util::is_alphabetic_or_number(c)) {
      run += c;
    } else {
      flush();
    }
  }
  // The last run has no separator after it, so it would be lost without this call.
  flush();
  return key;
}

// Tells whether a space belongs between the text before the caret and the text to paste. "Hello,"
// before "world" gives true; "Hello ", "(" or an empty context gives false.
bool leading_space(std::string_view context, std::string_view text) {
  std::u32string ctx = util::to_u32(context);
  if (ctx.empty()) return false;
  char32_t c = ctx.back();
  if (util::is_whitespace(c)) return false;
  bool letter_like = false;
  // A straight quote opens and closes with the same character, so the one before it decides. At
  // the very start, after white space or after an opening bracket it opens, and the text follows
  // directly; after anything else it closes a word and takes a space as a letter would.
  if (c == U'"' || c == U'\'') {
    if (ctx.size() == 1) return false;
    char32_t before = ctx[ctx.size() - 2];
    if (util::is_whitespace(before) || before == U'(' || before == U'[' || before == U'{')
      return false;
    letter_like = true;
  }
  // Curly closing quotes can stand in this list because their shape already tells them from
  // opening ones. Characters not listed, such as "/" or "-", take no space, so "src/" is continued
  // directly.
  static const std::u32string CLOSING = U".,!?;:)]}\u201d\u2019";
  if (!letter_like && !util::is_alphabetic_or_number(c) && CLOSING.find(c) == std::u32string::npos)
    return false;
  // A wide character may have passed the letter test above, so it is ruled out here on its own.
  if (wide_script(c)) return false;
  std::u32string t = util::to_u32(text);
  if (!t.empty() && (util::is_whitespace(t.front()) || wide_script(t.front()))) return false;
  return true;
}

std::string continue_sentence(std::string_view context, std::string text) {
  // Just the line the caret is on counts. Right after a line break it is empty, and the text keeps
  // its capital.
  auto nl = context.rfind('\n');
  std::string line = util::trim(nl == std::string_view::npos ? context : context.substr(nl + 1));
  // trim() also strips leading white space, which does not matter for the tests below.
  if (line.empty()) return text;
  // The ideographic full stop and the full-width exclamation and question marks end a sentence
  // too.
  for (std::string_view stop : {"\u3002", "\uff01", "\uff1f"})
    if (line.ends_with(stop)) return text;
  if (!store::looks_unfinished(line)) return text;
  auto words = util::words(text);
  if (words.empty()) return text;
  // Punctuation at the end of the first word is stripped below, so that "And," is looked up as
  // "and". Punctuation in front of the word stays in the key.
  std::u32string first = util::to_u32(util::to_lower(words.front()));
  while (!first.empty() && !util::is_alphabetic_or_number(first.back())) first.pop_back();
  std::string key = util::to_utf8(first);
  if (std::find(store::CONTINUATION_WORDS.begin(), store::CONTINUATION_WORDS.end(), key) ==
      store::CONTINUATION_WORDS.end())
    return text;
  std::u32string all = util::to_u32(text);
  std::size_t i = 0;
  while (i < all.size() && util::is_whitespace(all[i])) ++i;
  if (i == all.size()) return text;
  std::u32string head(1, all[i]);
  // Lower-casing works on strings and may return more than one character, so the result replaces
  // the one character whatever its length.
  std::u32string lowered = util::to_u32(util::to_lower(util::to_utf8(head)));
  all.replace(i, 1, lowered);
  return util::to_utf8(all);
}

// ---------------------------------------------------------------------------------------------

Worker::Worker(WorkerSetup setup)
    : setup_(std::move(setup)),
      os_(*setup_.os),
      clock_(*setup_.clock),
      mic_(os_, clock_, setup_.sender, [this](std::uint32_t rate) { align_rate(rate); }) {
  // These four hooks get defaults so that the rest of the code can call or dereference them
  // without a test. The others, such as metric, load_engine and voice_problem, may stay empty and
  // are tested where they are used. The os and clock pointers are dereferenced in the initializers
  // above, so they must be set.
  if (!setup_.sign_in_gate) setup_.sign_in_gate = [] { return true; };
  if (!setup_.quick_note) setup_.quick_note = std::make_shared<std::atomic<bool>>(false);
  if (!setup_.cloud) setup_.cloud = std::make_shared<std::atomic<bool>>(false);
  if (!setup_.media_blocked)
    setup_.media_blocked = [] { return notes::RECORDING.load() || call_detect::call_active(); };
  // The starting list, until a History event replaces it. Replacing it doesn't open these
  // applications to reading, because Keeping::may_read() asks is_never_read() separately.
  excluded_.assign(never_read_apps().begin(), never_read_apps().end());
}

// The worker may go in the middle of a press, with end_press() not yet run, and the media change
// made for that press has to be taken back.
Worker::~Worker() { media_.undo(os_); }

// Files a metric under the loaded engine and drops it when there is none. Code that knows the
// engine without having it loaded, such as the load failure in load_voice(), calls the hook
// directly.
void Worker::record(const metrics::Metric& metric) {
  if (setup_.metric && engine_) setup_.metric(engine_->id(), metric);
}

void Worker::run() {
  while (turn()) {
  }
}

// One round of the loop; false once the channel is closed and gives no more events. How long it
// waits depends on the state: PRESS_TICK during a press, so that the time limits are looked at
// often; until the next clipboard or microphone date when one is due; otherwise IDLE_TIMEOUT,
// after which the voice is released.
bool Worker::turn() {
  // Taken before the event is handled, so that the end of the round can tell that a press ended in
  // it.
  const bool pressing = phase_.kind != PhaseKind::Idle;
  auto now = clock_.now();
  util::Clock::TimePoint deadline;
  auto due = os_.clipboard_tick(now);
  const auto follow = pressing ? std::nullopt : mic_.follow_due();
  if (pressing) {
    deadline = now + PRESS_TICK;
  } else if (due || follow) {
    // A missing date counts as the far future, so the earlier real one wins: 300 ms and 2 s ahead
    // gives a wait of 300 ms. A date already past is raised to now and means no wait.
    deadline =
        std::max(now, std::min(due.value_or(TimePoint::max()), follow.value_or(TimePoint::max())));
  } else {
    deadline = clock_.deadline_after(IDLE_TIMEOUT);
  }
  auto event = setup_.receiver.recv_until(deadline, clock_);
  if (!event) {
    if (setup_.receiver.is_closed()) return false;
    // Just a full idle wait without any event releases the voice. A wake-up for the clipboard or
    // the microphone does not.
    if (!pressing && !due && !follow) idle_release();
  } else {
    handle(std::move(*event));
  }
  checks();
  // The follow-up of a press, whichever path ended it: the event, a time limit or an exception.
  // load_voice() runs here because an engine chosen during the press was not loaded then.
  if (pressing && phase_.kind == PhaseKind::Idle) {
    os_.emit("dictation-state", false);
    mic_.after_press(no_sound_);
    if (engine_) load_voice();
  }
  return true;
}

// Handles one event and keeps a failure inside it: a std::exception is logged and counted, the
// press is ended, and the loop goes on from Idle. Events put aside during the handling follow at
// once, before DICTATING is brought up to date.
void Worker::handle(Event event) {
  try {
    on_event(event);
  } catch (const std::exception& e) {
    log()->error("dictation: handling an event panicked, back to idle ({})", e.what());
    metrics::record(
        metrics::AppError{metrics::ErrorKind::worker_panic, std::nullopt, std::nullopt});
    if (phase_.kind != PhaseKind::Idle) {
      os_.bar(BarState::hidden);
      end_press("panicked");
    }
    os_.emit("dictation-state", false);
  }
  handle_deferred();
  DICTATING = phase_.kind != PhaseKind::Idle;
}

void Worker::handle_deferred() {
  while (!deferred_.empty()) {
    // The list is taken out before it is walked, since handle() comes back here and a drain may
    // put more events aside meanwhile. Adding to the vector being walked would invalidate the
    // loop's iterators.
    auto events = std::exchange(deferred_, {});
    for (auto& e : events) handle(std::move(e));
  }
}

// The work that depends on time or on what the last event changed. phase_ is read anew for each
// step because an earlier step may have changed it, and DICTATING is set again at the end because
// timers() can end the press.
void Worker::checks() {
  if (phase_.kind != PhaseKind::Idle) mic_.checks();
  if (phase_.kind == PhaseKind::Idle) mic_.follow();
  auto now = clock_.now();
  (void)os_.clipboard_tick(now);
  // The late start of a Bluetooth microphone: on_press() left start_pending_ set, and intake()
  // sets non_zero_ at the first sample that isn't zero.
  if (start_pending_ && non_zero_ && phase_.kind != PhaseKind::Idle) go_live(now);
  media_.upkeep(os_, phase_.kind == PhaseKind::Hold || phase_.kind == PhaseKind::HandsFree,
                live_since_, now, setup_.media_blocked);
  timers(now);
  DICTATING = phase_.kind != PhaseKind::Idle;
}

// Closes the microphone and lets go of the engine. choice_ stays, so the next prepare() loads the
// same voice again.
void Worker::idle_release() {
  mic_.close();
  if (!engine_ && !setup_.release_engine) return;
  engine_.reset();
  if (setup_.release_engine) setup_.release_engine();
  log()->info("dictation: idle, voice released");
}

// std::visit picks the handle() overload for the event's own type, so each type in the variant
// needs one.
void Worker::on_event(Event& event) {
  std::visit([this](auto& e) { handle(e); }, static_cast<event::Variant&>(event));
}

void Worker::handle(event::Press&) {
  // The voice is loaded before the clock is read for the press. The other way round, the loading
  // time would count towards the hold and could turn a tap into one.
  prepare();
  after_outcome(on_press(clock_.now()));
}

void Worker::handle(event::Release& e) { on_release(e.how); }

void Worker::handle(event::Toggle&) {
  prepare();
  on_toggle();
}

void Worker::handle(event::BarClick&) {
  prepare();
  on_bar_click();
}

// Notes who has the focus while the pointer is merely over the bar, because a click may bring
// Quill itself forward. on_bar_click() makes this the place where the press began; leaving the bar
// forgets it.
void Worker::handle(event::BarHover& e) {
  bar_focus_.reset();
  if (!e.hovered) return;
  auto focus = capture_focus();
  if (focus.target.pid > 0) bar_focus_ = std::move(focus);
}

void Worker::handle(event::BarCancel&) {
  // Must come before cancel(): end_press() clears press_focus_, which is the place to go back to
  // when no focus was noted on hover.
  refocus_after_bar_click();
  cancel();
}

void Worker::handle(event::Esc&) { cancel(); }

void Worker::handle(event::Audio& e) {
  mic_.on_audio(e.samples, phase_.kind != PhaseKind::Idle);
  // Samples that arrive in Idle are dropped by intake(), so a microphone opened ahead gathers no
  // audio for a later press.
  intake(e.samples);
}

void Worker::handle(event::EngineChanged& e) {
  choice_ = e.engine;
  // Until the sign-in state is loaded, a first choice of engine is just noted; the SignInLoaded
  // event then does the loading. During a press the engine isn't swapped either, and turn()
  // catches up when the press ends.
  if (choice_ && !engine_ && !sign_in_loaded_) return;
  if (phase_.kind == PhaseKind::Idle) {
    load_voice();
    open_mic_ahead();
  }
}

void Worker::handle(event::SignInLoaded&) {
  sign_in_loaded_ = true;
  if (phase_.kind == PhaseKind::Idle) {
    load_voice();
    open_mic_ahead();
  }
}

void Worker::handle(event::Woke&) {
  if (phase_.kind == PhaseKind::Idle && engine_) {
    // Half a second of silence at 16 kHz. It runs the model once after the machine woke, and the
    // result is thrown away.
    std::vector<float> silence(8000, 0.0f);
    (void)transcribe_chunk(silence);
  }
}

void Worker::handle(event::PasteLast&) {
  if (phase_.kind != PhaseKind::Idle || !last_) return;
  if (setup_.metric) setup_.metric(last_->engine, metrics::PasteLast{});
  pid_t pid = os_.frontmost_pid();
  // Kept with the dictation as the application its text now goes to. Zero or less means no known
  // application and is stored as none.
  last_->pid = pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
  if (!os_.paste_text(last_->text)) os_.unpasted(last_->text, true);
}

void Worker::handle(event::PasteText& e) {
  clock_.sleep_for(200ms);
  if (phase_.kind == PhaseKind::Idle && !os_.paste_text(e.text)) os_.unpasted(e.text, true);
}

void Worker::handle(event::PolishSettings& e) { polish_ = e; }

void Worker::handle(event::Language& e) {
  // An empty code clears the language, so the engine and the tidying are given none.
  setup_.language = e.code.empty() ? std::nullopt : std::optional<std::string>(e.code);
}

void Worker::handle(event::Snippets& e) { snippets_ = e.snippets; }

void Worker::handle(event::Style& e) { styles_ = e.codes; }

void Worker::handle(event::Cues& e) {
  sounds_ = e.sounds;
  mute_media_ = e.mute;
}

// transcribe_chunk() reads the list at each call, so a change during a press counts from the next
// piece on.
void Worker::handle(event::DictionaryChanged& e) { vocabulary_ = e.words; }

void Worker::handle(event::History& e) {
  excluded_ = e.excluded;
  history_on_ = e.save;
}

void Worker::handle(event::MicFailed&) {
  // During a press the microphone checks replace it.
  if (phase_.kind == PhaseKind::Idle) mic_.stream_failed();
}

void Worker::handle(event::PolishSelection&) { on_polish_selection(); }

void Worker::handle(event::PolishLast&) { on_polish_last(); }

void Worker::handle(event::UndoPolish&) { on_undo_polish(); }

void Worker::handle(event::RetryPolish&) { on_retry_polish(); }

// Makes voice and microphone facts current before a press begins. It does nothing during a press,
// whose engine must stay the same. The bar shows first, as the loading below holds up the loop.
void Worker::prepare() {
  if (phase_.kind != PhaseKind::Idle) return;
  if (!engine_ && choice_ && setup_.sign_in_gate()) os_.bar(BarState::getting_ready);
  load_voice();
  mic_bluetooth_ = MicKeeper::chosen_is_bluetooth();
}

void Worker::open_mic_ahead() {
  // Without a chosen voice, or signed out, the microphone isn't opened ahead of a press.
  if (choice_ && setup_.sender && setup_.sign_in_gate()) (void)mic_.open_ahead();
}

// Brings engine_ in line with choice_: no choice drops it, another id replaces it, the same id
// leaves it. After a failed load engine_ is empty, so the next call tries again and on_press()
// tells the user why voice isn't there.
void Worker::load_voice() {
  const auto t0 = clock_.now();
  if (!choice_) {
    engine_.reset();
    return;
  }
  if (!engine_ || engine_->id() != *choice_) {
    // The old engine is let go before the new one loads, so the worker doesn't hold both. A failed
    // load therefore doesn't fall back to the old one.
    engine_.reset();
    if (setup_.load_engine) {
      auto loaded = setup_.load_engine(*choice_);
      if (!loaded) {
        log()->warn("dictation: {} load failed: {}", engine::engine_name(*choice_),
                    loaded.error().text());
        if (setup_.metric)
          setup_.metric(*choice_, metrics::AppError{metrics::ErrorKind::dictation_model_load,
                                                    std::nullopt, std::nullopt});
      } else {
        engine_ = std::move(*loaded);
      }
    }
  }
  if (engine_ && !vad_ && !vad_tried_ && setup_.load_vad) {
    // Tried once in the worker's life, whether it works or not. Without it a hands-free dictation
    // has no silence limit and ends by itself at MAX_LENGTH.
    vad_tried_ = true;
    vad_ = setup_.load_vad();
    if (!vad_) log()->warn("dictation: VAD load failed, every piece is transcribed");
  }
  log()->debug("dictation: voice load took {} ms",
               duration_cast<milliseconds>(clock_.now() - t0).count());
}

// Decides by the phase what a key going down means. Within DOUBLE_TAP of a tap it turns that tap
// into hands-free; during hands-free or an unheard hold it finishes the dictation; otherwise it
// begins a new press if the gates below let it. The caller passes the outcome to after_outcome().
PressOutcome Worker::on_press(TimePoint now) {
  // A second press without a release between, such as key repeat, is ignored. Callers with no real
  // key must clear key_down_ themselves, or later presses would end here.
  if (key_down_) return PressOutcome::not_started;
  key_down_ = true;
  switch (phase_.kind) {
    case PhaseKind::Tap:
      if (now - phase_.at <= DOUBLE_TAP) {
        // end_press() isn't called, so what was said during the tap stays in the dictation. The
        // phase starts at this second press, and MAX_LENGTH counts from it.
        phase_ = Phase{PhaseKind::HandsFree, now, now, false};
        if (!start_pending_) os_.bar(BarState::hands_free);
        return PressOutcome::not_started;
      }
      // A second tap that came too late is treated like a hold whose release was missed: the old
      // press is dropped and a new one begins.
      [[fallthrough]];
    case PhaseKind::Hold:
      // A hold out of hearing ends at the next press, as a hands-free dictation does.
      if (unheard_) {
        finish(now, "second press");
        return PressOutcome::not_started;
      }
      os_.bar(BarState::hidden);
      end_press("single tap");
      break;
    case PhaseKind::HandsFree:
      finish(now, "second press");
      return PressOutcome::not_started;
    case PhaseKind::Idle:
      // With the phase already Idle this logs and plays nothing. It just clears what may be left,
      // so the new press starts with empty buffers.
      end_press("single tap");
      break;
  }
  // From here phase_ is Idle, and each gate that turns the press away leaves it so.
  if (setup_.quick_note->load()) return PressOutcome::not_started;
  // Matters just while no engine is loaded. It comes before the sign-in gate, so nobody is sent to
  // sign in for a voice that can't be set up.
  if (std::string why = setup_.voice_blocked ? setup_.voice_blocked() : std::string();
      !engine_ && !why.empty()) {
    log()->info("dictation: voice can't be set up: {}", why);
    os_.voice_unavailable(std::move(why));
    return PressOutcome::not_started;
  }
  if (!setup_.sign_in_gate()) {
    os_.bar(BarState::sign_in);
    return PressOutcome::signed_out;
  }
  if (!engine_) {
    // Voice that won't come by itself says why; otherwise it is on its way.
    std::string why = setup_.voice_problem ? setup_.voice_problem() : std::string();
    if (why.empty()) {
      os_.bar(BarState::getting_ready);
    } else {
      log()->info("dictation: voice isn't set up: {}", why);
      os_.voice_unavailable(std::move(why));
    }
    return PressOutcome::not_started;
  }
  if (!os_.accessibility_granted()) return PressOutcome::needs_accessibility;
  // A new press begins as a hold; on_toggle() and on_bar_click() change it to hands-free once this
  // method reports started.
  phase_ = Phase{PhaseKind::Hold, now, {}, false};
  press_start_ = now;
  no_sound_ = false;
  // Esc is claimed for the length of the press and given back in end_press().
  os_.claim_esc(true);
  // Set before go_live(), which clears it. While it stays set, the start cue, the media mute and
  // the listening bar are held back.
  start_pending_ = true;
  // A Bluetooth microphone goes live once it delivers sound (the loop's live start).
  if (!mic_bluetooth_) go_live(now);
  // Tells intake() to note the focus and the names on screen when the first audio of this press
  // arrives.
  press_marker_ = true;
  // Polish is warmed up at most once in 60 s: presses at 0, 20 and 70 s warm it at 0 and 70.
  if (polish_.cloud && setup_.cloud->load() && (!last_warm_ || now - *last_warm_ >= 60s)) {
    last_warm_ = now;
    os_.warm_polish();
  }
  return PressOutcome::started;
}

// Shows what became of a press. It is apart from on_press() so that on_toggle() and on_bar_click()
// can switch to hands-free before the microphone's start and the state event.
void Worker::after_outcome(PressOutcome outcome) {
  switch (outcome) {
    case PressOutcome::started:
      os_.emit("dictation-state", true);
      if (setup_.sender) mic_.press_start();
      break;
    case PressOutcome::needs_accessibility:
      os_.show_main();
      os_.emit("dictation-needs-accessibility", nullptr);
      break;
    case PressOutcome::signed_out:
      log()->info("dictation: signed out, asked to sign in");
      os_.show_main();
      os_.emit("dictation-needs-sign-in", nullptr);
      break;
    case PressOutcome::not_started:
      break;
  }
}

void Worker::on_release(event::Release::How how) {
  auto now = clock_.now();
  // Outside a hold the release just frees the key. Letting go after the second tap, for instance,
  // leaves the hands-free dictation running.
  if (phase_.kind != PhaseKind::Hold) {
    key_down_ = false;
    return;
  }
  if (how == event::Release::How::unheard) {
    // The key went where Quill can't hear it, so its release won't come: the hold keeps
    // listening until the user ends it (the next press, the voice bar), and its text goes where
    // the user is then, not back where the key went down.
    log()->info("dictation: the key went out of hearing while held; listening on until it ends");
    key_down_ = false;
    unheard_ = true;
    // Without a focus finish() skips the way back and pastes where the user is, and the cleared
    // marker keeps a first chunk of audio from noting one again. press_secure_ stays as it was, so
    // a password field noted before still counts.
    press_focus_.reset();
    press_marker_ = false;
    return;
  }
  // Measured before the drain, whose wait must not lengthen the hold. The same moment goes to
  // finish(), so the reported latency runs from the release and includes the drain.
  auto held = now - phase_.at;
  // A tap told late (the desktop's repeat had to not come first) is a tap all the same.
  const bool hold = how != event::Release::How::tap && held >= HOLD_THRESHOLD;
  // The drain only takes audio in (other events wait for the finish), so the press is still held.
  if (hold) drain_tail_audio();
  key_down_ = false;
  if (!hold) {
    // The phase's time is now the release, so DOUBLE_TAP runs from letting go to the next press.
    // Audio goes on being gathered meanwhile.
    phase_ = Phase{PhaseKind::Tap, now, {}, false};
    // Told late, a tap may have been a hold shorter than the keyboard's repeat delay: unless a
    // second press makes it hands-free, what was said in it is kept.
    late_tap_ = how == event::Release::How::tap;
  } else {
    finish(now, "released");
  }
}

// Starts or ends a hands-free dictation with one event. After a recent tap, on_press() itself
// makes the change to hands-free and reports not_started.
void Worker::on_toggle() {
  const auto now = clock_.now();
  // No release will follow, so no key is held.
  key_down_ = false;
  if (phase_.kind == PhaseKind::Hold || phase_.kind == PhaseKind::HandsFree) {
    finish(now, "second press");
    return;
  }
  auto outcome = on_press(now);
  // on_press() marked the key as down. Left so, it would turn away later presses, as no release
  // comes.
  key_down_ = false;
  if (outcome == PressOutcome::started) {
    phase_ = Phase{PhaseKind::HandsFree, now, now, false};
    if (!start_pending_) os_.bar(BarState::hands_free);
  }
  after_outcome(outcome);
}

// Takes in the audio spoken before the release that is still on its way. The deadline is set once,
// so arriving events don't push it back.
void Worker::drain_tail_audio() {
  auto deadline = clock_.now() + TAIL_DRAIN;
  while (true) {
    auto event = setup_.receiver.recv_until(deadline, clock_);
    if (!event) return;
    if (auto* audio = std::get_if<event::Audio>(&*event)) {
      intake(audio->samples);
    } else {
      // Handled once the finish is done, in the order they came.
      deferred_.push_back(std::move(*event));
    }
  }
}

// The microphone button of the voice bar. The focus is put back first, since the click may have
// brought Quill forward and the text must not go there by mistake.
void Worker::on_bar_click() {
  auto now = clock_.now();
  refocus_after_bar_click();
  switch (phase_.kind) {
    case PhaseKind::HandsFree:
      finish(now, "bar mic");
      return;
    case PhaseKind::Hold:
      // The voice bar stops a hold whose key Quill can't hear any more.
      if (unheard_) finish(now, "bar mic");
      return;
    case PhaseKind::Tap:
      return;
    case PhaseKind::Idle:
      break;
  }
  auto outcome = on_press(now);
  key_down_ = false;
  if (outcome == PressOutcome::started) {
    // The place noted on hover becomes the place the press began. Moving from an optional leaves
    // it engaged, so the reset is needed to make it empty.
    press_focus_ = std::move(bar_focus_);
    bar_focus_.reset();
    // intake() leaves a focus that is already set alone and then doesn't ask about a password
    // field, so it is asked here.
    if (press_focus_) press_secure_ = os_.focused_is_secure();
    phase_ = Phase{PhaseKind::HandsFree, now, now, false};
    if (!start_pending_) os_.bar(BarState::hands_free);
  }
  after_outcome(outcome);
}

// The moment the user is told to speak. on_press() calls this while the phase is still Hold, so
// the hands-free branch serves a late start from checks().
void Worker::go_live(TimePoint now) {
  start_pending_ = false;
  live_since_ = now;
  if (sounds_) os_.play_cue(true);
  if (mute_media_) media_.go_live();
  if (phase_.kind == PhaseKind::HandsFree) {
    os_.bar(phase_.ending ? BarState::ending : BarState::hands_free);
  } else {
    os_.bar(BarState::holding);
  }
}

// Called by mic_ with the microphone's sample rate. What was already gathered is converted, so a
// buffer holds one rate: 32000 samples at 16 kHz become about 96000 at 48 kHz, still 2 s. A rate
// of 0 is ignored because rate_ is a divisor elsewhere.
void Worker::align_rate(std::uint32_t rate) {
  if (rate == 0 || rate == rate_) return;
  audio_ = resample_i16(audio_, rate_, rate);
  vad_window_ = resample_i16(vad_window_, rate_, rate);
  // Multiplied in 64 bits, so a long press doesn't overflow where size_t has 32.
  press_samples_ = static_cast<std::size_t>(std::uint64_t{press_samples_} * rate / rate_);
  level_peak_ = 0;
  level_count_ = 0;
  // Set last, as the conversions above still need the old rate.
  rate_ = rate;
}

// Ends the press and clears its state; calling it in Idle is allowed and just clears. It doesn't
// touch the bar, so each caller sets what the bar shows. key_down_ and last_ are left as they are.
void Worker::end_press(std::string_view reason) {
  if (phase_.kind != PhaseKind::Idle) {
    log()->info("dictation: press ended ({}, {} ms, {})",
                reason == "esc" ? std::string_view("cancel") : phase_name(phase_.kind),
                duration_cast<milliseconds>(clock_.now() - press_start_).count(), reason);
    os_.claim_esc(false);
    media_.undo(os_);
    // The end cue plays just when the press went live and so had its start cue. This has to be
    // asked before start_pending_ is cleared below.
    if (sounds_ && !start_pending_) os_.play_cue(false);
  }
  phase_ = Phase{};
  start_pending_ = false;
  unheard_ = false;
  late_tap_ = false;
  audio_.clear();
  vad_window_.clear();
  heard_.clear();
  batches_.clear();
  names_.clear();
  press_samples_ = 0;
  level_count_ = 0;
  level_peak_ = 0;
  skipped_ = 0;
  speech_heard_ = false;
  non_zero_ = false;
  piece_failed_ = false;
  press_marker_ = false;
  press_focus_.reset();
  press_secure_ = false;
}

// Drops the press without pasting. If it had sound, its words are still transcribed and tidied for
// paste-last, but not polished, not written to history and not counted. The bar is hidden before
// the transcription, so the user doesn't wait for it.
void Worker::cancel() {
  if (phase_.kind != PhaseKind::Idle && engine_) record(metrics::DictationCancel{});
  if ((phase_.kind == PhaseKind::Hold || phase_.kind == PhaseKind::HandsFree) && non_zero_) {
    os_.bar(BarState::hidden);
    // Read before end_press() clears the sample count: 48000 samples at 16 kHz give 3000 ms.
    std::uint64_t audio_ms = press_samples_ * 1000 / rate_;
    auto pieces = transcribe_tail();
    std::string text = polish::tidy(setup_.language, pieces);
    // A password spoken into a password field is never kept for paste-last.
    if (!text.empty() && engine_ && !press_secure_)
      last_ = LastDictation{std::nullopt, text, audio_ms, engine_->id(), std::nullopt};
  }
  if (phase_.kind != PhaseKind::Idle) os_.bar(BarState::hidden);
  end_press("esc");
}

// The time limits of a tap and of a hands-free dictation; a hold has none here. Called once in
// every round through checks().
void Worker::timers(TimePoint now) {
  if (phase_.kind == PhaseKind::Tap) {
    // The counterpart of the test in on_press(): a gap of exactly DOUBLE_TAP is still a double
    // tap.
    if (now - phase_.at > DOUBLE_TAP) {
      if (late_tap_) return finish(now, "short press");
      os_.bar(BarState::hidden);
      end_press("single tap");
    }
    return;
  }
  if (phase_.kind != PhaseKind::HandsFree) return;
  auto start = phase_.at;
  auto last_speech = phase_.last_speech;
  // intake() sets the flag and this method uses it up. The silence therefore counts from this
  // check, not from the sample where speech was found.
  if (speech_heard_) {
    last_speech = now;
    speech_heard_ = false;
  }
  auto elapsed = now - start;
  auto remaining = elapsed >= MAX_LENGTH ? std::chrono::nanoseconds::zero() : MAX_LENGTH - elapsed;
  std::chrono::nanoseconds left;
  // The silence limit needs the speech detector. Without it just the length limit applies.
  if (vad_) {
    auto quiet = now - last_speech;
    if (quiet > SILENCE_LIMIT) {
      finish(now, remaining == std::chrono::nanoseconds::zero() ? "max length" : "silence");
      return;
    }
    if (remaining == std::chrono::nanoseconds::zero()) {
      finish(now, "max length");
      return;
    }
    // The nearer of the two limits: with 100 s of length left and 10 s until the silence limit, 10
    // s are left.
    left = std::min<std::chrono::nanoseconds>(remaining, SILENCE_LIMIT - quiet);
  } else {
    if (remaining == std::chrono::nanoseconds::zero()) {
      finish(now, "max length");
      return;
    }
    left = remaining;
  }
  bool ending = left <= ENDING_NOTICE;
  bool was = phase_.ending;
  // Start and last speech are carried over. When the user speaks again last_speech moves on, left
  // grows, and ending can turn false again; the bar is updated just when it changes.
  phase_ = Phase{PhaseKind::HandsFree, start, last_speech, ending};
  if (ending != was && !start_pending_) os_.bar(ending ? BarState::ending : BarState::hands_free);
}

// Describes the application in front. A pid of zero or less means there is no target; the other
// fields then stay empty, and callers don't keep the result.
PressFocus Worker::capture_focus() {
  PressFocus focus;
  focus.target = os_.focus_target();
  if (focus.target.pid <= 0) return focus;
  focus.app_id = os_.frontmost_app_id();
  focus.executables = os_.frontmost_executables();
  focus.own_app = focus.app_id && *focus.app_id == setup_.own_app_id;
  return focus;
}

// Takes in one chunk of a press's audio: notes the focus at the first chunk, watches for speech in
// hands-free, updates the level shown on the bar, and transcribes a piece as soon as enough has
// gathered. That leaves finish() just the last part to transcribe.
void Worker::intake(std::span<const std::int16_t> samples) {
  if (phase_.kind == PhaseKind::Idle) return;
  if (press_marker_) {
    press_marker_ = false;
    // These names join the vocabulary of each transcription in this press, until end_press()
    // clears them.
    names_ = os_.focused_names();
    if (!press_focus_) {
      auto focus = capture_focus();
      if (focus.target.pid > 0) {
        press_focus_ = std::move(focus);
        // Whether the user is typing a password, noted where the text will go.
        press_secure_ = os_.focused_is_secure();
      }
    }
  }
  if (phase_.kind == PhaseKind::HandsFree && vad_) {
    vad_window_.insert(vad_window_.end(), samples.begin(), samples.end());
    // Speech is looked for in windows of at least one second, each thrown away after its test. The
    // silence in timers() is therefore known in steps of about a second.
    if (vad_window_.size() >= rate_) {
      auto clip = engine::resample_to_16k(vad_window_, rate_);
      if (engine::vad::has_speech(*vad_, clip)) speech_heard_ = true;
      vad_window_.clear();
    }
  }
  audio_.insert(audio_.end(), samples.begin(), samples.end());
  press_samples_ += samples.size();
  for (auto s : samples) {
    if (s != 0) non_zero_ = true;
    // The magnitude of -32768 is 32768, which doesn't fit 16 bits, so it is taken as 32767.
    std::int16_t a = s == -32768 ? std::int16_t(32767) : std::int16_t(s < 0 ? -s : s);
    level_peak_ = std::max(level_peak_, a);
  }
  level_count_ += samples.size();
  // About 20 levels a second: at 48 kHz one for every 2400 samples or more. The value lies between
  // 0 and 1.
  if (level_count_ >= rate_ / 20) {
    os_.emit_bar("voice-level", static_cast<float>(level_peak_ / 32767.0));
    level_peak_ = 0;
    level_count_ = 0;
  }
  if (audio_.size() >= std::size_t{PIECE_SECONDS} * rate_) {
    // What follows the cut stays in audio_ and begins the next piece, so no sample is lost and
    // heard_ keeps the order of speech.
    std::size_t cut = cut_point(audio_, rate_);
    std::vector<std::int16_t> piece(audio_.begin(), audio_.begin() + cut);
    audio_.erase(audio_.begin(), audio_.begin() + cut);
    if (auto text = transcribe_piece(piece)) heard_.push_back(std::move(*text));
    // Never for a password field: its words don't leave the machine.
    if (polish_.cloud && setup_.cloud->load() && polish_.automatic && !press_secure_)
      batches::step(os_, batches_, polish::tidy(setup_.language, heard_),
                    press_samples_ * 1000 / rate_);
  }
}

// Finds where to cut a piece with the least risk of splitting a word: after the quietest 20 ms
// between 13 s and 15 s. At 16 kHz that is 100 windows of 320 samples, from sample 208000 to
// 240000.
std::size_t Worker::cut_point(std::span<const std::int16_t> audio, std::uint32_t rate) {
  // At least one sample, since a step of zero would never leave the loop below.
  const std::size_t n = std::max<std::size_t>(1, rate / 50);
  const std::size_t begin = std::size_t{13} * rate;
  const std::size_t end = std::size_t{15} * rate;
  std::optional<std::size_t> best_end;
  std::uint64_t best = 0;
  for (std::size_t at = begin; at + n <= end && at + n <= audio.size(); at += n) {
    std::uint64_t loud = 0;
    for (std::size_t i = at; i < at + n; ++i)
      loud += static_cast<std::uint64_t>(std::abs(int(audio[i])));
    // Of equally quiet windows the later wins, so pure silence is cut at the end of the range and
    // the piece is as long as possible.
    if (!best_end || loud <= best) {
      best = loud;
      best_end = at + n;
    }
  }
  // Audio too short for even one window is taken whole.
  return best_end.value_or(std::min(end, audio.size()));
}

// Transcribes one piece of the press. No value can mean two things, told apart by the counters: no
// speech found adds to skipped_, while a failed transcription sets piece_failed_, which later
// tells the user that a part was lost.
std::optional<std::string> Worker::transcribe_piece(std::span<const std::int16_t> samples) {
  auto clip = engine::resample_to_16k(samples, rate_);
  if (vad_ && !engine::vad::has_speech(*vad_, clip)) {
    ++skipped_;
    return std::nullopt;
  }
  auto text = transcribe_chunk(clip);
  // A failed transcription gets one more try with the same audio. An empty text is a result and
  // isn't tried again.
  if (!text) text = transcribe_chunk(clip);
  if (!text && engine_) {
    piece_failed_ = true;
    record(metrics::AppError{metrics::ErrorKind::dictation_transcribe, std::nullopt, std::nullopt});
  }
  return text;
}

// Runs the engine on 16 kHz samples and joins its segments with single spaces. The user's words
// and the names from the screen go in twice: as hints to the engine, and to the dictionary step on
// its output.
std::optional<std::string> Worker::transcribe_chunk(std::span<const float> samples) {
  if (!engine_) return std::nullopt;
  engine::TranscribeOptions options;
  options.words = vocabulary_;
  options.words.insert(options.words.end(), names_.begin(), names_.end());
  options.language = setup_.language;
  auto result = engine_->transcribe(samples, options);
  if (!result) {
    log()->warn("dictation: transcribe failed: {}", result.error().text());
    return std::nullopt;
  }
  std::string joined;
  for (const auto& segment : *result) {
    auto t = util::trim(segment.text);
    if (t.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  return engine::dictionary::apply(joined, options.words);
}

// Transcribes what is left and returns all the texts of the press in order. audio_ and heard_ are
// empty afterwards, so anything counted from them must be read before.
std::vector<std::string> Worker::transcribe_tail() {
  if (!audio_.empty()) {
    auto rest = std::exchange(audio_, {});
    if (auto text = transcribe_piece(rest)) heard_.push_back(std::move(*text));
  }
  return std::exchange(heard_, {});
}

// One match is enough, with an entry compared to the id, the name and each executable. ASCII case
// doesn't matter: "Firefox" matches "firefox". A missing id or name matches nothing.
bool Worker::excluded(const std::optional<std::string>& app_id,
                      const std::optional<std::string>& app_name,
                      const std::vector<std::string>& executables) {
  for (const auto& entry : excluded_) {
    if ((app_id && util::ascii_equal_ci(entry, *app_id)) || (app_name && util::ascii_equal_ci(entry, *app_name)))
      return true;
    for (const auto& exe : executables)
      if (util::ascii_equal_ci(entry, exe)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The finish

// One finish as its steps hand it on.
struct Worker::Finishing {
  TimePoint press_end{};
  std::optional<PressFocus> focus;  // where the press began
  bool press_secure = false;        // a password field there
  bool hands_free = false;
  bool piece_failed = false;
  std::uint64_t audio_ms = 0;
  // From the end of the press until the text is ready, without the time polish takes.
  std::uint64_t latency_ms = 0;
  std::vector<batches::Batch> sent;  // polish requests sent while speaking
  std::string text;
  // Once set, it is pasted in place of the text, and polish, styling and sentence casing are
  // skipped.
  std::optional<std::string> snippet;
  std::optional<std::string> heard;  // the text before polish, where polish ran
  std::optional<PolishFailure> polish_failure;
  std::optional<std::string> polish_label;  // where polish ran
};

// What a finished dictation may leave behind, judged both where its text goes now and where the
// press began, whether it is pasted or kept in the unpasted card: a password field at either
// keeps nothing (no paste-last, no history row, no reading of the field, no card text), and an
// application on the excluded list at either gets no history row and none of its text read.
struct Worker::Keeping {
  std::optional<std::string> app_id;  // where the text goes now
  std::optional<std::string> app_name;
  std::vector<std::string> executables;
  bool secret = false;
  bool excluded = false;
  bool history = false;  // a history row may be written

  // The text before the caret may be read (a never-read application never is).
  bool may_read() const {
    return !secret && !excluded && !(app_id && is_never_read(*app_id)) &&
           !(app_name && is_never_read(*app_name)) &&
           std::none_of(executables.begin(), executables.end(),
                        [](const std::string& exe) { return is_never_read(exe); });
  }
};

// Asks what is in front at this moment, so it has to run after the attempt to put the focus back.
// finish() sees to that on both of its paths.
Worker::Keeping Worker::keeping(const Finishing& f) {
  Keeping keep;
  keep.app_id = os_.frontmost_app_id();
  keep.app_name = os_.focused_app_name();
  keep.executables = os_.frontmost_executables();
  // The focus noted at the press has no application name, so that place is judged by its id and
  // executables.
  keep.excluded = excluded(keep.app_id, keep.app_name, keep.executables) ||
                  (f.focus && excluded(f.focus->app_id, std::nullopt, f.focus->executables));
  keep.secret = os_.focused_is_secure() || f.press_secure;
  keep.history = history_on_ && !keep.excluded && !keep.secret;
  return keep;
}

// The press's text, from its last audio to where it goes: pasted where the press began, or kept
// in the unpasted card when the focus won't go back there or the paste fails.
void Worker::finish(TimePoint press_end, std::string_view reason) {
  Finishing f;
  f.press_end = press_end;
  // Focus and password flag are taken before transcribe_press(), whose end_press() clears them.
  f.focus = std::exchange(press_focus_, std::nullopt);
  f.press_secure = press_secure_;
  if (!transcribe_press(f, reason)) return;
  // Comes before the polish, which is skipped when a snippet was found.
  take_snippet(f);
  f.latency_ms = duration_cast<milliseconds>(clock_.now() - press_end).count();
  polish_at_finish(f);
  // The text never goes into another application than the one the press began in.
  if (f.focus && !refocus_previous(*f.focus).first) return keep_copied(f);
  paste_dictation(f);
}

// The press's words, tidied, with the press ended; false when there are none (no sound, nothing
// heard), the bar then saying so.
bool Worker::transcribe_press(Finishing& f, std::string_view reason) {
  // No sample differed from zero, or none came. no_sound_ is passed on to the microphone when
  // turn() follows up the press.
  if (!non_zero_) {
    end_press(std::string(reason) + ", no sound");
    no_sound_ = true;
    os_.bar(BarState::no_sound);
    return false;
  }
  no_sound_ = false;
  f.hands_free = phase_.kind == PhaseKind::HandsFree;
  os_.bar(BarState::processing);
  // Counted before transcribe_tail() empties both lists: 1 skipped piece, 2 heard and some audio
  // left make 4.
  const std::size_t chunks = skipped_ + heard_.size() + (audio_.empty() ? 0 : 1);
  auto texts = transcribe_tail();
  f.audio_ms = press_samples_ * 1000 / rate_;
  std::uint64_t words = 0;
  for (const auto& t : texts) words += count_words(t);
  log()->info("dictation: asr {} words from {:.1f} s audio ({} chunks, {} without speech)", words,
              f.audio_ms / 1000.0, chunks, skipped_);
  // Words a minute compared without dividing: for 30 s of audio the line is 20 words, so 19 warn
  // (1140000 < 1200000) and 20 don't.
  if (f.audio_ms > 20000 && words * 60000 < f.audio_ms * 40)
    log()->warn("dictation: asr under 40 words a minute, words may be missing");
  // The flag and the polish requests are copied out here because end_press() clears them.
  f.piece_failed = piece_failed_;
  f.sent = std::exchange(batches_, {});
  end_press(reason);
  f.text = polish::tidy(setup_.language, texts);
  // The count above is the engine's: a word it heard several times over is one word here.
  if (const std::uint64_t kept = count_words(f.text); kept < words)
    log()->info("dictation: tidy kept {} of the {} words (fillers and repeats dropped)", kept,
                words);
  if (f.piece_failed) os_.part_lost();
  if (f.text.empty()) {
    os_.bar(f.piece_failed ? BarState::part_lost : BarState::hidden);
    return false;
  }
  return true;
}

// The snippet whose trigger is the whole utterance (the last of equal ones).
void Worker::take_snippet(Finishing& f) {
  // The whole utterance has to match, by key: "My address." finds the trigger "my address", while
  // a sentence that contains those words doesn't.
  const auto key = match_key(f.text);
  if (key.empty()) return;
  for (auto it = snippets_.rbegin(); it != snippets_.rend(); ++it)
    if (match_key(it->trigger) == key) {
      f.snippet = it->text;
      return;
    }
}

// Cloud polish of the text, never of a snippet nor of a password field's words.
void Worker::polish_at_finish(Finishing& f) {
  if (f.snippet || !polish_.cloud || !setup_.cloud->load() || !polish_.automatic || f.press_secure)
    return;
  // Kept to compare with the polished text, and stored in the history row when the words differ.
  f.heard = f.text;
  auto result =
      batches::finish(os_, std::exchange(f.sent, {}), f.text, f.audio_ms, vocabulary_, clock_);
  f.text = std::move(result.text);
  // A failure is noted for the bar; the text goes on to the paste either way.
  f.polish_failure = result.failure;
  f.polish_label = std::move(result.label);
}

void Worker::record_done(const Finishing& f, metrics::DictationResult result) {
  if (!engine_) return;
  // Counts the words of the dictated text, not those of a snippet pasted in its place.
  const auto words = std::uint32_t(count_words(f.text));
  if (result == metrics::DictationResult::pasted)
    record(metrics::Dictation{words, f.latency_ms, f.audio_ms});
  record(metrics::DictationDone{
      f.audio_ms / 1000.0, words,
      f.hands_free ? metrics::DictationMode::hands_free : metrics::DictationMode::hold, result});
}

// The focus won't go back where the press began: the text, unstyled, waits in the card.
void Worker::keep_copied(Finishing& f) {
  log()->warn("dictation: focus would not go back to where the dictation started, copied");
  record_done(f, metrics::DictationResult::copied);
  if (f.polish_label) log()->info("dictation polish: copied {}", *f.polish_label);
  const Keeping keep = keeping(f);
  keep_unpasted(f, f.snippet ? *f.snippet : f.text, std::move(f.heard), keep);
}

// The text styled for where it goes, spaced and cased against what is before the caret, pasted,
// and then kept as the rule allows.
void Worker::paste_dictation(Finishing& f) {
  record_done(f, metrics::DictationResult::pasted);
  const Keeping keep = keeping(f);
  std::string paste = f.snippet ? *f.snippet : style::apply_for_app(styles_, keep.app_id, f.text);
  // The heard text is styled the same way, so that drop_unchanged() finds the differences made by
  // polish and not those made by style.
  if (f.heard) *f.heard = style::apply_for_app(styles_, keep.app_id, *f.heard);
  drop_unchanged(f.heard, paste);
  const bool context_read = keep.may_read();
  bool space = false;
  // Without a context, because reading isn't allowed or gave nothing, the text gets neither a
  // space nor a lowered first letter.
  if (auto context = context_read ? os_.before_caret() : std::nullopt) {
    space = leading_space(*context, paste);
    if (!f.snippet) paste = continue_sentence(*context, std::move(paste));
  }
  // Comes before the history row, whose id is stored in last_. When the paste fails,
  // keep_unpasted() calls remember() again and replaces this entry with one that has no
  // application.
  const bool remembered = remember(keep, paste, f.audio_ms, true);
  // The space goes into the paste alone; paste-last, history and the word count get the text
  // without it.
  if (!os_.paste_text(space ? " " + paste : paste)) {
    if (f.polish_label) log()->info("dictation polish: copied {}", *f.polish_label);
    keep_unpasted(f, paste, std::move(f.heard), keep);
    return;
  }
  if (setup_.words) setup_.words->count(paste);
  if (f.polish_label) log()->info("dictation polish: pasted {}", *f.polish_label);
  save_dictation(keep, paste, f.heard, f, remembered);
  // A lost part outranks a failed polish, as the bar shows one state.
  os_.bar(f.piece_failed ? BarState::part_lost
                         : (f.polish_failure ? BarState::polish_failed : BarState::pasted));
  // The steps below read last_, which belongs to this dictation just when remember() kept it.
  if (!remembered) return;
  if (f.heard)
    show_polish_changes(
        LastPolish{last_->pid, last_->history_id, *f.heard, paste, f.audio_ms, false});
  if (context_read) os_.watch_corrections(last_->text);
}

// The unpasted card, with the dictation kept as the rule allows.
void Worker::keep_unpasted(const Finishing& f, std::string kept, std::optional<std::string> heard,
                           const Keeping& keep) {
  // Held for the user to copy: the dictation is done and its words count as handed over.
  if (setup_.words) setup_.words->count(kept);
  drop_unchanged(heard, kept);
  const bool remembered = remember(keep, kept, f.audio_ms, false);
  // The second argument tells the card whether it may show the text; a spoken password is not
  // shown.
  os_.unpasted(kept, !keep.secret);
  save_dictation(keep, kept, heard, f, remembered);
}

// The heard text goes when it has the words of the text as given, one by one.
void Worker::drop_unchanged(std::optional<std::string>& heard, const std::string& text) {
  // The texts are split at white space, so a different spacing counts as unchanged, while a
  // changed comma or capital counts as a change.
  if (heard && util::whitespace_words(*heard) == util::whitespace_words(text)) heard.reset();
}

// The last dictation, for paste-last and polish, unless the rule keeps nothing (a spoken
// password); the application it went to when it was pasted. True when it was kept.
bool Worker::remember(const Keeping& keep, const std::string& text, std::uint64_t audio_ms,
                      bool pasted) {
  if (!engine_ || keep.secret) return false;
  std::optional<pid_t> pid;
  if (pasted)
    if (pid_t front = os_.frontmost_pid(); front > 0) pid = front;
  last_ = LastDictation{pid, text, audio_ms, engine_->id(), std::nullopt};
  return true;
}

// The history row, where the rule allows one; its id goes to the dictation just kept.
void Worker::save_dictation(const Keeping& keep, const std::string& text,
                            const std::optional<std::string>& heard, const Finishing& f,
                            bool remembered) {
  if (!keep.history) return;
  NewDictation d{text,       keep.app_name, keep.app_id, heard, count_words(text),
                 f.audio_ms, f.latency_ms};
  // Without remembered, last_ may be empty or hold an earlier dictation, which must not get this
  // row's id.
  if (auto id = os_.save_history(d); id && remembered) last_->history_id = *id;
}

// Puts the focus back where it was and returns whether that worked and whether it took more than
// one try. Success means that Quill isn't in front any more, or that the place was Quill's own
// window; an unknown front application counts as success. Quill may come forward late, so it tries
// again every 100 ms for up to 500 ms.
std::pair<bool, bool> Worker::refocus_previous(const PressFocus& focus) {
  auto deadline = clock_.now() + 500ms;
  if (!os_.refocus(focus.target)) return {false, false};
  if (focus.own_app) return {true, false};
  auto front = os_.frontmost_app_id();
  if (!front || *front != setup_.own_app_id) return {true, false};
  if (clock_.now() >= deadline) return {false, true};
  while (true) {
    clock_.sleep_for(100ms);
    if (!os_.refocus(focus.target)) return {false, true};
    front = os_.frontmost_app_id();
    if (!front || *front != setup_.own_app_id) return {true, true};
    if (clock_.now() >= deadline) return {false, true};
  }
}

// Undoes the change of focus a click on the bar may cause, and logs which case it was. With no
// focus noted there is nothing to go back to.
void Worker::refocus_after_bar_click() {
  auto front = os_.frontmost_app_id();
  bool came_forward = front && *front == setup_.own_app_id;
  // The place noted on hover comes first, being the newer one; otherwise it is where the running
  // press began.
  std::optional<PressFocus>* slot = bar_focus_ ? &bar_focus_ : &press_focus_;
  std::string front_text = front.value_or("unknown");
  if (!*slot) {
    log()->info(
        "dictation: bar click, frontmost {}, before it unknown, Quill {} at the click, nothing "
        "to restore",
        front_text, came_forward ? "came forward" : "stayed behind");
    return;
  }
  const PressFocus& target = **slot;
  // Leaves Quill time to come forward after the click, so that the check in refocus_previous()
  // sees it. Not needed when the place is Quill's own window.
  if (!target.own_app) clock_.sleep_for(100ms);
  auto [restored, retried] = refocus_previous(target);
  std::string outcome = came_forward ? "Quill came forward at the click"
                        : retried    ? "Quill came forward after the click"
                                     : "Quill stayed behind";
  std::string line = fmt::format("dictation: bar click, frontmost {}, before it {}, {}", front_text,
                                 target.app_id.value_or("unknown"), outcome);
  if (restored && (retried || came_forward)) {
    log()->info("{}, restore done", line);
  } else if (restored) {
    log()->info("{}, restore not needed", line);
  } else {
    log()->warn("{}, restore failed, focus would not go back", line);
  }
}

}  // namespace quill::dictation
