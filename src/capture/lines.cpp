// Line filters and saving: segments become transcript lines; microphone lines wait for the
// other side so that echo, bleed and room noise can be told apart from the user's own words.
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "capture/recording.h"
#include "engine/dictionary.h"
#include "engine/guard.h"

namespace quill::notes {

namespace {

// Adds without wrapping. Two numbers overflow only when they share a sign, so the sign of `b`
// alone tells which end to clamp to. I64_MIN plus -30'000 stays I64_MIN instead of becoming a huge
// positive time.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? I64_MAX : I64_MIN;
  return r;
}

std::int64_t seconds_to_ms(float s) {
  if (std::isnan(s)) return 0;
  double ms = static_cast<double>(s) * 1000.0;
  if (ms >= 9.2e18) return I64_MAX;
  if (ms <= -9.2e18) return I64_MIN;
  return static_cast<std::int64_t>(ms);
}

// Mean square over [start, end), each entry weighted by the milliseconds it shares with the range.
// Time without an entry counts as silence: a 2'000 ms line with 1'000 ms at 0.01 gives 0.005. The
// divisor is at least 1, so an empty range gives 0 instead of dividing by zero.
float overlap_level(const std::deque<LevelEntry>& history, std::int64_t start, std::int64_t end,
                    bool mic) {
  double sum = 0;
  std::int64_t total = 0;
  for (const auto& e : history) {
    std::int64_t o = std::min(end, e.end_ms) - std::max(start, e.start_ms);
    if (o <= 0) continue;
    sum += static_cast<double>(o) * e.mean_square;
    total += o;
  }
  std::int64_t span = end - start;
  std::int64_t div = std::max<std::int64_t>(mic ? std::max(total, span) : std::max(span, total), 1);
  return static_cast<float>(sum / static_cast<double>(div));
}

}  // namespace

// The dictionary goes last, so it works on the text that is really kept. Only Parakeet passes its
// language to the stray-English step. `lang` is a view into `options`.
std::string clean_text(std::string_view text, const engine::TranscribeOptions& options,
                       engine::Engine engine_id) {
  auto trim = [](std::string_view t) {
    const char* ws = " \t\r\n\f\v";
    auto b = t.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view{};
    return t.substr(b, t.find_last_not_of(ws) - b + 1);
  };
  std::optional<std::string_view> lang;
  if (options.language) lang = *options.language;
  std::string s = engine::guard::tidy_line(trim(text), lang);
  s = engine::guard::drop_stray_english(
      s, engine_id == engine::Engine::Parakeet ? lang : std::nullopt);
  return engine::dictionary::apply(s, options.words);
}

std::string saving_refused_text(std::int64_t version) {
  return store::newer_meetings_text(version) + ", so nothing more of this meeting can be saved.";
}

// Takes times relative to this recording and adds the resume offset for the store and the event.
// Takes the stats mutex itself, so release_mic_lines leaves its own lock scope before calling.
void save_line(LiveLines& live, int stream, std::int64_t start_ms, std::int64_t end_ms,
               const std::string& text, float confidence) {
  const std::int64_t start = live.resume_offset + start_ms;
  const std::int64_t end = live.resume_offset + end_ms;
  // Read inside the same store call as the failed insert, and left empty when the failure has
  // another cause.
  std::optional<std::int64_t> newer;
  auto id = live.store->with([&](store::NotesStore& s) {
    auto added = s.add_segment(live.note_id,
                               store::NewLine{stream_name(stream), text, start, end, confidence});
    if (!added) newer = s.newer_version();
    return added;
  });
  if (!id) {
    nlog().warn("notes: could not save a segment: {}", id.error().text());
    live.counters->save_failures.fetch_add(1);
    if (newer) live.counters->newer_version.store(*newer);
    record_metric(live.metric_sink, live.engine_id,
                  metrics::AppError{metrics::ErrorKind::notes_segment_save, {}, {}});
    return;
  }
  // The lag compares recording time with the line's end before the offset: saved at 5'000 with an
  // end of 2'000 gives 3'000. A line that ends ahead of the clock counts as 0.
  const std::int64_t now = live.clock->recorded_ms();
  const std::uint64_t lag = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - end_ms));
  std::lock_guard lock(live.stats->mutex);
  auto& b = live.stats->block[stream];
  b.lines_saved += 1;
  b.lag_sum_ms += lag;
  b.lag_max_ms = std::max(b.lag_max_ms, lag);
  b.lags_ms.push_back(lag);
  live.emitter(TranscriptEvent{TranscriptEvent::Kind::SavedLine, *id, live.note_id,
                               stream_name(stream), start, end, text, confidence});
}

