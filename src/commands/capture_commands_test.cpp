// The recording, microphone and audio commands through the headless shell, over the fake native
// layer and a recording far end of the meeting controller's channel.
#include "commands/capture_commands.h"

#include <thread>

#include <gtest/gtest.h>

#include "capture/audio_store.h"
#include "capture/finisher_state.h"
#include "capture/mic_choice.h"
#include "capture/notes.h"
#include "capture/notes_mic.h"
#include "commands/test_app.h"
#include "platform/native/devices.h"
#include "platform/native/fake/audio_fake.h"
#include "support/eventually.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;
namespace fake = native::fake;

// Each test gets its own CommandApp, while the fake devices, the microphone pick and the open
// meeting microphone live outside the fixture. That is why set-up resets the first two and
// tear-down closes the last.
class CaptureCommands : public ::testing::Test {
 protected:
  // Without the resets, the devices, permission or pick of one test would carry over into the
  // next.
  void SetUp() override {
    fake::reset_dc();
    fake::reset_audio_input();
    mic_choice::reset_for_tests();
    env.register_shared_objects();
  }
  // Runs even when a test stopped at an ASSERT, so an open microphone does not reach the next
  // test.
  void TearDown() override { notes_mic::close_notes_mic(); }

  // The kinds of message the controller got, in order.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    // Doesn't wait for messages. That is enough here, since a message command queues its message
    // before it replies and env.call returns after the reply.
    while (auto m = env.notes_rx.try_recv()) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // A message of a type not listed comes out as "other", so an unexpected one makes the
            // comparison fail and is not lost.
            if constexpr (std::is_same_v<T, notes::msg::Pause>)
              out.push_back("pause");
            else if constexpr (std::is_same_v<T, notes::msg::Resume>)
              out.push_back("resume");
            else if constexpr (std::is_same_v<T, notes::msg::MuteToggle>)
              out.push_back("mute");
            else if constexpr (std::is_same_v<T, notes::msg::Keep>)
              out.push_back("keep");
            else
              out.push_back("other");
          },
          *m);
    }
    return out;
  }

  CommandApp env;
};

TEST_F(CaptureCommands, MessageCommandsQueueTheirMessagesInOrderAndAnswerAtOnce) {
  for (const char* c : {"pause_notes_recording", "pause_notes_recording", "resume_notes_recording",
                        "toggle_notes_mic_mute", "keep_notes_recording"})
    EXPECT_TRUE(env.call(c).value().is_null()) << c;
  // The two pauses both arrive: repeated messages are neither merged nor dropped, and the order of
  // the calls is kept.
  EXPECT_EQ(received(), (std::vector<std::string>{"pause", "pause", "resume", "mute", "keep"}));
  // A controller that has ended loses them without a word.
  env.notes_rx = {};
  EXPECT_TRUE(env.call("pause_notes_recording").value().is_null());
}

TEST_F(CaptureCommands, StartAnswersTheControllersReply) {
  // A controller that answers the first start with a note id and refuses the second.
  std::thread controller([&] {
    // The controller needs a thread of its own: env.call returns only after the reply is sent, so
    // answering from the test's thread would wait forever.
    int starts = 0;
    while (auto m = env.notes_rx.recv()) {
      if (auto* start = std::get_if<notes::msg::Start>(&*m)) {
        if (++starts == 1) {
          // A null noteId arrives as no value, the same as an absent one.
          EXPECT_FALSE(start->note_id.has_value());
          EXPECT_TRUE(start->local_only);
          start->reply.send(std::int64_t{41});
        } else {
          EXPECT_EQ(start->note_id, std::optional<std::int64_t>(7));
          EXPECT_FALSE(start->local_only);
          start->reply.send(std::unexpected(std::string("Already recording")));
          return;
        }
      }
    }
  });
  EXPECT_EQ(env.call("start_notes_recording", {{"localOnly", true}, {"noteId", nullptr}}).value(),
            41);
  auto r = env.call("start_notes_recording", {{"localOnly", false}, {"noteId", 7}});
  // Joined before the ASSERT, because leaving the test with the thread still joinable would end
  // the whole program.
  controller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Already recording");
  // No thread is left to answer a start, so this call returns only because the binding refuses
  // before a request goes out.
  EXPECT_EQ(env.call("start_notes_recording", Json::object()).error(),
            "command start_notes_recording missing required key localOnly");
}

