// The voice state: the one record every message about voice is made from (the meetings page,
// the refusal of a recording start, the voice bar). The setup task writes it into a latest-value
// watch; the status emitter, the commands, the meeting controller and the dictation worker read
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::engine::voice_model {

enum class VoiceStatus : std::uint8_t {
  Preparing = 0,    // a setup is under way or about to start
  Ready = 1,        // the chosen engine's files and the voice-activity model are verified
  Failed = 2,       // the setup failed; attempts go on in the background (unless `stopped`), a
                    // retry starts one now
  Unavailable = 3,  // this build can't set voice up at all (no signing key for the manifest)
};

// "preparing", "ready", "failed", "unavailable": what the interface sees.
std::string_view status_name(VoiceStatus status);

struct VoiceState {
  VoiceStatus status = VoiceStatus::Preparing;
  // Failed or Unavailable: why, in a few words for the user (see failure_reason); else empty.
  std::string reason;
  // Failed only: nothing is left to try again until the program starts anew (the setup task has
  // ended, or what runs the engine is missing).
  bool stopped = false;
  // Failed only: when the attempt that failed ended, in milliseconds since the Unix epoch by the
  // setup's clock (0: not known). The interface says how long ago that was ("tried just now").
  std::int64_t tried_at_ms = 0;
  // Preparing only: the model's files have to come from the downloads host first, which takes
  // minutes; otherwise they are on disk and only checked and loaded, which takes seconds.
  bool fetching = false;

  bool operator==(const VoiceState&) const = default;
  // Whether a retry can change anything: only a failed setup whose task still runs can be asked
  // to try again.
  bool retryable() const { return status == VoiceStatus::Failed && !stopped; }
  // Whether voice can't come in this run whatever the user does (no signing key in this build,
  // or a setup that ended in failure): then signing in is no way to it either.
  bool blocked() const {
    return status == VoiceStatus::Unavailable || (status == VoiceStatus::Failed && stopped);
  }
};

// The state of a setup that failed and ended: why, and nothing left to retry.
inline VoiceState stopped_failure(std::string reason, std::int64_t tried_at_ms = 0) {
  return VoiceState{VoiceStatus::Failed, std::move(reason), true, tried_at_ms};
}

// The reason of an unavailable voice setup.
inline constexpr std::string_view NO_SIGNING_KEY = "This build has no signing key for voice models";

// The lead of the downloads client's failures when no connection could be made, and when a
// connection stopped answering; failure_reason() gives them without the details that follow.
inline constexpr std::string_view HOST_UNREACHABLE = "can't reach the downloads host";
inline constexpr std::string_view HOST_SILENT = "the downloads host stopped answering";

// The reasons of a model that does not load: the model itself (a new copy is fetched once, then
// Retry checks again), or what runs it (whisper.cpp missing or unusable: no retry can help).
inline constexpr std::string_view MODEL_DOES_NOT_LOAD = "The voice model couldn't be loaded";
inline constexpr std::string_view ENGINE_CANNOT_RUN = "whisper.cpp can't run on this computer";

// A reason said again after the user asked for a retry: "Still can't reach the downloads host",
// "The downloads host still isn't answering", "The voice model still couldn't be loaded"; any
// other reason as it is.
std::string still(std::string_view reason);

// A setup failure's text as the user reads it: "Can't reach the downloads host" or "The
// downloads host stopped answering" for the downloads client's connection failures (their
// details stay in the log); any other text without the address the client adds in brackets,
// without a full stop at its end, at most 160 bytes (cut at a character boundary, with "…").
std::string failure_reason(std::string_view error);

// How a download of the voice files stands: what is still to come and how fast it comes, each
// none when not known (no kept manifest yet; nothing received for a while).
struct FetchProgress {
  std::optional<std::uint64_t> bytes_left;
  std::optional<double> bytes_per_second;
};

// Why a recording can't start while voice isn't ready, saying no more than the state supports:
//   preparing with the files on disk (or ready, or nothing left to fetch): "Voice is still being
//     set up. Try again in a few seconds." (they are checked and loaded);
//   preparing with files to fetch, at a known pace: "... Try again in a few seconds.", "... in a
//     minute.", "... in a few minutes." or "... in about N minutes." by the time the bytes left
//     take at that pace;
//   preparing with files to fetch at no known pace: "Voice is still being set up: its files are
//     downloading. Try again once they're in.";
//   failed: "Voice couldn't finish setting up. {reason}." (without a reason, the first sentence)
//   unavailable: "Voice isn't set up. {reason}."
std::string not_ready_text(const VoiceState& state, const FetchProgress& progress = {});

// What the voice bar says under "Voice isn't set up" when a press finds voice failed or
// unavailable: the reason; empty while voice is being set up or ready (the bar then says
// "Getting ready").
std::string bar_reason(const VoiceState& state);

}  // namespace quill::engine::voice_model
