#include "util/perf.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "util/log.h"

namespace quill::perf {
namespace {
using namespace std::chrono_literals;

TEST(Perf, LineFormat) {
  struct Case {
    std::vector<Field> fields;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "perf: x"},
      {{{"a", Duration(812'460'000)}}, "perf: x a=812.5"},
      {{{"a", Duration(40'000)}}, "perf: x a=0.0"},
      {{{"a", Duration(2s)}}, "perf: x a=2000.0"},
      {{{"n", std::uint64_t{1}}}, "perf: x n=1"},
      {{{"a", Duration(3'010'000)}, {"n", std::uint64_t{18446744073709551615u}}},
       "perf: x a=3.0 n=18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line("x", c.fields), c.expected);
}

TEST(Perf, EmitWritesAnInfoLineUnderThePerfTarget) {
  util::LogCapture capture;
  emit("launch_x", {{"t_ms", Duration(1500ms)}});
  ASSERT_TRUE(capture.contains("perf: launch_x t_ms=1500.0"));
  EXPECT_TRUE(capture.contains("larkwell_desktop::perf"));
}

TEST(Perf, StopMarkLines) {
  util::LogCapture capture;
  // Before any stop: the name alone.
  note_stage("notes_stage_a");
  note_updated(7);
  mark_stop(7);
  note_stage("notes_stage_b");
  note_updated(7);
  note_updated(8);
  const auto lines = capture.lines();
  auto has_line_ending = [&](const std::string& tail) {
    for (const auto& l : lines)
      if (l.ends_with(tail)) return true;
    return false;
  };
  EXPECT_TRUE(has_line_ending("perf: notes_stage_a"));
  EXPECT_TRUE(has_line_ending("perf: notes_updated"));
  EXPECT_TRUE(capture.contains("perf: notes_stage_b since_stop_ms="));
  EXPECT_TRUE(capture.contains("perf: notes_updated since_stop_ms="));
  int bare_updates = 0;
  for (const auto& l : lines) bare_updates += l.ends_with("perf: notes_updated");
  EXPECT_EQ(bare_updates, 2);  // note 7 before the stop, and note 8 after it
}

TEST(Perf, PhasesWriteMarksInOrderAndTotal) {
  util::LogCapture capture;
  {
    Phases p("answer_live");
    p.mark("post");
    p.mark("save");
  }
  { Phases empty("nothing"); }
  bool found = false;
  for (const auto& l : capture.lines()) {
    const auto at = l.find("perf: answer_live post=");
    if (at == std::string::npos) continue;
    const auto save = l.find(" save=", at);
    const auto total = l.find(" total=", at);
    found = save != std::string::npos && total != std::string::npos && save < total;
  }
  EXPECT_TRUE(found);
  bool only_total = false;
  for (const auto& l : capture.lines())
    only_total |= l.find("perf: nothing total=") != std::string::npos &&
                  l.find('=', l.find("total=") + 6) == std::string::npos;
  EXPECT_TRUE(only_total);
}

TEST(Perf, HotkeyMark) {
  // The mark is process-wide; before it is set there is nothing to measure.
  EXPECT_FALSE(since_hotkey().has_value());
  mark_hotkey();
  ASSERT_TRUE(since_hotkey().has_value());
  EXPECT_GE(*since_hotkey(), Duration::zero());
}

TEST(Perf, NetConnectLine) {
  util::LogCapture capture;
  net_connect(Duration(12'340'000), false);
  EXPECT_TRUE(capture.contains("perf: net_connect connect_ms=12.3 ok=0"));
}

TEST(Perf, IdleSamplerStartsOnlyWhenTheVariableIsSet) {
  ::unsetenv("QUILL_PERF_IDLE");
  EXPECT_FALSE(start_idle_sampler());
  ::setenv("QUILL_PERF_IDLE", "", 1);
  EXPECT_TRUE(start_idle_sampler());
  ::unsetenv("QUILL_PERF_IDLE");
}

TEST(Perf, IdleProbeReadsThisProcess) {
  IdleProbe probe;
  auto first = probe.sample();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(first->rss_mb, 0u);
  volatile double x = 0;
  for (int i = 0; i < 20'000'000; ++i) x = x + i;
  auto second = probe.sample();
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(second->cpu_pct_x10, 0u);
}

}  // namespace
}  // namespace quill::perf