TEST_F(CaptureCommands, StartNeverWaitsOnAControllerThatIsGone) {
  // The request is taken and dropped unanswered: the controller went away with it.
  std::thread controller([&] {
    // The request in `m` owns the sending end of its reply. It is destroyed unanswered when the
    // lambda ends, after the receiver has gone, and the command turns that dropped reply into the
    // closed-channel text.
    auto m = env.notes_rx.recv();
    env.notes_rx = {};
  });
  auto r = env.call("start_notes_recording", {{"localOnly", false}});
  controller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sending on a closed channel");
  // No controller at all.
  r = env.call("start_notes_recording", {{"localOnly", false}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sending on a closed channel");
}

TEST_F(CaptureCommands, KeepShortNoteSignalsOnlyTheWaitingNote) {
  auto [tx, rx] = util::make_channel<bool>();
  {
    auto& wait = notes::keep_wait();
    // The inner block gives the lock back before the command runs, since the command works on the
    // same slot.
    std::lock_guard lock(wait.mutex);
    wait.note_id = 12;
    wait.tx = tx;
  }
  EXPECT_TRUE(env.call("keep_short_note", {{"noteId", 11}}).value().is_null());
  // Note 11 is not the waiting note 12, so nothing is signalled although the command answered
  // null.
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(env.call("keep_short_note", {{"noteId", 12}}).value().is_null());
  EXPECT_EQ(rx.try_recv(), std::optional<bool>(true));
  {
    // The wait is over: the finisher emptied the slot.
    auto& wait = notes::keep_wait();
    std::lock_guard lock(wait.mutex);
    // Only the id is emptied and the sender stays in the slot, so the silence checked below shows
    // that the id decides.
    wait.note_id.reset();
  }
  EXPECT_TRUE(env.call("keep_short_note", {{"noteId", 12}}).value().is_null());
  EXPECT_FALSE(rx.try_recv().has_value());
}

// A device that opens without trouble. Its name and id differ in case: the commands choose it by
// the name "Yeti", while the fake's default is given by the id "yeti".
fake::FakeDevice yeti() {
  fake::FakeDevice d;
  d.name = "Yeti";
  d.id = "yeti";
  return d;
}

TEST_F(CaptureCommands, PermissionWords) {
  // Status 3 reads as "allowed" only when a default microphone can be opened, so the table needs
  // one that works.
  fake::set_devices({yeti()}, "yeti");
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "not_asked"}, {1, "denied"}, {2, "denied"}, {3, "allowed"}, {-1, "denied"}};
  for (auto [status, word] : cases) {
    // The state is read, changed in one field and written back, so the count of asks carries over
    // and the zero checked at the end covers all five statuses.
    auto s = fake::dc_state();
    s.permission = status;
    fake::set_dc_state(s);
    EXPECT_EQ(env.call("mic_permission").value(), word) << status;
  }
  // Reading it never asks.
  EXPECT_EQ(fake::dc_state().ask_calls, 0);
}

TEST_F(CaptureCommands, GrantedAccessCountsOnlyWhenTheDefaultMicrophoneOpens) {
  auto s = fake::dc_state();
  s.permission = 3;
  fake::set_dc_state(s);
  auto broken = yeti();
  // The device is still listed and can be the default, but opening it fails.
  broken.build_error = "Device busy";
  // No default microphone, one that fails to open, one that opens.
  fake::set_devices({yeti()}, std::nullopt);
  EXPECT_EQ(env.call("mic_permission").value(), "denied");
  fake::set_devices({broken}, "yeti");
  EXPECT_EQ(env.call("mic_permission").value(), "denied");
  fake::set_devices({yeti()}, "yeti");
  EXPECT_EQ(env.call("mic_permission").value(), "allowed");
  // While a recording's microphone is open nothing is opened a second time.
  fake::set_devices({broken}, "yeti");
  // The default device is the broken one at this point, so "allowed" can only mean that it was not
  // opened. The flag is shared by the whole process and is put back by hand afterwards.
  notes::NOTES_MIC = true;
  EXPECT_EQ(env.call("mic_permission").value(), "allowed");
  notes::NOTES_MIC = false;
}

