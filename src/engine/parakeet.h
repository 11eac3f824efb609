// The Parakeet TDT model on ONNX Runtime: three networks (preprocessor, encoder, decoder-joint)
// and the token vocabulary, greedy decoding, and timed segments at token, word or sentence
// granularity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/onnx/session.h"

namespace quill::engine {

namespace audio {
// `ms` × 16 zero samples followed by `samples`.
std::vector<float> prepend_silence(std::span<const float> samples, std::uint32_t ms);
}  // namespace audio

namespace decode::tokens {

struct Vocabulary {
  // Token texts by id, the word-start mark already turned into a space; ids without a line hold
  // "".
  std::vector<std::string> tokens;
  std::optional<std::int32_t> blank_index;
};

// Reads "vocab.txt": one "text id" per line. Malformed lines are skipped; an unreadable file
// gives the system's error text, and an id too large to index a vocabulary is refused.
TranscribeResult<Vocabulary> load_vocab(const std::filesystem::path& path);

// Concatenates token texts and tidies the spaces: a white-space character at the very start or
// before a non-word character goes, one before a word character becomes a plain space.
std::string assemble_text(const std::vector<std::string>& token_texts);

}  // namespace decode::tokens

// One decoded batch item.
struct DecodedUtterance {
  std::string text;
  std::vector<float> timestamps;    // seconds, one per emitted token
  std::vector<std::string> tokens;  // the emitted tokens' texts
};

enum class TimestampGranularity : std::uint8_t { Token = 0, Word = 1, Sentence = 2 };

struct ParakeetParams {
  std::optional<TimestampGranularity> timestamp_granularity;  // absent: tokens
};

class ParakeetModel {
 public:
  // Seconds per encoder frame, and the most tokens emitted at one frame.
  static constexpr float FRAME_SECONDS = 0.08f;
  static constexpr int MAX_SYMBOLS_PER_FRAME = 10;

  static TranscribeResult<ParakeetModel> load(const std::filesystem::path& folder,
                                              onnx::session::Quantization quantization);

  // `waveforms`: B rows of N samples (row-major, B × N values); `lengths`: B sample counts.
  TranscribeResult<std::vector<DecodedUtterance>> run_batch(
      std::span<const float> waveforms, std::span<const std::int64_t> lengths) const;

  // One clip of 16 kHz mono samples: pads 250 ms of silence in front, decodes, and turns the
  // tokens into segments (times in the caller's samples).
  TranscribeResult<TranscriptionResult> transcribe_with(std::span<const float> samples,
                                                        const ParakeetParams& params) const;

  std::size_t vocab_size() const { return vocab_.size(); }
  std::int32_t blank_index() const { return blank_; }

 private:
  onnx::Session encoder_;
  onnx::Session decoder_joint_;
  onnx::Session preprocessor_;
  std::vector<std::string> vocab_;
  std::int32_t blank_ = 0;
};

// The segments of decoded tokens at a granularity, before the leading-silence shift. Exposed so
// the grouping rules can be checked without a model.
std::vector<Segment> timed_segments(const std::vector<std::string>& tokens,
                                    const std::vector<float>& timestamps,
                                    TimestampGranularity granularity);

}  // namespace quill::engine
