// Media muting while dictating: shortly after a press goes live the default output is muted
// (or turned down to 0 when it has no mute), kept quiet during the press (also when the user
// unmutes it or switches outputs) and given back at the press end, last change first.
// MEDIA_CHANGES holds the changes in force across the process so that the exit handler can undo
// them when the program quits in the middle of a dictation.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "dictation/os.h"
#include "util/clock.h"

namespace quill::dictation {

// One change made to an output device.
struct MediaChange {
  enum class Kind { Muted, TurnedDown, LeftAlone };
  Kind kind = Kind::LeftAlone;
  OutputDevice device = 0;
  float saved_volume = 0;  // TurnedDown: the volume it had before
  bool operator==(const MediaChange&) const = default;
};

// The Muted and TurnedDown changes in force on any device.
struct MediaChanges {
  std::mutex mutex;
  std::vector<MediaChange> changes;
};
MediaChanges& MEDIA_CHANGES();

// Mute or unmute `device` through `os`, keeping MEDIA_CHANGES in step under its lock.
void set_media_muted(Os& os, OutputDevice device, bool muted);
// Set the volume of `device` through `os`; turning it down to 0 records the volume it had (the
// first one, when turned down again), turning it up forgets it.
void set_media_volume(Os& os, OutputDevice device, float volume);
// Examines one output and quiets it: LeftAlone when the user had muted it or it can't be
// quieted.
MediaChange quiet_output(Os& os, OutputDevice device);
// The exit handler: undoes every change in MEDIA_CHANGES, last first, on the devices
// themselves (the dc_ functions), leaving it empty.
void undo_all_media();

// The press's share: pending from going live until the output is examined, then the list of
// changes, re-asserted at most every 50 ms and extended when the default output changes.
class MediaKeeper {
 public:
  static constexpr auto DELAY = std::chrono::milliseconds(150);
  static constexpr auto UPKEEP = std::chrono::milliseconds(50);

  // The press went live with mute media on.
  void go_live() {
    pending_ = true;
    list_.reset();
  }
  // Each turn of the worker loop. `recording_phase`: the phase is Hold or HandsFree (not Tap);
  // `blocked`: a call is detected or a meeting records.
  void upkeep(Os& os, bool recording_phase, util::Clock::TimePoint live_since,
              util::Clock::TimePoint now, const std::function<bool()>& blocked);
  // The press end: undoes the list, last first, and forgets it.
  void undo(Os& os);

  bool pending() const { return pending_; }
  const std::optional<std::vector<MediaChange>>& list() const { return list_; }

 private:
  bool pending_ = false;
  std::optional<std::vector<MediaChange>> list_;
  util::Clock::TimePoint last_check_{};
};

}  // namespace quill::dictation
