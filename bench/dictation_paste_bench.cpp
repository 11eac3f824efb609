// One dictation paste (clipboard snapshot, write, Control+V through XTest) into the GTK test
// window, against a bare clipboard round trip (write, then read back through the X server) in
// the same run, on a private desktop.
#include <benchmark/benchmark.h>

#include "dictation/fake/fake_os.h"
#include "dictation/insertion.h"
#include "support/bench_ratio.h"
#include "support/test_window.h"
#include "support/xvfb.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using namespace quill;

void BM_PasteAgainstClipboardRoundTrip(benchmark::State& state) {
  test::shared_desktop({.accessibility = true, .window_manager = true});
  auto desktop = dictation::Desktop::linux_desktop();
  auto bare = dictation::make_x11_clipboard();
  auto window = test::TestWindow::start();
  if (!desktop || !bare || !window || !desktop->accessibility_granted()) {
    state.SkipWithError("no desktop");
    return;
  }
  test::eventually([&] {
    (*window)->present();
    return desktop->frontmost_pid() == (*window)->pid();
  });
  (*window)->focus("entry");
  util::LogCapture quiet(spdlog::level::warn);  // one report line per paste otherwise
  dictation::FakeOs ui;
  // The restore is settled between iterations, untimed, so each paste takes a fresh snapshot.
  dictation::Inserter inserter(*desktop, ui, 1h);
  int n = 0;
  test::ratio_against_baseline(
      state,
      [&] {
        (void)bare->write_text("round trip", false);
        benchmark::DoNotOptimize(bare->read());
      },
      [&] { benchmark::DoNotOptimize(inserter.paste_text("dictated ")); },
      [&] {
        inserter.settle_restore(desktop->clock().now() + 2h, false);
        if (++n % 50 == 0) (*window)->set("entry", "");
      });
}
BENCHMARK(BM_PasteAgainstClipboardRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
