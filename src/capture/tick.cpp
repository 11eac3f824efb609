// The recording's tick: speech and silence, limits and countdowns, the status record, the tray,
// the voice bar and the automatic stop.
#include <spdlog/spdlog.h>

#include "capture/call_state.h"
#include "capture/internal.h"
#include "shell/shell.h"

namespace quill::notes {

namespace {

// Counted in recorded time, like the other limits here, so a pause freezes it.
constexpr std::int64_t COUNTDOWN_MS = 15'000;
constexpr std::int64_t SILENCE_MS = 180'000;
constexpr std::int64_t WARNING_MS = 300'000;
constexpr std::int64_t THEM_SILENT_MS = 30'000;
constexpr std::int64_t MIC_DEAD_MS = 10'000;
// Compared with each feed's backlog on its own, not with their sum.
constexpr std::uint64_t CATCHING_UP = 96'000;

util::Json nullable(std::optional<std::int64_t> v) {
  return v ? util::Json(*v) : util::Json(nullptr);
}

// Decides whether a status is worth sending. The levels are skipped because they change all the
// time, and ms counts by whole seconds: 1'000 and 1'999 are the same, 1'999 and 2'000 are not.
// Only the keys of a are walked, which is enough while both records have the same keys.
bool same_status(const util::Json& a, const util::Json& b) {
  for (auto it = a.begin(); it != a.end(); ++it) {
    const auto& key = it.key();
    if (key == "mic" || key == "system") continue;
    if (key == "ms") {
      if (a["ms"].get<std::int64_t>() / 1000 != b["ms"].get<std::int64_t>() / 1000) return false;
      continue;
    }
    if (!b.contains(key) || b[key] != *it) return false;
  }
  return true;
}

}  // namespace

// Needs a recording in c.rec, which is not checked. The automatic stop at the end takes the
// recording out, so a caller must look at c.rec again afterwards.
void tick(ControllerState& c) {
  auto& rec = *c.rec;
  auto& deps = c.deps;
  auto* app = deps.app;
  const auto now = deps.clock->now();

  // Speech.
  const bool sys_speech = rec.feeds[1].speech->exchange(false);
  std::int64_t t = rec.clock->recorded_ms();
  // Reading the flag also clears it, so speech heard between two ticks counts once, at this tick's
  // time.
  const bool mic_speech = rec.feeds[0].speech->exchange(false);
  if ((sys_speech || mic_speech) && !rec.limit_reached) {
    rec.last_speech = t;
    rec.countdown_start.reset();
  }
  // Limit and silence.
  if (rec.limit && t >= *rec.limit && !rec.limit_reached) {
    // Stays set from tick to tick, and from now on speech no longer clears the countdown. A
    // countdown that silence already started keeps its earlier start.
    rec.limit_reached = true;
    if (!rec.countdown_start) rec.countdown_start = t;
  } else if (!rec.countdown_start && std::max<std::int64_t>(0, t - rec.last_speech) >= SILENCE_MS) {
    // Starts at this tick, not at the moment the silence grew long enough, so a late tick still
    // gives the full 15 seconds.
    rec.countdown_start = t;
  }
  // Countdown.
  std::optional<std::int64_t> countdown;
  bool stop_due = false;
  if (rec.countdown_start) {
    const std::int64_t e = std::max<std::int64_t>(0, t - *rec.countdown_start);
    // Rounded up so that 0 is never shown: 13'999 ms left gives 14, 500 ms gives 1, and at 15'000
    // ms elapsed the stop is due.
    if (e < COUNTDOWN_MS)
      countdown = (COUNTDOWN_MS - e + 999) / 1000;
    else
      stop_due = true;
  }
  // Limit warning.
  std::optional<std::int64_t> warning;
  // Minutes are rounded up too, so 0 means the limit itself: 299'999 ms left gives 5, 240'000
  // gives 4.
  if (rec.limit_reached)
    warning = 0;
  else if (rec.limit && t < *rec.limit && *rec.limit - t <= WARNING_MS)
    warning = (*rec.limit - t + 59'999) / 60'000;
  // Levels.
  const float mic = stream_level(rec.feeds[0]);
  const float sys = stream_level(rec.feeds[1]);
  t = rec.clock->recorded_ms();
  // The other side silent during a call.
  if (sys > 0.0f || rec.memo || sys_speech || !call_detect::call_active()) rec.system_baseline = t;
  // The baseline was just moved to t if the other side made a sound, no call is on or this is a
  // memo, so the difference is one unbroken quiet stretch within a call.
  const bool them_silent = t - rec.system_baseline >= THEM_SILENT_MS && !rec.clock->paused();
  // A microphone that sends only silence.
  util::Json mic_dead = nullptr;
  const bool sound = rec.feeds[0].sound->exchange(false);
  if (rec.feeds[0].muted->load() || sound || rec.clock->paused()) {
    rec.mic_baseline = t;
    rec.mic_reopened = false;
  } else {
    const std::int64_t d = t - rec.mic_baseline;
    if (d < MIC_DEAD_MS) {
      // Keeps the warning up while a reopened microphone gets its own ten seconds; without this it
      // would vanish and come back.
      if (rec.mic_reopened) mic_dead = "silent";
    } else {
      mic_dead = rec.mic_reopened ? "still" : "silent";
    }
  }
  if (!mic_dead.is_null() && !rec.mic_logged) {
    nlog().warn("notes: mic sending only silence");
    rec.mic_logged = true;
  }
  // Tray.
  if (!rec.memo) deps.desk.tray(TrayState::Recording, t + rec.resume_offset);
  // Status.
  t = rec.clock->recorded_ms();
  const bool catching_up =
      rec.feeds[0].backlog->load() > CATCHING_UP || rec.feeds[1].backlog->load() > CATCHING_UP;
  std::vector<std::string> people;
  {
    std::lock_guard lock(rec.people->mutex);
    people = rec.people->names;
  }
  bool audio_unsaved = false;
  if (rec.audio_slot) {
    std::lock_guard lock(rec.audio_slot->mutex);
    audio_unsaved = rec.audio_slot->writer && !rec.audio_slot->writer->saving();
  }
  const std::int64_t newer = rec.counters->newer_version.load();
  // Each key is present on every tick, null where there is nothing to tell, as same_status relies
  // on.
  util::Json status = {
      {"ms", t + rec.resume_offset},
      {"paused", rec.clock->paused()},
      {"mic_muted", rec.feeds[0].muted->load()},
      {"mic", mic},
      {"system", sys},
      {"catching_up", catching_up},
      {"countdown", nullable(countdown)},
      {"limit_warning", nullable(warning)},
      {"undo", !(rec.limit_reached && rec.extended)},
      {"extend", !rec.extended},
      {"them_silent", them_silent},
      {"mic_dead", mic_dead},
      {"save_failures", rec.counters->save_failures.load()},
      {"audio_unsaved", audio_unsaved},
      {"save_refused", newer ? util::Json(saving_refused_text(newer)) : util::Json()},
      {"transcribe_panics", rec.counters->transcribe_panics.load()},
      {"zoom_access", rec.zoom_access->load()},
      {"people", people},
  };
  if (!rec.last_status || !same_status(status, *rec.last_status)) {
    if (app) {
      // Each window has its own try, so a failure in one neither keeps the status from the other
      // nor ends the tick.
      try {
        app->emit_to("main", "notes_status", status);
      } catch (...) {
      }
      try {
        app->emit_to("voicebar", "notes_status", status);
      } catch (...) {
      }
    }
    rec.last_status = status;
  }
  // Voice bar.
  if (!rec.quick()) {
    bool away = false;
    if (app) {
      if (auto main = app->get_window("main")) away = !main->is_visible() || main->is_minimized();
    }
    const bool attention =
        rec.feeds[0].muted->load() || !mic_dead.is_null() || countdown.has_value() || catching_up;
    const std::string bar = deps.desk.current_bar();
    // The bar shows for five seconds after the window goes away or the attention ends. This uses
    // the clock's time, not recorded time, so it runs on during a pause.
    if (away && !rec.last_away)
      rec.bar_deadline = now + std::chrono::seconds(5);
    else if (rec.last_attention && !attention)
      rec.bar_deadline = now + std::chrono::seconds(5);
    // Updated during a dictation too, so that a change made meanwhile is not taken for a new one
    // afterwards.
    rec.last_away = away;
    rec.last_attention = attention;
    if (deps.desk.dictating()) {
      rec.bar_deadline.reset();
    } else {
      const bool wanted = away && (attention || (rec.bar_deadline && now < *rec.bar_deadline));
      if (wanted) {
        if (bar == "hidden" || bar == "idle" || !rec.bar_shown) {
          deps.desk.bar("recording");
          rec.bar_shown = true;
        }
      } else if (rec.bar_shown) {
        // Reached only if this recording showed the bar, so a bar put up by something else is left
        // alone.
        deps.desk.bar("hidden");
        rec.bar_shown = false;
      }
    }
  }
  // Automatic stop.
  if (stop_due) {
    // Leaves c.rec before the stop runs; rec must not be used once r has been handed over.
    auto r = std::move(c.rec);
    if (r->memo) deps.desk.bar("hidden");
    const auto id = stop_recording(c, std::move(r));
    if (app) {
      try {
        app->emit("notes-stopped", util::Json(id));
      } catch (...) {
      }
    }
  }
}

}  // namespace quill::notes
