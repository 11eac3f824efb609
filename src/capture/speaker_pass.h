// The speaker pass after a meeting: speaker separation over the other side's audio kept during
// the recording gives each system line of the recording a speaker number; long lines are
// checked against each speaker's voice; then speakers are named where the call window showed
// who spoke, or suggested where a line addressed someone just before a speaker answered.
// Passes run one at a time on the speaker-pass queue's worker, never on a recording's threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/call_names.h"
#include "capture/controller.h"
#include "capture/separation.h"
#include "util/clock.h"

namespace quill::notes {

struct TranscribeCtx;

// Separation with the engine's speaker models, loaded afresh from `models` when called; the
// voice embedder keeps the loaded models until the result goes.
Separate diarizer_separation(std::filesystem::path models);

// The keep file's samples: signed 16-bit little-endian, no header, an odd last byte ignored,
// each divided by 32,768.
std::expected<std::vector<float>, std::string> read_keep_file(const std::filesystem::path& path);

// Nearest-turn reach of a line that no turn overlaps.
inline constexpr std::int64_t TURN_REACH_MS = 3'000;

// The cluster each line of `lines` gets from the turns (overlap, else the nearest turn within
// reach), before the voice check; none for a line out of reach.
std::vector<std::optional<std::uint32_t>> clusters_by_turns(std::span<const SpeakerTurn> turns,
                                                            std::span<const store::Line> lines);
// Lines without a cluster take the nearest line's that has one (the earlier between equals).
void fill_from_neighbours(std::vector<std::optional<std::uint32_t>>& clusters,
                          std::span<const store::Line> lines);
// The cluster after the voice check: the best centroid's when it is at least the reassign
// cosine and beats the current cluster's by the margin.
std::uint32_t voice_check(std::uint32_t current, std::span<const float> voice,
                          std::span<const std::vector<float>> centroids);

// The clip of one line in the keep file's samples, and its voice.
std::optional<std::vector<float>> line_voice(std::span<const float> samples,
                                             std::int64_t resume_offset, const VoiceEmbedder& voice,
                                             const store::Line& line);

struct NameVote {
  std::uint32_t cluster = 0;
  std::optional<std::string> name;  // the winning name
  std::int64_t name_ms = 0;         // its speaking time inside the cluster's turns
};
// Per cluster (in order of first appearance among the turns), the name the call window showed
// speaking during its turns, when it clearly dominates.
std::vector<NameVote> name_votes(std::span<const SpeakerTurn> turns,
                                 std::span<const call_names::Span> spans,
                                 std::span<const call_names::Person> participants);

struct SpeakerPassInput {
  NotesHandle store;
  std::int64_t note_id = 0;
  std::filesystem::path keep_file;
  std::int64_t resume_offset = 0;
  std::vector<call_names::Person> participants;
  std::vector<call_names::Span> spans;
};

std::expected<void, std::string> speaker_pass(const SpeakerPassInput& in, Separate separate);

// One queued pass: it owns the keep file and deletes it however the pass ends.
struct SpeakerPassJob {
  SpeakerPassInput input;
  Separate separate;
  std::shared_ptr<TranscribeCtx> ctx;  // its live lines' emitter tells the interface
  util::Clock* clock = &util::system_clock();
  util::Clock::TimePoint queued;
};
void speaker_pass_job(SpeakerPassJob job);

// Sends a job to the speaker-pass queue (created at first use).
void queue_speaker_pass(SpeakerPassJob job);

}  // namespace quill::notes
