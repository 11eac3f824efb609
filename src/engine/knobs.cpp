/*
 * Holds the tuning values in a single constant table that callers read by reference.
 */
#include "engine/knobs.h"

namespace quill::engine::knobs {

// Designated initialisers must follow the order of the fields in Knobs, and a field left out would
// silently be zero, so a new knob needs its value here too.
const Knobs& get() {
  // A function-local static is the once-only initialisation: concurrent first callers wait.
  static const Knobs table{
      .vad_prefill_frames = 15,
      .vad_hangover_frames = 15,
      .vad_onset_frames = 2,
      .speaker_cluster_threshold = 0.55f,
      .reassign_min_line_s = 1.5f,
      .reassign_margin = 0.05f,
      .reassign_min_cosine = 0.5f,
      .merge_small_min_s = 4.0f,
      .merge_small_share = 0.02f,
      .vad_threshold = 0.3f,
      .max_utterance_s = 20.0f,
      .cut_search_s = 2.0f,
      .echo_soft_db = -40.0f,
      .echo_margin_db = 10.0f,
      .echo_quiet_db = -45.0f,
      .max_no_speech_prob = 0.6f,
      .room_noise_db = -52.0f,
  };
  return table;
}

}  // namespace quill::engine::knobs
