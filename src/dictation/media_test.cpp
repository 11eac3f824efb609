/*
 * Checks when media is quieted, what is recorded and what is given back. The press tests drive a
 * MediaKeeper through Press, which pairs a fake clock with a scripted Os, and compare the device
 * calls and the process-wide list. The last two tests call the setters' side directly and let
 * undo_all_media act on the fake device state.
 */
#include "dictation/media.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "dictation/fake/fake_os.h"
#include "dictation/worker.h"
#include "platform/native/devices.h"
#include "platform/native/fake/audio_fake.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using Kind = MediaChange::Kind;
namespace fake = native::fake;

// Copies the list under its lock, so the expectations compare a snapshot.
std::vector<MediaChange> in_force() {
  std::lock_guard lock(MEDIA_CHANGES().mutex);
  return MEDIA_CHANGES().changes;
}

// The worker's turn order for the media: a live press, then upkeep on every turn.
struct Press {
  FakeOs os;
  util::FakeClock clock;
  MediaKeeper media;
  // Initialized from the clock, so it must stay declared after it. A test that starts in a tap
  // moves it to the moment recording begins.
  util::Clock::TimePoint live = clock.now();
  bool blocked = false;
  bool recording_phase = true;

  Press() { media.go_live(); }
  // Advances the clock first, then runs one upkeep turn, so the step is the time that turn sees as
  // passed.
  void at(std::chrono::milliseconds step) {
    clock.advance(step);
    media.upkeep(os, recording_phase, live, clock.now(), [this] { return blocked; });
  }
  std::vector<std::string> device_calls() const {
    std::vector<std::string> out;
    for (const auto& c : os.calls())
      if (c.starts_with("set_media")) out.push_back(c);
    return out;
  }
};

class MediaTest : public ::testing::Test {
 protected:
  // The list outlives each test because it is process-wide; an entry left behind would show up in
  // the next test's expectations.
  void SetUp() override { MEDIA_CHANGES().changes.clear(); }
  void TearDown() override { MEDIA_CHANGES().changes.clear(); }
};

// The 200 ms of the tap don't count: the press stays pending until the phase is a recording one.
// From the new live time, 149 ms is still too early and 150 ms is the first turn that mutes.
TEST_F(MediaTest, MutedOnlyOnceTheDelayHasPassedInARecordingPhase) {
  Press p;
  p.os.script.muted[1] = 0;
  p.recording_phase = false;  // a tap
  p.at(200ms);
  EXPECT_TRUE(p.media.pending());
  p.recording_phase = true;
  p.live = p.clock.now();
  p.at(149ms);
  EXPECT_TRUE(p.device_calls().empty());
  p.at(1ms);
  EXPECT_EQ(p.device_calls(), std::vector<std::string>{"set_media_muted 1 true"});
  EXPECT_EQ(in_force(), (std::vector<MediaChange>{{Kind::Muted, 1, 0}}));
  p.media.undo(p.os);
  EXPECT_EQ(p.os.script.muted[1], 0);
  EXPECT_TRUE(in_force().empty());
}

TEST_F(MediaTest, WhatTheFirstLookFinds) {
  struct Case {
    const char* name;
    int muted;
    float volume;
    bool blocked;
    OutputDevice output;
    std::vector<std::string> calls;
    bool list;
  };
  const Case cases[] = {
      {"already muted by the user", 1, 0.5f, false, 1, {}, false},
      {"no mute, volume 0.6", -1, 0.6f, false, 1, {"set_media_volume 1 0.00"}, true},
      {"no mute, no volume", -1, -1.0f, false, 1, {}, false},
      {"a call or recording", 0, 0.5f, true, 1, {}, false},
      {"no output", 0, 0.5f, false, 0, {}, false},
  };
  // Each row gets an empty list and a new Press, so no row sees the changes of the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MEDIA_CHANGES().changes.clear();
    Press p;
    p.os.script.output = c.output;
    // A negative value leaves the script without an entry for device 1, which is how a row says
    // the output has no mute or no volume.
    if (c.muted >= 0) p.os.script.muted[1] = c.muted;
    if (c.volume >= 0) p.os.script.volume[1] = c.volume;
    p.blocked = c.blocked;
    p.at(150ms);
    EXPECT_EQ(p.device_calls(), c.calls);
    EXPECT_FALSE(p.media.pending());  // examined once per press
    EXPECT_EQ(p.media.list().has_value(), c.list);
    // Nothing more happens later in the press, even when the call ends.
    p.blocked = false;
    p.at(500ms);
    EXPECT_EQ(p.device_calls(), c.calls);
  }
}

