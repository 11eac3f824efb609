// Real-time factor of the echo canceller on a minute of a two-sided call (system audio and a
// microphone hearing it 30 ms later), against the same canceller passing audio through before
// any system audio is heard (the baseline: framing and queues without the processing module).
#include <benchmark/benchmark.h>

#include "engine/echo.h"
#include "support/audio_fixtures.h"
#include "support/bench_ratio.h"

namespace {

using quill::engine::EchoCanceller;
using namespace std::chrono_literals;

struct Call {
  std::vector<std::int16_t> far;
  std::vector<std::int16_t> near;
};

const Call& call() {
  static const Call c = [] {
    Call out;
    quill::test::SpeechOptions opt;
    opt.rate = EchoCanceller::RATE;
    opt.tail_silence_s = 0.5;
    while (out.far.size() < 60u * EchoCanceller::RATE) {
      const auto clip = quill::test::make_speech(
          "The release moves to next week because the tests found two problems.", opt);
      out.far.insert(out.far.end(), clip.samples.begin(), clip.samples.end());
    }
    out.far.resize(60u * EchoCanceller::RATE);
    const std::size_t delay = EchoCanceller::RATE * 30 / 1000;
    out.near.assign(out.far.size(), 0);
    for (std::size_t i = delay; i < out.far.size(); ++i)
      out.near[i] = static_cast<std::int16_t>(out.far[i - delay] / 2);
    return out;
  }();
  return c;
}

void run(const Call& c, bool with_far) {
  quill::util::FakeClock clock;
  EchoCanceller ec(clock);
  const std::vector<std::int16_t> quiet(EchoCanceller::FRAME, 0);
  for (std::size_t at = 0; at + EchoCanceller::FRAME <= c.far.size(); at += EchoCanceller::FRAME) {
    clock.advance(10ms);
    ec.render(with_far ? std::span(c.far).subspan(at, EchoCanceller::FRAME) : std::span(quiet));
    benchmark::DoNotOptimize(ec.capture(std::span(c.near).subspan(at, EchoCanceller::FRAME)));
  }
}

void BM_EchoCancellerMinute(benchmark::State& state) {
  const Call& c = call();
  quill::test::ratio_against_baseline(
      state, [&] { run(c, false); }, [&] { run(c, true); });
  const double seconds = state.counters["measured_ns"] / 1e9;
  state.counters["x_realtime"] = 60.0 / seconds;
  state.counters["real_time_factor"] = seconds / 60.0;
}
BENCHMARK(BM_EchoCancellerMinute)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
