// Call detection's costs: an idle poll (no call application running) against a bare scan of
// /proc, and reading a 4,000-node window tree over AT-SPI against the same walk in memory.
#include <benchmark/benchmark.h>

#include "desktop/call_detect.h"
#include "platform/call_window.h"
#include "platform/call_window_memory.h"
#include "platform/linux/desktop.h"
#include "platform/processes.h"
#include "support/bench_ratio.h"
#include "support/call_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace quill;
using platform::call_window::MemNode;

// Two independent benchmarks, each setting up the desktop layer before timing starts. The first
// clears it, so polling works from /proc alone; the second installs the Linux one and starts a
// fixture process whose window it walks. The tree from memory_tree is that walk's baseline, and
// both timings are then reduced to a cost per node.
void BM_IdlePollAgainstProcScan(benchmark::State& state) {
  platform::call_window::set_desktop(nullptr);  // /proc, no accessibility
  desktop::call_detect::Watch watch(desktop::call_detect::WatchEnv{});
  test::ratio_against_baseline(
      state, [] { benchmark::DoNotOptimize(platform::proc::scan("/proc")); },
      [&] { watch.poll(); });
}
BENCHMARK(BM_IdlePollAgainstProcScan)->Unit(benchmark::kMillisecond)->MinTime(1.0);

MemNode memory_tree(int n) {
  MemNode root = platform::call_window::mem_window_tree("Zoom Meeting", {});
  MemNode* box = &root;
  // Every 50th node is a group that becomes the parent of what follows, so the tree nests: for n =
  // 4000 the loop adds 79 groups, each inside the one before, and 3,920 texts.
  for (int i = 1; i < n; ++i) {
    if (i % 50 == 0) {
      box->children.push_back(platform::call_window::mem_node("AXGroup", ""));
      // The pointer stays valid because nothing is added to the parent's children once box has
      // moved down.
      box = &box->children.back();
      continue;
    }
    box->children.push_back(platform::call_window::mem_node("AXStaticText", "item"));
  }
  return root;
}

void BM_AtspiWalkAgainstMemoryWalk(benchmark::State& state) {
  test::shared_desktop({.accessibility = true, .window_manager = false});
  platform::desktop_linux::install();
  test::TempDir dir;
  auto fixture = test::CallFixture::start(
      dir.path() / "opt/zoom/zoom",
      util::Json::array({test::CallFixture::window("Zoom Meeting", util::Json::array())}),
      {"--fill", "4000"});
  if (!fixture) {
    state.SkipWithError(fixture.error().c_str());
    return;
  }
  std::optional<std::vector<platform::call_window::AxWindow>> windows;
  // The window may not be reachable at once, so the query repeats; its last result is checked
  // below.
  test::eventually([&] {
    windows = platform::call_window::windows_of((*fixture)->pid());
    return windows && !windows->empty();
  });
  if (!windows || windows->empty()) {
    state.SkipWithError("the fixture's window is not reachable");
    return;
  }
  auto memory = platform::call_window::mem_element(std::make_shared<MemNode>(memory_tree(4000)));
  std::size_t nodes = 0;
  test::ratio_against_baseline(
      state, [&] { benchmark::DoNotOptimize(platform::call_window::walk(*memory, 4000)); },
      [&] { nodes = platform::call_window::walk(*windows->front().element, 4000).size(); });
  state.counters["nodes"] = static_cast<double>(nodes);
  // Needs the counters filled by the ratio call above. For example, 8,000,000 ns over 4,000 nodes
  // gives 2 us per node; the 1 avoids dividing by zero after an empty walk.
  state.counters["atspi_us_per_node"] =
      state.counters["measured_ns"] / 1000.0 / static_cast<double>(nodes ? nodes : 1);
  state.counters["memory_us_per_node"] = state.counters["baseline_ns"] / 1000.0 / 4000.0;
}
BENCHMARK(BM_AtspiWalkAgainstMemoryWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
