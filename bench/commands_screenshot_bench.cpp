// A screenshot as the capture command takes it (grab, convert, JPEG at quality 70, base64) against
// the bare grab of the same screen (one GetImage of the root window), in turn in the same run, on
// a private X display of 1280 x 1024.
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include "commands/windows.h"
#include "support/bench_ratio.h"
#include "support/xvfb.h"

namespace {

void bare_grab() {
  int n = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &n);
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, s->width_in_pixels,
                              s->height_in_pixels, ~0u);
  auto* reply = xcb_get_image_reply(c, cookie, nullptr);
  benchmark::DoNotOptimize(reply);
  std::free(reply);
  xcb_disconnect(c);
}

void BM_Screenshot(benchmark::State& state) {
  quill::test::shared_display();
  std::size_t bytes = 0;
  quill::test::ratio_against_baseline(state, bare_grab, [&] {
    auto shot = quill::commands::capture_screen_base64();
    bytes = shot ? shot->size() : 0;
  });
  state.counters["base64_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Screenshot)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