// Replaces the inputs and the lid state and leaves the rest, such as the permission, as it was.
// This list is separate from the one given to fake::set_devices, so a test that both chooses and
// opens a microphone fills the two.
void set_inputs(std::vector<fake::FakeInput> inputs, bool lid_closed) {
  auto s = fake::dc_state();
  s.inputs = std::move(inputs);
  s.lid_closed = lid_closed;
  fake::set_dc_state(s);
}

TEST_F(CaptureCommands, ListMicsLeavesTheBuiltInOneOutWhileTheLidIsClosed) {
  // The third value marks the default input: the headset's true becomes "default":true in the
  // replies below. The USB transport has no word of its own there and reads as "other".
  const fake::FakeInput builtin{"Built-in Microphone", DC_TRANSPORT_BUILT_IN, false, true};
  const fake::FakeInput headset{"Headset", DC_TRANSPORT_BLUETOOTH, true, false};
  const fake::FakeInput usb{"Yeti", DC_TRANSPORT_USB, false, false};

  set_inputs({builtin, headset, usb}, false);
  EXPECT_EQ(env.call("list_mics").value(),
            Json::parse(R"([{"name":"Built-in Microphone","transport":"built_in","default":false},
                            {"name":"Headset","transport":"bluetooth","default":true},
                            {"name":"Yeti","transport":"other","default":false}])"));
  // Closing the lid takes three entries down to two; the others keep their order and their default
  // mark.
  set_inputs({builtin, headset, usb}, true);
  EXPECT_EQ(env.call("list_mics").value(),
            Json::parse(R"([{"name":"Headset","transport":"bluetooth","default":true},
                            {"name":"Yeti","transport":"other","default":false}])"));
  // The built-in microphone alone stays, lid or not.
  set_inputs({builtin}, true);
  EXPECT_EQ(env.call("list_mics").value().size(), 1u);
  set_inputs({}, false);
  // No inputs gives an empty list and not null.
  EXPECT_EQ(env.call("list_mics").value(), Json::array());
}

TEST_F(CaptureCommands, MicInUseFollowsThePickAndTheRules) {
  set_inputs(
      {{"Built-in", DC_TRANSPORT_BUILT_IN, true, true}, {"Yeti", DC_TRANSPORT_USB, false, false}},
      false);
  // The word "default" resolves to the input marked as default, while a real name resolves to
  // itself.
  EXPECT_EQ(env.call("mic_in_use", {{"chosen", "default"}}).value(), "Built-in");
  EXPECT_EQ(env.call("mic_in_use", {{"chosen", "Yeti"}}).value(), "Yeti");
  ASSERT_TRUE(env.call("set_mic_pick", {{"chosen", "Yeti"}}).value().is_null());
  EXPECT_EQ(mic_choice::pick(), "Yeti");
  set_inputs({}, false);
  // Neither the default nor the pick stored above can be met without inputs, so the answer is
  // null.
  EXPECT_TRUE(env.call("mic_in_use", {{"chosen", "default"}}).value().is_null());
}

TEST_F(CaptureCommands, CaptureLiveAndKeepAudio) {
  EXPECT_EQ(env.call("capture_live").value(), false);
  // The same object that the command finds in the registry, so a change made through the command
  // shows up here.
  auto audio = env.app().state<audio_store::AudioStore>();
  // Switched on and then off, so both directions are tested whatever the starting value was.
  ASSERT_TRUE(env.call("set_keep_audio", {{"keep", true}}).value().is_null());
  EXPECT_TRUE(audio->keep_audio());
  ASSERT_TRUE(env.call("set_keep_audio", {{"keep", false}}).value().is_null());
  EXPECT_FALSE(audio->keep_audio());
  // The number 1 is not taken for true: the argument has to be a JSON boolean.
  EXPECT_EQ(env.call("set_keep_audio", {{"keep", 1}}).error(),
            "invalid args `keep` for command `set_keep_audio`: invalid type: integer `1`, "
            "expected a boolean");
}

