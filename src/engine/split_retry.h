// Clip transcription with a retry on split halves, and the quiet cut. Meetings and dictation
// wrap their engine calls in these.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/engine.h"

namespace quill::engine::vad {

struct SplitResult {
  std::vector<Segment> segments;
  bool split = false;  // whether the segments come from the two halves
};

// Transcribes the clip; when Parakeet gives no readable text, cuts it at a quiet point of its
// middle third and transcribes both halves (each with 0.5 s of silence on both sides), putting
// their segments back into the clip's time. A failure of either retry is dropped.
TranscribeResult<SplitResult> transcribe_or_split(SttEngine& engine, std::span<const float> samples,
                                                  const TranscribeOptions& options);

// The index just after the quietest 20 ms block (320 samples) among the whole blocks of the last
// `window` samples; among equals the later block. The length when there is no whole block.
std::size_t quiet_cut(std::span<const float> samples, std::size_t window);

}  // namespace quill::engine::vad
