#include "app/startup_tasks.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/api.h"
#include "cloud/auth.h"
#include "metrics/test_app.h"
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
  auto [tx, rx] = util::make_watch(VoiceStatus::Preparing);
  start_voice_status_emitter(events.app(), std::move(rx), runtime);
  tx.send(VoiceStatus::Ready);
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
  auto [tx, rx] = util::make_watch(VoiceStatus::Preparing);
  tx.send(VoiceStatus::Ready);
  tx.send(VoiceStatus::Failed);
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

}  // namespace
}  // namespace quill::app