// Trace: 0.6 is saved at 150 ms, the user's 0.3 is turned down at 200 ms without being saved, and
// the undo returns to 0.6, not 0.3.
TEST_F(MediaTest, TurnedDownAndGivenBackItsVolume) {
  Press p;
  p.os.script.volume[1] = 0.6f;
  p.at(150ms);
  EXPECT_EQ(in_force(), (std::vector<MediaChange>{{Kind::TurnedDown, 1, 0.6f}}));
  // The user turns it up: turned down again, the first saved volume kept.
  p.os.script.volume[1] = 0.3f;
  p.at(50ms);
  EXPECT_EQ(p.os.script.volume[1], 0.0f);
  EXPECT_EQ(in_force(), (std::vector<MediaChange>{{Kind::TurnedDown, 1, 0.6f}}));
  p.media.undo(p.os);
  EXPECT_FLOAT_EQ(p.os.script.volume[1], 0.6f);
  EXPECT_TRUE(in_force().empty());
}

// Checks fall at 150, 200, 250, 300 and 350 ms; the turn at 199 ms is 49 ms after the last check
// and does nothing.
TEST_F(MediaTest, ReassertedAtMostEvery50MsAndFollowsAnOutputSwitch) {
  Press p;
  p.os.script.muted[1] = 0;
  p.os.script.muted[2] = 0;
  p.at(150ms);
  // The user unmutes during the press: muted again at the next check, not before 50 ms.
  p.os.script.muted[1] = 0;
  p.at(49ms);
  EXPECT_EQ(p.os.script.muted[1], 0);
  p.at(1ms);
  EXPECT_EQ(p.os.script.muted[1], 1);
  // Headphones become the default output: muted too.
  p.os.script.output = 2;
  p.at(50ms);
  EXPECT_EQ(p.os.script.muted[2], 1);
  // A third output the user had muted is left alone and not examined again.
  p.os.script.output = 3;
  p.os.script.muted[3] = 1;
  p.at(50ms);
  // Unmuting device 3 shows that its LeftAlone entry holds: were it examined again, the next turn
  // would find it unmuted and mute it.
  p.os.script.muted[3] = 0;
  p.at(50ms);
  EXPECT_EQ(p.os.script.muted[3], 0);
  // Drops the calls made so far, so the comparison below sees just those of the undo. Device 3 is
  // missing from them because LeftAlone is not undone.
  p.os.clear_calls();
  p.media.undo(p.os);
  // Last change first: the headphones, then the speakers.
  EXPECT_EQ(p.device_calls(),
            (std::vector<std::string>{"set_media_muted 2 false", "set_media_muted 1 false"}));
  EXPECT_TRUE(in_force().empty());
}

// The second turn comes 200 ms after going live, past the delay, yet the undo has already cleared
// the pending state.
TEST_F(MediaTest, APressThatEndsWhilePendingChangesNothing) {
  Press p;
  p.os.script.muted[1] = 0;
  p.at(100ms);
  p.media.undo(p.os);
  p.at(100ms);
  EXPECT_TRUE(p.device_calls().empty());
}

TEST_F(MediaTest, TheExitHandlerUndoesWhatAPressLeftOnTheDevices) {
  fake::reset_dc();
  auto dc = fake::dc_state();
  dc.output = 7;
  fake::set_dc_state(dc);
  // undo_all_media bypasses Os and calls the dc_ functions, so this test needs an Os whose changes
  // land in the same fake device state.
  DcOutputOs os;
  EXPECT_EQ(quiet_output(os, 7).kind, Kind::Muted);
  EXPECT_TRUE(fake::dc_state().muted);
  undo_all_media();
  EXPECT_FALSE(fake::dc_state().muted);
  EXPECT_TRUE(in_force().empty());
}

TEST_F(MediaTest, TheExitHandlerGivesATurnedDownVolumeBack) {
  fake::reset_dc();
  auto dc = fake::dc_state();
  dc.output = 7;
  dc.volume = 0.6f;
  fake::set_dc_state(dc);
  DcOutputOs os;
  // Saves the 0.6 read from the device before setting 0; that saved value is what the handler
  // writes back.
  set_media_volume(os, 7, 0.0f);
  EXPECT_EQ(fake::dc_state().volume, 0.0f);
  undo_all_media();
  EXPECT_FLOAT_EQ(fake::dc_state().volume, 0.6f);
  EXPECT_TRUE(in_force().empty());
}

}  // namespace
}  // namespace quill::dictation
