// The result of speaker separation as the speaker pass uses it, and the one-shot callable that
// produces it from the far-end samples.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill::notes {

struct SpeakerTurn {
  std::int64_t start_ms = 0;  // from the keep file's first sample (the note's timeline once
  std::int64_t end_ms = 0;    // the resume offset is added)
  std::uint32_t cluster = 0;
};

// The speaker embedding of one 16 kHz clip, none, or an error text.
using VoiceEmbedder = std::function<std::expected<std::optional<std::vector<float>>, std::string>(
    std::span<const float> samples)>;

struct Separation {
  std::vector<SpeakerTurn> turns;
  std::vector<std::vector<float>> centroids;  // one per cluster, indexed by cluster
  VoiceEmbedder voice;
};

// Takes the far-end samples (16 kHz mono) once and separates the speakers.
using Separate =
    std::move_only_function<std::expected<Separation, std::string>(std::span<const float>)>;

}  // namespace quill::notes
