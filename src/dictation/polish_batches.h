// Polish while the user speaks: the words heard so far are cut at sentence ends into batches of
// at least 120 words, each polished at once, so that the finish only waits for the words after
// the last batch. The finish collects every part within one shared 2 s deadline; a part that
// failed or came too late is pasted as heard, and every word heard lands in exactly one part.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/os.h"
#include "util/channel.h"
#include "util/clock.h"

namespace quill::dictation::batches {

inline constexpr std::size_t MIN_WORDS = 120;
inline constexpr std::size_t MAX_IN_FLIGHT = 2;
inline constexpr std::chrono::seconds FINISH_LIMIT{2};

struct Batch {
  util::OneShotReceiver<PolishResult> receiver;
  std::string heard;
  std::optional<PolishResult> result;  // none while pending
  std::uint64_t end_ms = 0;           // the press's audio length when it was cut
};

// The runs of characters that are not white space.
std::vector<std::string> split_words(std::string_view text);
// The words after those of the batches; none when the batches are not the text's first words.
std::optional<std::vector<std::string>> remaining(const std::vector<Batch>& batches,
                                                  const std::vector<std::string>& words);
// How many of the remaining words the next batch takes: the largest I below their count and at
// least 120 where word I follows a sentence end and does not begin with a lower-case letter.
std::optional<std::size_t> cut(std::span<const std::string> remaining);

// One batch step: stores the results that arrived, and when fewer than two are pending and the
// text has a cut, starts the next batch.
void step(Os& os, std::vector<Batch>& batches, std::string_view tidied, std::uint64_t audio_ms);

struct Polished {
  std::string text;
  std::optional<PolishFailure> failure;  // the first part's that failed
  std::string label;                     // "polished", "polished, 1 of 4 as heard", ...
};
// The finish: the batches and a request for the tail (or one request for the whole text when
// there are no batches or they no longer match), within one 2 s deadline on `clock`.
Polished finish(Os& os, std::vector<Batch> batches, std::string text, std::uint64_t audio_ms,
                std::span<const std::string> vocabulary, util::Clock& clock);

// Logs "dictation polish: {} words in, {} out, {}", telling whether the last five words heard
// survived the polish.
std::string word_check(std::string_view heard, std::string_view polished);

}  // namespace quill::dictation::batches
