// The transcription worker of one stream: finds speech, cuts long stretches at their quietest
// 20 ms, transcribes with the shared engine and hands the segments to the line filters.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <spdlog/spdlog.h>

#include "capture/recording.h"
#include "engine/knobs.h"
#include "engine/resample.h"
#include "engine/split_retry.h"
#include "util/perf.h"

namespace quill::notes {

namespace {

// A stretch of 16 kHz speech. start_ms counts only audio that went through the detector, so time
// thrown away under backlog must be added before it is shown. cut is true when the length limit
// ended the clip, not silence.
struct Utterance {
  std::vector<float> samples;
  std::int64_t start_ms = 0;
  bool cut = false;
};

// Without a configured check each chunk counts as speech. The mutex is held for the whole check,
// since the detector lives in the shared context.
bool chunk_has_speech(TranscribeCtx& ctx, std::span<const float> samples) {
  std::lock_guard lock(ctx.check_mutex);
  if (!ctx.speech_check) return true;
  return engine::vad::has_speech(*ctx.speech_check, samples);
}

std::uint64_t ms_of(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Sends one finished clip through the silence test, the speech check and the engine, then passes
// the segments to line_step. Failures and exceptions end here, so one bad clip does not stop the
// worker.
void transcribe_chunk(TranscribeCtx& ctx, int stream, Utterance& u, std::uint64_t dropped,
                      WorkerGuard& state, std::uint64_t queue_ms) {
  // Pure digital silence never reaches the engine and is not counted as speech_dropped; only the
  // speech check below adds to that counter.
  if (std::all_of(u.samples.begin(), u.samples.end(), [](float v) { return v == 0.0f; })) {
    state.tail.reset();
    return;
  }
  if (!chunk_has_speech(ctx, u.samples)) {
    state.tail.reset();
    // live_mutex is taken before the stats mutex here and wherever this code needs both; keep that
    // order, or two threads could block each other.
    std::lock_guard lock(ctx.live_mutex);
    std::lock_guard stats(ctx.live.stats->mutex);
    ctx.live.stats->block[stream].speech_dropped += 1;
    return;
  }
  engine::TranscribeOptions options;
  {
    // The options are copied so that their lock is free again before the slow engine call.
    std::lock_guard lock(ctx.options_mutex);
    options = ctx.options;
  }
  auto& clock = *ctx.clock;
  try {
    auto t0 = clock.now();
    // t0 to t1 is the wait for the shared engine and t1 to t2 the work itself, so waiting does not
    // inflate the engine rate.
    std::unique_lock engine_lock(ctx.engine_mutex);
    auto t1 = clock.now();
    auto result = engine::vad::transcribe_or_split(*ctx.engine, u.samples, options);
    engine_lock.unlock();
    auto t2 = clock.now();
    const std::uint64_t asr_ms = ms_of(t2 - t1);
    const std::uint64_t audio_ms = u.samples.size() / 16;
    std::uint64_t rtf_milli = 0;
    // Below 16 samples audio_ms is 0 and the division has no meaning. The result is in
    // thousandths: 1 s of work on 10,000 ms of audio gives 1,000,000 / 10,000 = 100, a rate of
    // 0.1.
    if (u.samples.size() >= 16) {
      double secs = std::chrono::duration<double>(t2 - t1).count();
      double r = secs * 1'000'000.0 / static_cast<double>(audio_ms);
      rtf_milli = r <= 0 ? 0 : (r >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(r));
    }
    perf::emit("notes_chunk", {{"them", std::uint64_t(stream)},
                               {"audio_ms", audio_ms},
                               {"asr_ms", perf::Duration(t2 - t1)},
                               {"rtf_milli", rtf_milli},
                               {"lock_ms", perf::Duration(t1 - t0)},
                               {"queue_ms", queue_ms}});
    {
      // Counted even when the engine returned an error. These totals decide later whether partial
      // lines may run.
      std::lock_guard lock(ctx.live_mutex);
      std::lock_guard stats(ctx.live.stats->mutex);
      auto& b = ctx.live.stats->block[stream];
      b.audio_ms += audio_ms;
      b.asr_ms += asr_ms;
      if (result && result->split) b.redecoded += 1;
    }
    if (!result) {
      nlog().warn("notes: transcribe failed: {}", result.error().text());
      record_metric(ctx.live.metric_sink, ctx.engine_id,
                    metrics::AppError{metrics::ErrorKind::notes_transcribe, {}, {}});
      return;
    }
    line_step(ctx, stream, result->segments, u.start_ms, u.cut,
              static_cast<std::int64_t>(dropped / SAMPLES_PER_MS), state);
  } catch (...) {
    state.tail.reset();
    ctx.counters->transcribe_panics.fetch_add(1);
    nlog().error("notes: transcription panicked on a chunk, going on with the next");
    record_metric(ctx.live.metric_sink, ctx.engine_id,
                  metrics::AppError{metrics::ErrorKind::worker_panic, {}, {}});
  }
}

}  // namespace

// Runs until the queue is closed, one buffer per turn: an empty buffer ends the open utterance, a
// full one is measured, then dropped or resampled and cut into detector frames. Input counts are
// in 24 kHz samples, detector counts in 16 kHz samples; don't mix them.
void stream_worker(WorkerArgs args) {
  auto& ctx = *args.ctx;
  const int stream = args.stream;
  const auto& k = engine::knobs::get();
  auto to_u64 = [](double v) {
    return v <= 0 ? std::uint64_t{0} : (v >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(v));
  };
  const std::uint64_t longest = to_u64(double(k.max_utterance_s) * 16000.0);
  // 8000 per second is half the sample rate, so the search for a quiet cut covers at most half of
  // the longest utterance.
  const std::uint64_t cut_window = std::min(to_u64(double(k.max_utterance_s) * 8000.0),
                                            to_u64(double(k.cut_search_s) * 16000.0));
  // Dropping stops only at five sixths of the limit, so a backlog hovering around the limit does
  // not switch it on and off.
  const std::uint64_t resume_level = args.backlog_limit - args.backlog_limit / 6;

  std::vector<float> leftover;
  // Position in 16 kHz samples of the next detector frame; dropped audio is not included, while
  // received below counts it.
  std::uint64_t frame_pos = 0;
  std::optional<Utterance> open;
  std::uint64_t received = 0, dropped = 0;
  bool dropping = false;
  WorkerGuard state;
  std::optional<std::int64_t> partial_start;
  std::size_t partial_len = 0;
  std::uint64_t partial_calls = 0;
  std::uint64_t backlog = 0, queue_ms = 0;
  auto& clock = *ctx.clock;

  auto finish_open = [&] {
    if (open) {
      transcribe_chunk(ctx, stream, *open, dropped, state, queue_ms);
      open.reset();
    }
  };

  for (;;) {
    auto got = args.queue.recv_for(std::chrono::milliseconds(500), clock);
    if (!got) {
      // A timeout only means no audio came for 500 ms. Held lines get another chance to go out,
      // but the stream reports no new position.
      if (!args.queue.is_closed()) {
        std::lock_guard lock(ctx.live_mutex);
        release_mic_lines(ctx.live, stream, I64_MIN);
        continue;
      }
      // The last utterance must become a line before the final release, which uses I64_MAX because
      // nothing more follows on this stream.
      finish_open();
      std::lock_guard lock(ctx.live_mutex);
      release_mic_lines(ctx.live, stream, I64_MAX);
      return;
    }
    Samples& buf = *got;
    if (buf.empty()) {
      finish_open();
      if (stream == 1) {
        std::lock_guard lock(ctx.live_mutex);
        ctx.live.system_utterance = false;
        // The flush moves the system position 2 s past the audio received so far: after 3,000 ms
        // of input it reports 5,000.
        release_mic_lines(ctx.live, 1, static_cast<std::int64_t>(received / SAMPLES_PER_MS) + 2000);
      }
      continue;
    }
    const std::uint64_t n = buf.size();
    float energy = 0;
    for (auto s : buf) {
      float v = s / 32768.0f;
      energy += v * v;
    }
    {
      std::lock_guard lock(ctx.live_mutex);
      auto& live = ctx.live;
      // Level history is kept from 30 s before the earlier of the microphone position and the
      // oldest held line. With a position of 50,000 and a line held from 42,000, entries ending by
      // 12,000 go.
      std::int64_t m = live.position[0];
      for (const auto& h : live.held) m = std::min(m, h.start_ms);
      auto& hist = live.levels[stream];
      // I64_MIN is passed through as it is, because subtracting from it would overflow.
      const std::int64_t floor_ms = m == I64_MIN ? I64_MIN : m - 30'000;
      while (!hist.empty() && hist.front().end_ms <= floor_ms) hist.pop_front();
      // Mean square of the samples scaled to -1..1, not milliseconds. The division is fine because
      // empty buffers were handled above.
      const float ms = energy / static_cast<float>(n);
      hist.push_back({static_cast<std::int64_t>(received / SAMPLES_PER_MS),
                      static_cast<std::int64_t>((received + n) / SAMPLES_PER_MS), ms});
      if (stream == 1 && ms > 0) live.system_heard = true;
    }
    // fetch_sub returns the old value, so n is taken off again to get what still waits behind this
    // buffer. Senders must add to the count before sending, or it wraps below zero.
    backlog = args.queued->fetch_sub(n) - n;
    queue_ms = backlog / SAMPLES_PER_MS;
    if (backlog > args.backlog_limit) {
      if (!dropping) {
        nlog().warn("notes: {} transcription is 30 min behind; dropping its oldest audio",
                    stream_name(stream));
        // Must come before dropped grows: the open utterance was spoken before the gap and would
        // otherwise be placed too late.
        finish_open();
        const auto at = static_cast<std::int64_t>(received / SAMPLES_PER_MS);
        std::lock_guard lock(ctx.live_mutex);
        accept_line(ctx.live, stream, at, at, std::string(SKIPPED_MARKER), 1.0f);
      }
      dropped += n;
      dropping = true;
      received += n;
      continue;
    }
    if (dropping && backlog > resume_level) {
      dropped += n;
      received += n;
      continue;
    }
    dropping = false;

    auto resampled = engine::resample_24k_to_16k(buf);
    // Samples that don't fill a whole detector frame wait here for the next buffer.
    leftover.insert(leftover.end(), resampled.begin(), resampled.end());
    auto& vad = *args.vad;
    const std::size_t fs = vad.frame_size();
    std::vector<Utterance> finished;
    std::size_t at = 0;
    for (; fs > 0 && at + fs <= leftover.size(); at += fs) {
      std::span<const float> frame(leftover.data() + at, fs);
      auto speech = vad.is_speech(frame);
      // A detector error counts as no speech and so closes an open utterance.
      if (speech && *speech) {
        if (!open) {
          auto pre = vad.drain_prefill();
          // The prefill is audio from before this frame, so the start moves back by its length,
          // but not below zero.
          std::int64_t start =
              static_cast<std::int64_t>(frame_pos) - static_cast<std::int64_t>(pre.size());
          if (start < 0) start = 0;
          open = Utterance{std::move(pre), start * 1000 / 16000, false};
        }
        open->samples.insert(open->samples.end(), frame.begin(), frame.end());
        // Cuts before one more frame could pass the limit. The part up to the quiet point is
        // finished and marked as cut; the rest stays open as the next utterance.
        if (fs + open->samples.size() > longest) {
          std::size_t c = engine::vad::quiet_cut(open->samples, cut_window);
          Utterance done{std::vector<float>(open->samples.begin(), open->samples.begin() + c),
                         open->start_ms, true};
          std::vector<float> rest(open->samples.begin() + c, open->samples.end());
          finished.push_back(std::move(done));
          if (rest.empty()) {
            open.reset();
          } else {
            // frame_pos still points at the start of this frame, so its end is frame_pos + fs, and
            // the rest began its own length before that.
            std::int64_t start =
                static_cast<std::int64_t>(frame_pos + fs) - static_cast<std::int64_t>(rest.size());
            open = Utterance{std::move(rest), start * 1000 / 16000, false};
          }
        }
      } else if (open) {
        finished.push_back(std::move(*open));
        open.reset();
      }
      frame_pos += fs;
    }
    leftover.erase(leftover.begin(), leftover.begin() + static_cast<std::ptrdiff_t>(at));
    if (!finished.empty() || open) args.heard->store(true);
    // Done in spoken order, because state carries the tail from one clip to the next.
    for (auto& u : finished) transcribe_chunk(ctx, stream, u, dropped, state, queue_ms);

    // A partial line while the engine keeps up.
    if (backlog <= 12'000 && open) {
      bool go = true;
      // A different start means a new utterance, whose growth is counted from zero.
      if (!partial_start || *partial_start != open->start_ms) partial_len = 0;
      // 24,000 samples are 1.5 s: a partial is tried again only after that much new speech.
      const bool short_growth = open->samples.size() < partial_len + 24'000;
      if (short_growth) go = false;
      std::span<const float> window(open->samples);
      // For the microphone only the last 4 s are transcribed; the system stream sends the whole
      // open utterance.
      if (go && stream == 0 && window.size() > 64'000) window = window.last(64'000);
      auto t0 = clock.now();
      if (go && (std::all_of(window.begin(), window.end(), [](float v) { return v == 0.0f; }) ||
                 !chunk_has_speech(ctx, window)))
        go = false;
      if (go) {
        std::lock_guard lock(ctx.live_mutex);
        std::lock_guard stats(ctx.live.stats->mutex);
        const auto& b = ctx.live.stats->block[stream];
        // Finished clips must show the engine using under 0.3 of real time. 2 s of work for 10 s
        // of audio is 0.2 and passes; with no finished audio yet there is no partial.
        go = b.audio_ms > 0 && double(b.asr_ms) / double(b.audio_ms) < 0.3;
      }
      if (go) {
        engine::TranscribeOptions options;
        {
          std::lock_guard lock(ctx.options_mutex);
          options = ctx.options;
        }
        // Starts as an error, so an exception from the engine leaves no result and simply skips
        // this partial.
        engine::TranscribeResult<std::vector<engine::Segment>> r =
            std::unexpected(engine::TranscribeError::other(""));
        try {
          std::lock_guard lock(ctx.engine_mutex);
          r = ctx.engine->transcribe(window, options);
        } catch (...) {
        }
        if (r) {
          std::string joined;
          for (const auto& s : *r) {
            auto b = s.text.find_first_not_of(" \t\r\n\f\v");
            if (b == std::string::npos) continue;
            if (!joined.empty()) joined += ' ';
            joined += s.text.substr(b, s.text.find_last_not_of(" \t\r\n\f\v") - b + 1);
          }
          auto text = clean_text(joined, options, ctx.engine_id);
          if (!text.empty()) {
            std::lock_guard lock(ctx.live_mutex);
            auto& live = ctx.live;
            live.emitter(TranscriptEvent{
                TranscriptEvent::Kind::Partial, 0, live.note_id, stream_name(stream),
                open->start_ms + static_cast<std::int64_t>(dropped / SAMPLES_PER_MS) +
                    live.resume_offset,
                0, text, 0});
          }
        }
        partial_calls += 1;
        perf::emit("notes_partial", {{"them", std::uint64_t(stream)},
                                     {"window_ms", std::uint64_t(window.size() / 16)},
                                     {"asr_ms", perf::Duration(clock.now() - t0)},
                                     {"calls", partial_calls}});
      }
      // Also moved on when the speech or rate check said no, so those checks are not repeated for
      // each buffer.
      if (!short_growth) partial_len = open->samples.size();
      partial_start = open->start_ms;
    }

    // No later line of this stream can start before this point: an open utterance holds it at its
    // own start, otherwise it follows the detector. Dropped time is added to return to stream
    // time.
    std::int64_t point =
        open ? open->start_ms : static_cast<std::int64_t>(frame_pos * 1000 / 16000);
    point += static_cast<std::int64_t>(dropped / SAMPLES_PER_MS);
    {
      std::lock_guard lock(ctx.live_mutex);
      if (stream == 1) {
        ctx.live.system_utterance = open.has_value();
        ctx.live.system_utterance_start =
            open ? open->start_ms + static_cast<std::int64_t>(dropped / SAMPLES_PER_MS) : 0;
      }
      release_mic_lines(ctx.live, stream, point);
    }
    received += n;
  }
}

}  // namespace quill::notes
