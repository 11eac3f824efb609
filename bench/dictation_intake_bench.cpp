// The dictation worker's intake of one second of 48 kHz microphone audio (ten 100 ms buffers:
// appending, the level meter, and every fifteenth second a piece cut, resampled and handed to
// an engine that answers at once), against copying the same samples in the same run.
#include <vector>

#include <benchmark/benchmark.h>

#include "dictation/fake/fake_os.h"
#include "dictation/worker.h"
#include "support/bench_ratio.h"
#include "util/log.h"

namespace {

using namespace quill;

class SilentEngine : public engine::SttEngine {
 public:
  engine::Engine id() const override { return engine::Engine::WhisperTurbo; }
  std::vector<std::string_view> languages() const override { return {"en"}; }
  engine::TranscribeResult<std::vector<engine::Segment>> transcribe(
      std::span<const float>, const engine::TranscribeOptions&) override {
    return std::vector<engine::Segment>{};
  }
};

void BM_IntakeAgainstCopy(benchmark::State& state) {
  util::LogCapture quiet(spdlog::level::warn);
  dictation::FakeOs os;
  util::FakeClock clock;
  clock.set_auto_advance(true);
  auto [tx, rx] = dictation::make_channel();
  dictation::WorkerSetup setup;
  setup.os = &os;
  setup.clock = &clock;
  setup.receiver = std::move(rx);
  setup.load_engine = [](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
    return engine::BoxedEngine(std::make_unique<SilentEngine>());
  };
  dictation::Worker worker(std::move(setup));
  worker.set_rate(48000);
  worker.handle(dictation::Event::SignInLoaded{});
  worker.handle(dictation::Event::EngineChanged{engine::Engine::WhisperTurbo});
  worker.handle(dictation::Event::BarClick{});  // hands-free, so no key has to stay down

  std::vector<std::int16_t> buffer(4800);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::int16_t((i * 37) % 2000 - 1000);
  std::vector<std::int16_t> copy;
  copy.reserve(48000 * 16);
  test::ratio_against_baseline(
      state,
      [&] {
        for (int i = 0; i < 10; ++i) {
          if (copy.size() + buffer.size() > copy.capacity()) copy.clear();
          copy.insert(copy.end(), buffer.begin(), buffer.end());
        }
        benchmark::DoNotOptimize(copy.data());
      },
      [&] {
        for (int i = 0; i < 10; ++i) worker.handle(dictation::Event::Audio{buffer});
      });
}
BENCHMARK(BM_IntakeAgainstCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
