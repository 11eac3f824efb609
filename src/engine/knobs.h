// The read-only tuning table of voice activity, speaker separation, the transcript guard and the
// meeting transcription workers.
#pragma once

#include <cstdint>

namespace quill::engine::knobs {

struct Knobs {
  std::uint32_t vad_prefill_frames;
  std::uint32_t vad_hangover_frames;
  std::uint32_t vad_onset_frames;
  float speaker_cluster_threshold;
  float reassign_min_line_s;
  float reassign_margin;
  float reassign_min_cosine;
  float merge_small_min_s;
  float merge_small_share;
  float vad_threshold;
  float max_utterance_s;
  float cut_search_s;
  float echo_soft_db;
  float echo_margin_db;
  float echo_quiet_db;
  float max_no_speech_prob;
  float room_noise_db;
};

// Built on the first call; every call returns the same record.
const Knobs& get();

}  // namespace quill::engine::knobs
