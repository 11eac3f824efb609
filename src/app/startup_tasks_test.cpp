#include "app/startup_tasks.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/api.h"
#include "cloud/auth.h"
#include "dictation/event.h"
#include "metrics/test_app.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_api.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::app {
namespace {

using metrics::testing::EventApp;
using metrics::testing::offline_auth;

TEST(VoiceStatusEmitter, TheFirstValueIsNeverEmittedAndLaterOnesAre) {
  EventApp events;
  events.capture("voice-status");
  util::Runtime runtime(1, 2);
  auto [tx, rx] = util::make_watch(VoiceState{});
  start_voice_status_emitter(events.app(), std::move(rx), runtime);
  tx.send(VoiceState{VoiceStatus::Ready, ""});
  ASSERT_TRUE(events.wait_for("voice-status", 1));
  tx = {};  // the setup side goes away: the task ends
  runtime.shutdown();
  const auto sent = events.events("voice-status");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "ready");
}

TEST(VoiceStatusEmitter, ChangesBeforeItRunsFoldIntoTheNewest) {
  EventApp events;
  events.capture("voice-status");
  auto [tx, rx] = util::make_watch(VoiceState{});
  tx.send(VoiceState{VoiceStatus::Ready, ""});
  tx.send(VoiceState{VoiceStatus::Failed, "Can't reach the downloads host"});
  tx = {};
  voice_status_emitter(events.app(), std::move(rx));  // returns once the sender is gone
  const auto sent = events.events("voice-status");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "failed");
}

TEST(SignedOutEmitter, OneEventPerStoredPermit) {
  EventApp events;
  events.capture("signed-out");
  test::TempDir dir;
  auto auth = offline_auth(dir);
  util::Runtime runtime(1, 2);
  std::stop_source stop;
  // Two refusals in a row before the emitter waits count as one.
  auth->signed_out_notify().notify_one();
  auth->signed_out_notify().notify_one();
  start_signed_out_emitter(events.app(), auth, runtime, stop.get_token());
  ASSERT_TRUE(events.wait_for("signed-out", 1));
  // A later one, after the emitter took the first, is its own event.
  auth->signed_out_notify().notify_one();
  ASSERT_TRUE(events.wait_for("signed-out", 2));
  stop.request_stop();
  runtime.shutdown();
  const auto sent = events.events("signed-out");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].is_null());
}

TEST(SignInWait, TellsTheWorkerOnceTheSavedSignInIsRead) {
  test::TempDir dir;
  auto auth = offline_auth(dir);
  std::promise<bool> told;
  start_sign_in_wait(auth, [&told, auth] { told.set_value(auth->is_loaded()); });
  EXPECT_TRUE(told.get_future().get());
  // A worker that is gone: the callable drops the event, the wait still ends.
  startup_sign_in_wait(auth, nullptr);
}

TEST(WarmUp, ReachesTheCloudOnlyWithCloudOn) {
  test::FakeCloud cloud;
  test::FakeApi routes(cloud);
  auto api = cloud::Api::with({cloud.base_url(), "", true});
  ASSERT_TRUE(api);
  util::Runtime runtime(1, 2);
  start_warm_up(*api, runtime).get();
  EXPECT_TRUE(cloud.requests().empty());
  api->swap_cloud(true);
  start_warm_up(*api, runtime).get();
  const auto sent = cloud.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "HEAD");
  EXPECT_EQ(sent[0].path, "/");
}

TEST(WarmUp, WithoutANetworkItEndsQuietly) {
  // Nothing listens on this port.
  auto api = cloud::Api::with({"http://127.0.0.1:9", "", true});
  ASSERT_TRUE(api);
  api->swap_cloud(true);
  util::Runtime runtime(1, 2);
  util::LogCapture log;
  start_warm_up(*api, runtime).get();
  EXPECT_EQ(log.count("warm"), 0u);
}

// Whether the next event of the dictation channel is the early voice load.
bool voice_load_posted(dictation::EventReceiver& rx) {
  auto e = rx.try_recv();
  return e && std::holds_alternative<dictation::event::Woke>(*e);
}

TEST(WakeHandler, LoadsTheVoiceThenChecksTheSessionThenWarmsUp) {
  test::FakeCloud cloud;
  test::FakeApi routes(cloud);
  auto api = std::make_shared<cloud::Api>(*cloud::Api::with({cloud.base_url(), "", true}));
  api->swap_cloud(true);
  test::TempDir dir;
  auto auth = offline_auth(dir);
  util::Runtime runtime(1, 2);
  auto [tx, rx] = dictation::make_channel();
  // The session upkeep's side: when its signal comes, the voice load is already on its way.
  std::promise<bool> voice_first;
  std::thread upkeep([&, rx = std::move(rx)]() mutable {
    auth->upkeep_wake().notified();
    voice_first.set_value(voice_load_posted(rx));
  });
  WakeHandler handler{[tx] { dictation::send(tx, dictation::Event::Woke{}); }, auth, api, &runtime};
  on_wake(handler);
  EXPECT_TRUE(voice_first.get_future().get());
  upkeep.join();
  ASSERT_TRUE(test::eventually([&] { return cloud.requests_to("/").size() == 1; }));
  EXPECT_EQ(cloud.requests_to("/")[0].method, "HEAD");

  // Every wake does it all again.
  on_wake(handler);
  EXPECT_TRUE(auth->upkeep_wake().notified_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(test::eventually([&] { return cloud.requests_to("/").size() == 2; }));
}

TEST(WakeHandler, WithoutANetworkTheWarmUpFailsSilentlyAndTheRestStillHappens) {
  auto api = std::make_shared<cloud::Api>(*cloud::Api::with({"http://127.0.0.1:9", "", true}));
  api->swap_cloud(true);
  test::TempDir dir;
  auto auth = offline_auth(dir);
  util::Runtime runtime(1, 2);
  auto [tx, rx] = dictation::make_channel();
  util::LogCapture log(spdlog::level::info);
  // A worker that is gone drops the event; the wake still goes on.
  dictation::EventSender gone;
  {
    auto [gtx, grx] = dictation::make_channel();
    gone = gtx;
  }
  on_wake({[gone] { dictation::send(gone, dictation::Event::Woke{}); }, auth, api, &runtime});
  on_wake({[tx] { dictation::send(tx, dictation::Event::Woke{}); }, auth, api, &runtime});
  EXPECT_TRUE(voice_load_posted(rx));
  EXPECT_TRUE(auth->upkeep_wake().notified_for(std::chrono::milliseconds(0)));
  runtime.shutdown();  // waits for the warm-ups under way
  // Only the client's own connection line; the warm-up itself says nothing.
  for (const auto& line : log.lines())
    if (line.find("perf: net_connect") == std::string::npos) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace quill::app
