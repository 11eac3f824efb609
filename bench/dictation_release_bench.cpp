// From the release of a held dictation key to the text pasted into the GTK test window's entry:
// the worker on its thread with the real desktop (clipboard, XTest, AT-SPI), the microphone on a
// private sound server and a scripted engine, against the bare paste (clipboard snapshot, write,
// Control+V) measured in the same run. The release includes the 80 ms tail drain.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "dictation/fake/fake_os.h"
#include "dictation/fake/fixed_engine.h"
#include "dictation/insertion.h"
#include "dictation/system_os.h"
#include "dictation/worker.h"
#include "support/audio_fixtures.h"
#include "support/bench_ratio.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/test_window.h"
#include "support/xvfb.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using namespace quill;

// SystemOs that tells when a paste has been made.
class TimedOs : public dictation::SystemOs {
 public:
  using SystemOs::SystemOs;
  bool paste_text(std::string_view text) override {
    bool ok = SystemOs::paste_text(text);
    {
      std::lock_guard lock(mutex);
      ++pastes;
    }
    cv.notify_all();
    return ok;
  }
  void wait_pastes(int n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return pastes >= n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  int pastes = 0;
};

void BM_ReleaseToPasteAgainstBarePaste(benchmark::State& state) {
  test::shared_pulse();
  test::shared_desktop({.accessibility = true, .window_manager = true});
  auto desktop = dictation::Desktop::linux_desktop();
  auto window = test::TestWindow::start();
  if (!desktop || !window || !desktop->accessibility_granted()) {
    state.SkipWithError("no desktop");
    return;
  }
  test::eventually([&] {
    (*window)->present();
    return desktop->frontmost_pid() == (*window)->pid();
  });
  (*window)->focus("entry");
  util::LogCapture quiet(spdlog::level::warn);
  auto speech = test::make_speech("hello world", {.rate = 48000});

  test::TempDir dir;
  auto [tx, rx] = dictation::make_channel();
  TimedOs os(nullptr, desktop, tx, dir.path(), nullptr, 1h);
  dictation::WorkerSetup setup;
  setup.os = &os;
  setup.receiver = std::move(rx);
  setup.sender = tx;
  setup.load_engine = [](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
    return engine::BoxedEngine(std::make_unique<dictation::FixedEngine>());
  };
  dictation::Worker worker(std::move(setup));
  std::atomic<bool> stopping{false};
  std::thread loop([&] {
    while (!stopping.load()) worker.turn();
  });
  dictation::send(tx, dictation::Event::EngineChanged{engine::Engine::Parakeet});
  dictation::send(tx, dictation::Event::SignInLoaded{});

  dictation::FakeOs ui;
  dictation::Inserter bare(*desktop, ui, 1h);
  int n = 0;
  test::ratio_against_baseline(
      state, [&] { benchmark::DoNotOptimize(bare.paste_text("bare ")); },
      [&] {
        dictation::send(tx, dictation::Event::Release{});
        os.wait_pastes(n);
      },
      [&] {
        bare.settle_restore(desktop->clock().now() + 2h, false);
        // Untimed: a hold of 300 ms with the speech in it.
        ++n;
        dictation::send(tx, dictation::Event::Press{});
        dictation::send(tx, dictation::Event::Audio{speech.samples});
        std::this_thread::sleep_for(300ms);
        if (n % 20 == 0) (*window)->set("entry", "");
      });
  // The ratio moves with the bare paste's few milliseconds from run to run; how much later than
  // the bare paste the release's paste comes moves with the release's own path, where a slower
  // release shows.
  if (state.counters.contains("ratio_measured"))
    test::report_difference(state, "paste_later_ms", "release to paste, ms later than the bare paste",
                            state.counters["ratio_measured"] / 1e6,
                            state.counters["ratio_baseline"] / 1e6);
  stopping.store(true);
  dictation::send(tx, dictation::Event::Woke{});
  loop.join();
}
BENCHMARK(BM_ReleaseToPasteAgainstBarePaste)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