TEST_F(CaptureCommands, CheckMicAnswersDeniedNotFoundOrNull) {
  // No device has been set yet for the first two calls, and they differ in the permission: a
  // refusal is answered as "denied" before a missing device is answered as "not_found".
  auto s = fake::dc_state();
  s.permission = 2;
  fake::set_dc_state(s);
  EXPECT_EQ(env.call("check_mic", Json::object()).error(), "denied");
  s.permission = 3;
  fake::set_dc_state(s);
  EXPECT_EQ(env.call("check_mic", {{"chosen", nullptr}}).error(), "not_found");
  fake::set_devices({yeti()}, "yeti");
  EXPECT_TRUE(env.call("check_mic", {{"chosen", "default"}}).value().is_null());
  EXPECT_TRUE(env.call("check_mic", {{"chosen", "Yeti"}}).value().is_null());
  EXPECT_EQ(env.call("check_mic", {{"chosen", "Gone"}}).error(), "not_found");
  // Whatever a check opened is closed again by the time it has answered.
  EXPECT_EQ(fake::open_streams(), 0);
}

TEST_F(CaptureCommands, OpenAndCloseTheMeetingMicrophone) {
  set_inputs({{"Yeti", DC_TRANSPORT_USB, true, false}}, false);
  fake::set_devices({yeti()}, "yeti");
  ASSERT_TRUE(env.call("open_notes_mic", {{"chosen", "default"}}).value().is_null());
  EXPECT_TRUE(notes::NOTES_MIC.load());
  EXPECT_EQ(fake::open_streams(), 1);
  EXPECT_TRUE(env.call("close_notes_mic").value().is_null());
  EXPECT_FALSE(notes::NOTES_MIC.load());
  // The flag is already down when the close answers, but the stream may end a little later, so
  // this waits for it.
  EXPECT_TRUE(test::eventually([] { return fake::open_streams() == 0; }));
  // A second close only moves the generation on.
  std::uint64_t before;
  {
    // The generation is read under its lock, and the block frees the lock before the next close,
    // which changes the same object.
    std::lock_guard lock(notes_mic::MIC.mutex);
    before = notes_mic::MIC.generation;
  }
  EXPECT_TRUE(env.call("close_notes_mic").value().is_null());
  std::lock_guard lock(notes_mic::MIC.mutex);
  // The count goes up even with nothing open.
  EXPECT_EQ(notes_mic::MIC.generation, before + 1);
  EXPECT_FALSE(notes_mic::MIC.mic.has_value());
}

TEST_F(CaptureCommands, CloseDuringAnOpenLeavesNoMicrophone) {
  set_inputs({{"Yeti", DC_TRANSPORT_USB, true, false}}, false);
  fake::set_devices({yeti()}, "yeti");
  // Makes the opening stop halfway, so the close can be placed in the middle of it every time
  // without relying on timing.
  fake::hold_builds(true);
  // Started without waiting for its answer; env.call would block here until the held build was
  // released.
  auto open = env.direct("open_notes_mic", {{"chosen", "default"}});
  ASSERT_TRUE(fake::wait_held_builds(1));
  // The flag goes up before the stream exists, so the microphone already counts as in use while it
  // is being opened.
  EXPECT_TRUE(notes::NOTES_MIC.load());
  EXPECT_TRUE(env.call("close_notes_mic").value().is_null());
  // Released only after the close has answered. The other way round, the open could finish first
  // and this would be an ordinary open and close.
  fake::hold_builds(false);
  auto [ok, value] = open.wait();
  // Being overtaken by a close is not an error for the open: it still answers with success, only
  // without a microphone to show for it.
  EXPECT_TRUE(ok) << value.dump();
  EXPECT_FALSE(notes::NOTES_MIC.load());
  {
    std::lock_guard lock(notes_mic::MIC.mutex);
    EXPECT_FALSE(notes_mic::MIC.mic.has_value());
  }
  // The stream opened late is closed rather than kept.
  EXPECT_TRUE(test::eventually([] { return fake::open_streams() == 0; }));
}

}  // namespace
}  // namespace quill::commands
