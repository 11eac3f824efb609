// The speaker pass over 30 minutes of the other side's audio.
//
// BM_SpeakerPass30Min: the whole pass (keep file read, models loaded, separation with the
// generated speaker models, the voice check of long lines, numbers and names into a real
// "notes.db") against reading the keep file alone (the baseline). Besides the times it reports
// the peak growth of resident memory during each, sampled every 2 ms.
#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <set>
#include <thread>

#include <benchmark/benchmark.h>

#include "capture/speaker_pass.h"
#include "engine/diarize_testing.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "support/bench_ratio.h"
#include "support/temp_dir.h"
#include "util/perf.h"

namespace {

using namespace quill;
namespace fs = std::filesystem;

constexpr std::size_t RATE = 16000;
constexpr std::size_t MINUTES = 30;
constexpr std::size_t TURN_S = 20;  // the two voices take turns of 20 s with 1 s between

// Two voices the generated models know (two tones each, whole cycles per 270-sample frame).
constexpr int TONES[2][2] = {{6, 14}, {9, 22}};

void write_keep(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::uint32_t seed = 99;
  const std::size_t total = MINUTES * 60 * RATE;
  std::vector<char> buf;
  buf.reserve(RATE * 2);
  for (std::size_t i = 0; i < total; ++i) {
    seed = seed * 1664525u + 1013904223u;
    double v = 0.003 * (double(seed >> 8) / 8388608.0 - 1.0);
    const std::size_t t = i % ((TURN_S + 1) * RATE);
    if (t < TURN_S * RATE) {
      const int voice = int(i / ((TURN_S + 1) * RATE)) % 2;
      const int k = TONES[voice][(i / (16 * 270)) % 2];
      v += 0.3 * std::sin(2.0 * std::numbers::pi * k * double(i % 270) / 270.0);
    }
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767.0));
    buf.push_back(char(s & 0xff));
    buf.push_back(char(s >> 8));
    if (buf.size() >= RATE * 2) {
      out.write(buf.data(), std::streamsize(buf.size()));
      buf.clear();
    }
  }
  out.write(buf.data(), std::streamsize(buf.size()));
}

// Peak growth of resident memory while it lives.
class PeakSampler {
 public:
  PeakSampler() : start_(perf::resident_bytes().value_or(0)), peak_(start_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), perf::resident_bytes().value_or(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  double stop_mb() {
    stop_ = true;
    thread_.join();
    peak_ = std::max(peak_.load(), perf::resident_bytes().value_or(0));
    return double(peak_ - start_) / 1048576.0;
  }

 private:
  std::uint64_t start_;
  std::atomic<std::uint64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_SpeakerPass30Min(benchmark::State& state) {
  test::TempDir dir;
  const auto models = engine::testing::generated_models("gen_speaker_models.py");
  const auto keep = dir / "1-1.pcm";
  write_keep(keep);
  auto opened = store::NotesStore::open(dir / "notes.db");
  if (!opened) {
    state.SkipWithError("no store");
    return;
  }
  auto handle = store::make_shared_store(std::move(*opened));
  const auto note = *handle->with([](store::NotesStore& s) { return s.create_note("Call", 0); });
  handle->with([&](store::NotesStore& s) -> store::StoreResult<void> {
    const auto turn_ms = static_cast<std::int64_t>(TURN_S) * 1000;
    for (std::int64_t start = 0; start < std::int64_t(MINUTES * 60'000); start += turn_ms + 1000)
      if (auto r =
              s.add_segment(note, {"system", "a turn", start + 200, start + turn_ms - 200, 1.0f});
          !r)
        return std::unexpected(r.error());
    return {};
  });
  const notes::SpeakerPassInput input{handle, note, keep, 0, {}, {}};

  double base_mb = 0, pass_mb = 0;
  std::size_t speakers = 0;
  test::ratio_against_baseline(
      state,
      [&] {
        PeakSampler peak;
        auto samples = notes::read_keep_file(keep);
        benchmark::DoNotOptimize(samples);
        base_mb = std::max(base_mb, peak.stop_mb());
      },
      [&] {
        PeakSampler peak;
        auto r = notes::speaker_pass(input, notes::diarizer_separation(models));
        pass_mb = std::max(pass_mb, peak.stop_mb());
        if (!r) state.SkipWithError(r.error().c_str());
      });
  auto n = handle->with([&](store::NotesStore& s) { return s.get_note(note); });
  if (n && *n) {
    std::set<std::int64_t> seen;
    for (const auto& l : (*n)->segments)
      if (l.speaker) seen.insert(*l.speaker);
    speakers = seen.size();
  }
  state.counters["baseline_peak_mb"] = base_mb;
  state.counters["pass_peak_mb"] = pass_mb;
  state.counters["speakers"] = double(speakers);
}
BENCHMARK(BM_SpeakerPass30Min)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
