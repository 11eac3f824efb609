// The dispatcher's name matching, alone and with the binding of a call's arguments, against a
// lookup of the same names in a hash map built once (the usual alternative), measured in turn in
// the same run.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/binding.h"
#include "commands/dispatcher.h"
#include "support/bench_ratio.h"

namespace {

using namespace quill;

struct Names {
  std::vector<std::string> calls;  // as they arrive: owned strings, every command plus misses
  std::unordered_map<std::string_view, const commands::Command*> map;
  Names() {
    for (const auto& c : commands::command_table()) {
      calls.emplace_back(c.name);
      map.emplace(c.name, &c);
    }
    for (const char* miss : {"Open_url", "open-url", "no_such_command", "plugin:event|emit"})
      calls.emplace_back(miss);
  }
};

void BM_NameMatching(benchmark::State& state) {
  static const Names names;
  quill::test::ratio_against_baseline(
      state,
      [&] {
        for (const auto& n : names.calls) {
          auto it = names.map.find(n);
          benchmark::DoNotOptimize(it == names.map.end() ? nullptr : it->second);
        }
      },
      [&] {
        for (const auto& n : names.calls) benchmark::DoNotOptimize(commands::find_command(n));
      });
  state.counters["names"] = static_cast<double>(names.calls.size());
}
BENCHMARK(BM_NameMatching);

void BM_MatchAndBind(benchmark::State& state) {
  static const Names names;
  shell::CommandCall call;
  call.name = "log_notes_start";
  call.args = {{"total", 900}, {"mic", 300}, {"engine", 500}, {"window", 100}};
  quill::test::ratio_against_baseline(
      state, [&] { benchmark::DoNotOptimize(names.map.find(call.name)->second); },
      [&] {
        benchmark::DoNotOptimize(commands::find_command(call.name));
        for (const char* key : {"total", "mic", "engine", "window"})
          benchmark::DoNotOptimize(commands::arg<std::uint64_t>(call, key));
      });
}
BENCHMARK(BM_MatchAndBind);

}  // namespace
