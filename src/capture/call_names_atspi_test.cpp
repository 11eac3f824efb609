// Participant names read for real: a GTK window standing in for a Teams call, on the private
// desktop's accessibility bus, read by the AT-SPI node reader through the name poller of a
// recording; its participants reach the finished note.
#include <gtest/gtest.h>

#include "capture/call_state.h"
#include "capture/test_world.h"
#include "platform/call_window.h"
#include "platform/linux/call_window_e2e_fixture.h"
#include "platform/linux/desktop.h"
#include "support/call_fixture.h"
#include "support/eventually.h"
#include "support/xvfb.h"

namespace quill::notes {
namespace {

using test::CallFixture;
using util::Json;

TEST(CallNamesAtspi, TeamsWindowToTheFinishedNote) {
  test::shared_desktop({.accessibility = true, .window_manager = true});
  // Only this test's own processes: a Teams stand-in of a test running beside it must not be
  // taken for this one's call.
  auto previous = platform::call_window::set_desktop(platform::e2e::own_tree_desktop());
  platform::call_window::FLAGS.reset();

  testing::Rig rig;
  const auto exe = rig.dir / "usr/bin/teams-for-linux";
  const Json windows = Json::array({CallFixture::window(
      "Budget review | Microsoft Teams",
      Json::array({CallFixture::widget("label", "Ada Lovelace, muted, organizer"),
                   CallFixture::widget("button", "Bob Stone, speaking"),
                   CallFixture::widget("label", "Grace Hopper (You), unmuted"),
                   CallFixture::widget("button", "Leave")}))});
  auto fixture = CallFixture::start(exe, windows);
  ASSERT_TRUE(fixture) << fixture.error();
  const int pid = (*fixture)->pid();
  ASSERT_TRUE(test::eventually([&] {
    auto w = platform::call_window::windows_of(pid);
    return w && w->size() == 1;
  }));

  rig.c.deps.call_windows = call_names::desktop_reader();
  call_detect::set_call_app("Microsoft Teams");
  auto id = rig.start();
  call_detect::set_call_app(std::nullopt);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(rig.c.rec->names);
  // Polls follow the recording's clock; the bridge may expose the widgets a moment late.
  auto people = [&] {
    std::lock_guard lock(rig.c.rec->people->mutex);
    return rig.c.rec->people->names;
  };
  const std::vector<std::string> expected = {"Ada Lovelace", "Bob Stone"};
  // Each poll reads the call's window over the accessibility bus with bounded waits, which a
  // busy machine can run out: polls go on, as in a call, until the names are there.
  ASSERT_TRUE(test::eventually(
      [&] {
        if (people() == expected) return true;
        rig.clock.advance(call_names::POLL_EVERY);
        return false;
      },
      std::chrono::seconds(60)))
      << people().size() << " names read";
  // The poller switched the application's accessibility on and recorded it.
  EXPECT_TRUE(platform::call_window::FLAGS.on().contains(pid));
  // Names are spelled right in the transcript from here on.
  {
    std::lock_guard lock(rig.c.rec->ctx->options_mutex);
    const auto& words = rig.c.rec->ctx->options.words;
    EXPECT_NE(std::find(words.begin(), words.end(), "Bob Stone"), words.end());
  }

  rig.tick_at(25'000);
  ASSERT_EQ(rig.stop(), *id);
  ASSERT_TRUE(rig.finished(*id));
  auto note = rig.note(*id);
  ASSERT_TRUE(note);
  ASSERT_EQ(note->participants.size(), 3u);
  EXPECT_EQ(note->participants[0].name, "Ada Lovelace");
  EXPECT_EQ(note->participants[1].name, "Bob Stone");
  EXPECT_TRUE(note->participants[1].spoke);
  EXPECT_EQ(note->participants[2].name, "Grace Hopper");
  EXPECT_TRUE(note->participants[2].me);

  (*fixture)->quit();
  platform::call_window::set_desktop(previous);
  platform::call_window::FLAGS.reset();
}

}  // namespace
}  // namespace quill::notes
