// The meeting audio path per minute of two-stream audio.
//
// BM_AudioPathMinute: both streams pushed in 50 ms buffers through their feeds (echo canceller
// between them), mixed and encoded to Ogg Opus, against the Opus encoder alone on one minute of
// mono audio (the baseline).
// BM_WorkerMinute: one stream's transcription worker over a minute of speech with an engine that
// answers at once, against the Silero detector alone over the same audio.
#include <cmath>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include "capture/recording.h"
#include "engine/knobs.h"
#include "engine/resample.h"
#include "support/audio_fixtures.h"
#include "support/bench_ratio.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

using namespace quill;
using notes::Samples;

// One minute at 24,000 samples a second, 1,440,000 samples.
constexpr std::size_t MINUTE = 60 * 24000;
// 50 ms at 24 kHz. It divides MINUTE exactly (1200 buffers), so the loops that step by it never
// read past the end of the audio.
constexpr std::size_t BUFFER = 1200;

// Both clips are synthesised on the first call and kept for the life of the program. The
// benchmarks call this before timing starts, so speech synthesis never counts in a measurement.
const Samples& speech_minute(bool other_side) {
  static const Samples a[2] = {
      [] {
        Samples out;
        // The phrase is repeated until the minute is covered, then the surplus is cut off, so the
        // result is exactly MINUTE samples long.
        while (out.size() < MINUTE) {
          auto c = test::make_speech("We reviewed the roadmap and agreed to ship in March.",
                                     {.rate = 24000, .tail_silence_s = 1.0});
          out.insert(out.end(), c.samples.begin(), c.samples.end());
        }
        out.resize(MINUTE);
        return out;
      }(),
      [] {
        Samples out;
        while (out.size() < MINUTE) {
          // The silence leads the phrase here and trails it in the other clip, so the two streams
          // differ in timing as well as in voice and words.
          auto c = test::make_speech("Can you send the numbers before Friday?",
                                     {.rate = 24000, .lead_silence_s = 1.0, .voice = "en+m3"});
          out.insert(out.end(), c.samples.begin(), c.samples.end());
        }
        out.resize(MINUTE);
        return out;
      }()};
  return a[other_side ? 1 : 0];
}

void BM_AudioPathMinute(benchmark::State& state) {
  const auto& mic = speech_minute(false);
  const auto& sys = speech_minute(true);
  test::TempDir dir;
  util::FakeClock clock;
  // Gives each pass an output file of its own: 0.opus, then 1.opus and so on.
  int file = 0;
  test::ratio_against_baseline(
      state,
      [&] {
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(24000, 1, OPUS_APPLICATION_VOIP, &err);
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
        unsigned char out[4000];
        // Opus takes only fixed frame lengths; 480 samples are 20 ms at 24 kHz, so the minute
        // makes 3000 frames.
        for (std::size_t at = 0; at + 480 <= MINUTE; at += 480)
          benchmark::DoNotOptimize(opus_encode(enc, mic.data() + at, 480, out, sizeof out));
        opus_encoder_destroy(enc);
      },
      [&] {
        // Clock, echo state, feeds and writer are built anew in each pass, so nothing carries over
        // from the one before. Both feeds share one clock and one echo object, which is what links
        // them.
        auto rclock = std::make_shared<notes::RecordingClock>(clock);
        auto echo = std::make_shared<notes::SharedEcho>(clock);
        std::array<notes::StreamFeed, 2> feeds;
        std::array<util::Receiver<Samples>, 2> workers;
        for (int i = 0; i < 2; ++i) {
          // The sending end moves into the feed, while the receiving end is kept here to be
          // emptied by hand, as no transcription worker runs in this benchmark.
          auto [tx, rx] = util::make_channel<Samples>();
          feeds[i].queue = std::move(tx);
          feeds[i].clock = rclock;
          feeds[i].echo = echo;
          feeds[i].role = i == 0 ? notes::EchoRole::Near : notes::EchoRole::Far;
          workers[i] = std::move(rx);
        }
        auto slot = std::make_shared<audio_store::WriterSlot>();
        slot->writer =
            std::move(*audio_store::AudioWriter::open(dir / (std::to_string(file++) + ".opus")));
        for (std::size_t at = 0; at < MINUTE; at += BUFFER) {
          std::span<const std::int16_t> m(mic.data() + at, BUFFER), s(sys.data() + at, BUFFER);
          // System audio is handed over as raw bytes, two per sample, so 1200 samples become 2400
          // bytes. The vector is moved away, hence a new one for each buffer.
          std::vector<std::uint8_t> bytes(BUFFER * 2);
          std::memcpy(bytes.data(), s.data(), bytes.size());
          notes::deliver_system_audio(feeds[1], slot, std::move(bytes));
          // The far side's buffer for these 50 ms has already been delivered when the near one is
          // pushed. Only a buffer the feed took is written, under the slot's mutex, which guards
          // the writer.
          if (feeds[0].push(m).taken) {
            std::lock_guard lock(slot->mutex);
            slot->writer->push(0, m);
          }
          // Emptied after every step, so the queues don't pile up a whole minute of samples.
          for (auto& w : workers)
            while (w.try_recv()) {
            }
        }
        // Finishing the file is part of the timed pass.
        std::lock_guard lock(slot->mutex);
        slot->writer->finish();
      });
}
BENCHMARK(BM_AudioPathMinute)->Unit(benchmark::kMillisecond)->Iterations(3);