// System lines are saved at once and remembered for the bleed check; microphone lines join `held`
// and leave through release_mic_lines. The caller holds the lock that guards `live`, as line_step
// does.
void accept_line(LiveLines& live, int stream, std::int64_t start_ms, std::int64_t end_ms,
                 std::string text, float confidence) {
  if (stream == 1) {
    // Remembered system lines are kept until 30 s before the earliest microphone time still to be
    // judged. With the microphone at 50'000 and a held line starting at 45'000, those ending by
    // 15'000 go.
    std::int64_t e = live.position[0];
    for (const auto& h : live.held) e = std::min(e, h.start_ms);
    e = sat_add(e, -30'000);
    std::erase_if(live.system_lines, [&](const engine::HeardLine& l) { return l.end_ms <= e; });
    live.system_lines.push_back({start_ms, end_ms, text});
    save_line(live, 1, start_ms, end_ms, text, confidence);
    return;
  }
  live.held.push_back({start_ms, end_ms, std::move(text), confidence});
  release_mic_lines(live, 0, I64_MIN);
}

// Moves a stream's position forward, never back, then saves or drops the held lines the system
// side can no longer affect. Passing I64_MIN for `t` moves nothing and only checks again.
void release_mic_lines(LiveLines& live, int stream, std::int64_t t) {
  auto& pos = live.position[stream == 1 ? 1 : 0];
  pos = std::max(pos, t);
  // `u` is how far the clock vouches for the system side. A backlog above 12'000 leaves only the
  // system position to count. An open system utterance holds `u` at its start, since its text
  // could still match a held line: clock 20'000, utterance from 8'000, `u` is 8'000.
  std::int64_t u = I64_MIN;
  if (live.system_backlog && live.system_backlog->load() <= 12'000) {
    u = live.clock->recorded_ms();
    if (live.system_utterance && live.system_utterance_start < u) u = live.system_utterance_start;
  } else if (!live.system_backlog) {
    u = live.clock->recorded_ms();
  }
  const std::int64_t known = std::max(live.position[1], u);
  std::vector<HeldLine> released;
  std::vector<HeldLine> still;
  for (auto& h : live.held) {
    // A line waits until the system side is known 2 s past its end: one ending at 10'000 is held
    // at 11'999 and released at 12'000.
    if (known < sat_add(h.end_ms, 2'000))
      still.push_back(std::move(h));
    else
      released.push_back(std::move(h));
  }
  live.held = std::move(still);
  for (auto& line : released) {
    // The skipped-audio marker must reach the transcript: no filter applies to it.
    if (line.text == SKIPPED_MARKER) {
      save_line(live, 0, line.start_ms, line.end_ms, line.text, line.confidence);
      continue;
    }
    float mic = overlap_level(live.levels[0], line.start_ms, line.end_ms, true);
    float sys = overlap_level(live.levels[1], line.start_ms, line.end_ms, false);
    // Bleed is judged by text and time before any level check, so such a line adds neither to
    // `level_dropped` nor to the kept levels.
    if (engine::guard::is_bleed({line.start_ms, line.end_ms, line.text}, live.system_lines))
      continue;
    bool drop = false;
    {
      // The scope ends before save_line, which locks the same mutex. Once the system side has been
      // heard, the echo test replaces the room-noise test.
      std::lock_guard lock(live.stats->mutex);
      auto& b = live.stats->block[0];
      if (live.system_heard)
        drop = engine::guard::is_quiet_echo(mic, sys);
      else if (live.room_noise_check)
        drop = engine::guard::is_room_noise(mic);
      // The floor of 1e-12 keeps log10 away from zero, so silence is recorded as -120 dB; a level
      // of 0.01 is recorded as -20 dB.
      if (drop)
        b.level_dropped += 1;
      else
        b.kept_levels_db.push_back(
            static_cast<float>(10.0 * std::log10(std::max<double>(mic, 1e-12))));
    }
    if (!drop) save_line(live, 0, line.start_ms, line.end_ms, line.text, line.confidence);
  }
}

// Takes one utterance's segments through cut repair, cleaning and the guard, then hands each
// survivor to accept_line. Call it without `live_mutex`, which is taken here per segment.
void line_step(TranscribeCtx& ctx, int stream, const std::vector<engine::Segment>& segments,
               std::int64_t utterance_start_ms, bool cut, std::int64_t dropped_ms,
               WorkerGuard& state) {
  // Emptied before any work, so a tail can repair only the very next utterance, even one that has
  // no text.
  std::optional<std::string> tail = std::move(state.tail);
  state.tail.reset();
  engine::TranscribeOptions options;
  {
    std::lock_guard lock(ctx.options_mutex);
    options = ctx.options;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    const bool last = i + 1 == segments.size();
    std::string text = seg.text;
    {
      auto b = text.find_first_not_of(" \t\r\n\f\v");
      text = b == std::string::npos ? std::string()
                                    : text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1);
    }
    if (last && cut) text = engine::guard::before_cut(text);
    // The first segment with text gets the repair; blank ones before it leave the tail waiting.
    // With no language set, English is assumed.
    if (tail && !text.empty()) {
      text = engine::guard::after_cut(*tail, text,
                                      options.language
                                          ? std::optional<std::string_view>(*options.language)
                                          : std::optional<std::string_view>("en"));
      tail.reset();
    }
    text = clean_text(text, options, ctx.engine_id);
    // A no-speech probability of 0.2 gives 0.8; an engine that reports none gets full confidence.
    const float score = seg.no_speech_prob ? 1.0f - *seg.no_speech_prob : 1.0f;
    if (text.empty()) continue;
    if (!state.guard.keep(text, score)) {
      // `live_mutex` comes before the stats mutex, the same order as through accept_line below;
      // reversing it in one place could deadlock.
      std::lock_guard lock(ctx.live_mutex);
      std::lock_guard stats(ctx.live.stats->mutex);
      ctx.live.stats->block[stream].guard_dropped += 1;
      continue;
    }
    // Segment times count from the utterance's start: 1.5 s in an utterance at 20'000 with 500 ms
    // dropped becomes 22'000.
    const std::int64_t start =
        sat_add(sat_add(seconds_to_ms(seg.start), utterance_start_ms), dropped_ms);
    const std::int64_t end =
        sat_add(sat_add(seconds_to_ms(seg.end), utterance_start_ms), dropped_ms);
    {
      std::lock_guard lock(ctx.live_mutex);
      accept_line(ctx.live, stream, start, end, text, score);
    }
    // Reached only when the last segment was kept; one that came out empty or was dropped by the
    // guard leaves no tail.
    if (last && cut) state.tail = text;
  }
}

}  // namespace quill::notes
