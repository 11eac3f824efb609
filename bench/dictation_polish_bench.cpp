// The end-of-dictation polish wait for a long dictation (600 words, about four minutes of
// speech): with the batches sent while the user spoke, the finish waits only for the words after
// the last batch; without them it waits for one request carrying the whole text. Both go through
// the real polish request on the fake cloud, whose answer takes 50 ms plus 1 ms for every
// 10 bytes of text. The whole-text request is the baseline, measured in the same run.
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "dictation/fake/polish_cloud.h"
#include "dictation/polish_batches.h"
#include "dictation/system_os.h"
#include "support/bench_ratio.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using namespace quill;

constexpr int WORDS = 600;
constexpr int SENTENCE = 10;
constexpr int PIECE_WORDS = 40;  // what one 15 s piece of speech holds

std::string sentence_text(int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (!text.empty()) text += ' ';
    const bool first = i % SENTENCE == 0;
    text += first ? fmt::format("Word{}", i) : fmt::format("word{}", i);
    if (i % SENTENCE == SENTENCE - 1) text += '.';
  }
  return text;
}

// A signed-in application on the fake cloud, with a polish route as slow as its text is long.
struct Cloud {
  Cloud()
      : cloud([](std::string_view text) {
          std::this_thread::sleep_for(50ms + std::chrono::milliseconds(text.size() / 10));
          return std::string(text);
        }) {
    auto desktop = std::make_shared<dictation::Desktop>(nullptr, [] { return nullptr; });
    auto [tx, rx] = dictation::make_channel();
    os = std::make_unique<dictation::SystemOs>(cloud.app.get(), desktop, tx, cloud.dir.path(),
                                               nullptr, 1000ms);
  }
  dictation::PolishCloud cloud;
  std::unique_ptr<dictation::SystemOs> os;
};

void BM_FinishPolishWaitBatchesAgainstOneRequest(benchmark::State& state) {
  util::LogCapture quiet(spdlog::level::warn);
  Cloud cloud;
  const std::string text = sentence_text(WORDS);
  const auto words = dictation::batches::split_words(text);
  std::vector<dictation::batches::Batch> batches;
  std::size_t sent = 0;
  quill::test::ratio_against_baseline(
      state,
      [&] {
        auto r = dictation::batches::finish(*cloud.os, {}, text, 240000, {}, util::system_clock());
        benchmark::DoNotOptimize(r);
      },
      [&] {
        auto r = dictation::batches::finish(*cloud.os, std::move(batches), text, 240000, {},
                                            util::system_clock());
        benchmark::DoNotOptimize(r);
      },
      [&] {
        // While the user speaks: a batch step after every piece, each batch answered before
        // the next piece arrives (speech is far slower than the cloud).
        batches.clear();
        for (int heard = PIECE_WORDS; heard <= WORDS; heard += PIECE_WORDS) {
          std::string so_far;
          for (int i = 0; i < heard; ++i) so_far += (i ? " " : "") + words[i];
          dictation::batches::step(*cloud.os, batches, so_far, heard * 400);
          for (auto& b : batches)
            if (!b.result) b.result = b.receiver.wait_for(5s);
        }
        sent = batches.size();
      });
  state.counters["batches"] = static_cast<double>(sent);
}

BENCHMARK(BM_FinishPolishWaitBatchesAgainstOneRequest)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