class InstantEngine : public engine::SttEngine {
 public:
  engine::Engine id() const override { return engine::Engine::Parakeet; }
  std::vector<std::string_view> languages() const override { return {"en"}; }
  // Returns one fixed segment spanning all the samples given, at 16 kHz: 32,000 samples end at 2.0
  // s. With no recognition work, the time measured is the worker's own.
  engine::TranscribeResult<std::vector<engine::Segment>> transcribe(
      std::span<const float> samples, const engine::TranscribeOptions&) override {
    return std::vector<engine::Segment>{
        {"we reviewed the roadmap", std::nullopt, 0.0f, float(samples.size()) / 16000.0f}};
  }
};

// Used by both sides, so each pays for loading the model and runs with the same knobs. A failed
// load comes back as the error.
engine::TranscribeResult<std::unique_ptr<engine::Vad>> detector() {
  const auto& k = engine::knobs::get();
  auto model = engine::SileroVad::load(quill::test::silero_vad_model(), k.vad_threshold);
  if (!model) return std::unexpected(model.error());
  return std::unique_ptr<engine::Vad>(std::make_unique<engine::SmoothedVad>(
      std::move(*model), k.vad_onset_frames, k.vad_hangover_frames, k.vad_prefill_frames));
}

void BM_WorkerMinute(benchmark::State& state) {
  const auto& audio = speech_minute(false);
  // Resampled once outside the timing for the detector alone; the worker is sent the 24 kHz
  // samples.
  const auto at16 = engine::resample_24k_to_16k(audio);
  auto store = store::make_shared_store(*store::NotesStore::open(":memory:"));
  const auto note_id = *store->with([](store::NotesStore& s) { return s.create_note("b", 1); });
  util::FakeClock clock;
  test::ratio_against_baseline(
      state,
      [&] {
        auto vad = detector();
        // Frames of 480 samples, 30 ms at 16 kHz; a shorter remainder is left out.
        for (std::size_t at = 0; at + 480 <= at16.size(); at += 480)
          benchmark::DoNotOptimize((*vad)->is_speech(std::span(at16.data() + at, 480)));
      },
      [&] {
        auto ctx = std::make_shared<notes::TranscribeCtx>();
        ctx->counters = std::make_shared<notes::Counters>();
        ctx->engine = std::make_unique<InstantEngine>();
        ctx->clock = &clock;
        auto& live = ctx->live;
        live.store = store;
        live.system_backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
        live.clock = std::make_shared<notes::RecordingClock>(clock);
        live.stats = std::make_shared<notes::StreamStats>();
        // The same counters object as in ctx, so both places count into one set.
        live.counters = ctx->counters;
        live.note_id = note_id;
        live.metric_sink = [](engine::Engine, const metrics::Metric&) {};
        auto [tx, rx] = util::make_channel<Samples>();
        auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
        for (std::size_t at = 0; at < MINUTE; at += BUFFER) {
          // Raised before the send, so the count already includes a buffer by the time it can be
          // received. The whole minute is queued before the worker starts.
          queued->fetch_add(BUFFER);
          tx.send(Samples(audio.begin() + at, audio.begin() + at + BUFFER));
        }
        // Lets go of the sender before the worker runs on this same thread. With it still held,
        // nothing could signal that the audio has ended.
        tx = {};
        notes::stream_worker({std::move(rx), std::move(*detector()), queued,
                              std::make_shared<std::atomic<bool>>(false), ctx, notes::BACKLOG_LIMIT,
                              1});
      });
}
BENCHMARK(BM_WorkerMinute)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
