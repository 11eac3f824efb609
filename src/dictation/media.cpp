/*
 * Quiets the output during a press and gives it back afterwards. MediaKeeper decides when and on
 * which device, quiet_output picks mute or volume, and the two setters make the change while
 * keeping the process-wide list of what is in force. A normal press end goes through
 * MediaKeeper::undo and the setters, which take the entries off that list again; undo_all_media
 * works from the list alone, without a MediaKeeper or an Os.
 */
#include "dictation/media.h"

#include <algorithm>

#include "dictation/dictation_log.h"
#include "platform/native/devices.h"
#include "util/log.h"

namespace quill::dictation {

MediaChanges& MEDIA_CHANGES() {
  static MediaChanges changes;
  return changes;
}

// An earlier Muted entry of the device is dropped first, so muting twice leaves one entry and
// unmuting leaves none. The lock covers the device call too, so undo_all_media can't run between
// the entry and the mute.
void set_media_muted(Os& os, OutputDevice device, bool muted) {
  auto& shared = MEDIA_CHANGES();
  std::lock_guard lock(shared.mutex);
  std::erase_if(shared.changes, [&](const MediaChange& c) {
    return c.kind == MediaChange::Kind::Muted && c.device == device;
  });
  if (muted) shared.changes.push_back({MediaChange::Kind::Muted, device, 0});
  os.set_media_muted(device, muted);
}

void set_media_volume(Os& os, OutputDevice device, float volume) {
  auto& shared = MEDIA_CHANGES();
  std::lock_guard lock(shared.mutex);
  auto turned_down = [&](const MediaChange& c) {
    return c.kind == MediaChange::Kind::TurnedDown && c.device == device;
  };
  if (volume > 0) {
    std::erase_if(shared.changes, turned_down);
  } else if (std::none_of(shared.changes.begin(), shared.changes.end(), turned_down)) {
    // The first saved volume stays, so a second turn-down never saves 0.
    float current = os.output_volume(device);
    // A negative reading gives no volume to return to, so nothing is recorded. Example: turning
    // down from 0.6 saves 0.6; if the user raises it to 0.3 and it is turned down again, the entry
    // still says 0.6.
    if (current >= 0) shared.changes.push_back({MediaChange::Kind::TurnedDown, device, current});
  }
  os.set_media_volume(device, volume);
}

MediaChange quiet_output(Os& os, OutputDevice device) {
  const int muted = os.output_muted(device);
  const float volume = os.output_volume(device);
  if (muted == 1) return {MediaChange::Kind::LeftAlone, device, 0};
  // Without a mute only a volume above 0 can be turned down; at 0 or with no readable volume the
  // device stays untouched and is not given back later.
  if (muted < 0) {
    if (volume > 0) {
      log()->info("dictation: output {} has no mute, turning it down from {:.2f}", device, volume);
      set_media_volume(os, device, 0.0f);
      return {MediaChange::Kind::TurnedDown, device, volume};
    }
    log()->info("dictation: output {} has no mute, volume {}: left alone", device, volume);
    return {MediaChange::Kind::LeftAlone, device, 0};
  }
  log()->info("dictation: media muted (output {})", device);
  set_media_muted(os, device, true);
  return {MediaChange::Kind::Muted, device, 0};
}

void undo_all_media() {
  auto& shared = MEDIA_CHANGES();
  std::lock_guard lock(shared.mutex);
  // The setters would lock the same non-recursive mutex again, so the devices are reached directly
  // while it is held.
  auto changes = std::exchange(shared.changes, {});
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (it->kind == MediaChange::Kind::Muted) {
      dc_set_output_muted(it->device, false);
    } else if (it->kind == MediaChange::Kind::TurnedDown) {
      dc_set_output_volume(it->device, it->saved_volume);
    }
  }
}

void MediaKeeper::upkeep(Os& os, bool recording_phase, util::Clock::TimePoint live_since,
                         util::Clock::TimePoint now, const std::function<bool()>& blocked) {
  if (pending_) {
    if (!recording_phase || now - live_since < DELAY) return;
    // Cleared before the checks below, so the first look happens once a press: when a call, a
    // missing output or LeftAlone ends it, list_ stays empty and later turns do nothing.
    pending_ = false;
    if (blocked && blocked()) {
      log()->info("dictation: media left playing, a call or recording is live");
      return;
    }
    OutputDevice device = os.output_device();
    if (device == 0) {
      log()->info("dictation: no system output, media left alone");
      return;
    }
    auto change = quiet_output(os, device);
    if (change.kind == MediaChange::Kind::LeftAlone) return;
    list_ = std::vector<MediaChange>{change};
    last_check_ = now;
    return;
  }
  if (!list_ || now - last_check_ < UPKEEP) return;
  last_check_ = now;
  // Put back what the user undid during the press.
  for (const auto& c : *list_) {
    if (c.kind == MediaChange::Kind::Muted && os.output_muted(c.device) == 0) {
      set_media_muted(os, c.device, true);
    } else if (c.kind == MediaChange::Kind::TurnedDown && os.output_volume(c.device) > 0) {
      set_media_volume(os, c.device, 0.0f);
    }
  }
  // A new default output (headphones plugged in) is quieted too; a LeftAlone entry keeps it
  // from being examined again.
  OutputDevice device = os.output_device();
  if (device != 0 && std::none_of(list_->begin(), list_->end(),
                                  [&](const MediaChange& c) { return c.device == device; }))
    list_->push_back(quiet_output(os, device));
}

void MediaKeeper::undo(Os& os) {
  pending_ = false;
  // LeftAlone entries match neither branch, so an output the user had muted stays muted. A second
  // call finds no list and changes nothing.
  auto list = std::exchange(list_, std::nullopt);
  if (!list) return;
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (it->kind == MediaChange::Kind::Muted) {
      set_media_muted(os, it->device, false);
    } else if (it->kind == MediaChange::Kind::TurnedDown) {
      set_media_volume(os, it->device, it->saved_volume);
    }
  }
}

}  // namespace quill::dictation
