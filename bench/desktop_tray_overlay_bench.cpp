// The two hot calls of the desktop side while a meeting records: the tray's meeting item fed
// every tick with a text it already shows (against a bare locked compare of the same text), and
// an event to a ready overlay (against emitting it to the window directly).
#include <future>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/tray.h"
#include "platform/overlay.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "support/bench_ratio.h"

namespace {

using namespace quill;

std::unique_ptr<shell::HeadlessApp> headless_app(std::shared_ptr<shell::Tray> tray = nullptr) {
  shell::HeadlessBuilder builder;
  if (tray) builder.plugin(tray);
  shell::Context ctx;
  ctx.product_name = "Quill";
  ctx.version = "1.0.0";
  shell::WindowConfig main;
  main.label = "main";
  ctx.windows.push_back(main);
  ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
  auto app = std::move(*builder.build_headless(std::move(ctx)));
  (void)app->start(nullptr);
  return app;
}

void BM_SetRecordingUnchangedAgainstLockedCompare(benchmark::State& state) {
  auto app = headless_app(shell::make_fake_tray());
  if (auto built = desktop::tray::build(*app); !built) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  desktop::tray::set_recording(*app, 1, 61'000);
  std::mutex mutex;
  std::string stored = desktop::tray::meeting_label(1, 61'000).first;
  const std::string same = stored;
  test::ratio_against_baseline(
      state,
      [&] {
        std::lock_guard lock(mutex);
        benchmark::DoNotOptimize(same == stored);
      },
      // Ticks within the same second give the same text.
      [&] { desktop::tray::set_recording(*app, 1, 61'500); });
}
BENCHMARK(BM_SetRecordingUnchangedAgainstLockedCompare);

void BM_OverlaySendAgainstEmit(benchmark::State& state) {
  auto app = headless_app();
  // Built on a worker while this thread plays the main thread, then reported ready.
  auto built =
      std::async(std::launch::async, [&] { return platform::overlay::ensure(*app, "voicebar"); });
  while (built.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) app->pump();
  if (!built.get()) {
    state.SkipWithError("the voice bar was not built");
    return;
  }
  platform::overlay::on_ready(*app, util::Json("voicebar"));
  const util::Json payload = {{"state", "recording"}, {"level", 0.25}};
  test::ratio_against_baseline(
      state, [&] { app->emit_to("voicebar", "voice-bar", payload); },
      [&] { (void)platform::overlay::send(*app, "voicebar", "voice-bar", payload); });
}
// The headless shell keeps every delivered event: a fixed count keeps that bounded.
BENCHMARK(BM_OverlaySendAgainstEmit)->Iterations(200'000);

}  // namespace
