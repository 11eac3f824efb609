#include "dictation/word_reporter.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/auth.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_auth.h"
#include "support/fake_cloud_usage.h"
#include "support/signed_in_cloud.h"
#include "support/temp_dir.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A signed-in user on the fake cloud, whose word route wants that user's token, and the
// reporter of the running program over it, on a fake clock.
struct Reporting : ::testing::Test {
  util::Runtime runtime{1, 4};  // declared first: goes last, after the fake cloud
  util::FakeClock clock;
  test::FakeCloud fake;
  test::FakeIdentity identity{fake};
  test::FakeUsage usage{fake};
  test::TempDir dir;
  std::shared_ptr<cloud::AuthState> auth =
      std::make_shared<cloud::AuthState>(test::fake_auth_config(fake, dir.path()));
  std::shared_ptr<WordReporter> reporter =
      WordReporter::for_account(test::fake_cloud_api(fake), auth, clock, runtime);

  std::stop_source stop;

  void SetUp() override {
    auto tokens = test::sign_in(*auth, identity);
    usage.require_token(tokens.id_token);
  }
  // The report task and any send still under way end before the clock and the cloud go.
  void TearDown() override {
    stop.request_stop();
    usage.release();
    runtime.shutdown();
  }
  std::size_t sent() const { return fake.requests_to(std::string(WORDS_PATH)).size(); }
};

TEST_F(Reporting, SendsThePendingCountEveryFiveMinutesAndNothingWhenThereIsNone) {
  reporter->start_report_task(stop.get_token());
  reporter->count("Send the draft to Ada, please.");
  reporter->count("Thanks");
  EXPECT_EQ(reporter->pending(), 7u);

  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(299s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(sent(), 0u);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return usage.reports().size() == 1; }));
  EXPECT_EQ(usage.reports()[0], 7u);
  EXPECT_TRUE(eventually([&] { return reporter->in_flight() == 0; }));
  EXPECT_EQ(reporter->pending(), 0u);

  // The next period finds nothing to send and sends nothing.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(300s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(sent(), 1u);

  // Words dictated meanwhile go with the period after.
  reporter->count("one more");
  clock.advance(300s);
  ASSERT_TRUE(eventually([&] { return usage.reports().size() == 2; }));
  EXPECT_EQ(usage.reports()[1], 2u);
}

TEST_F(Reporting, AFailedSendKeepsItsWordsForTheNextOne) {
  for (int status : {500, 401}) {
    SCOPED_TRACE(status);
    fake.clear_requests();
    usage.set_status(status);
    reporter->count("three words here");
    reporter->flush_now();
    EXPECT_EQ(sent(), 1u);
    EXPECT_EQ(reporter->pending(), 3u);
    EXPECT_EQ(reporter->in_flight(), 0u);
    usage.set_status(200);
    reporter->count("and two");
    reporter->flush_now();
    ASSERT_FALSE(usage.reports().empty());
    EXPECT_EQ(usage.reports().back(), 5u);
    EXPECT_EQ(reporter->pending(), 0u);
  }
}

TEST_F(Reporting, WithoutATokenOrWithCloudOffNothingIsSentAndTheWordsStay) {
  // A sign-in that is gone from the session without a reset (the upkeep lost it): the send
  // can't get a token.
  auto alone = WordReporter::create(
      test::fake_cloud_api(fake),
      {[] { return std::expected<std::string, std::string>(std::unexpected("Not signed in")); },
       [] { return false; }},
      clock, runtime);
  alone->count("four words to send");
  alone->flush_now();
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(alone->pending(), 4u);

  // Cloud switched off: the signed-in user's words wait until it is on again.
  auto api = test::fake_cloud_api(fake);
  api.swap_cloud(false);
  auto off = WordReporter::for_account(api, auth, clock, runtime);
  off->count("kept while off");
  off->flush_now();
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(off->pending(), 3u);
  api.swap_cloud(true);
  off->flush_now();
  EXPECT_EQ(usage.reports(), std::vector<std::uint64_t>{3});
}

TEST_F(Reporting, FlushGivesUpAfterFiveSecondsWhenTheCloudDoesNotAnswer) {
  usage.hold();
  reporter->count("two words");
  std::atomic<bool> returned{false};
  std::thread flush([&] {
    reporter->flush_now();
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return usage.held() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4900ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(returned.load());
  clock.advance(100ms);
  flush.join();
  EXPECT_EQ(reporter->in_flight(), 2u);

  // The send goes on by itself; its answer settles the count.
  usage.release();
  ASSERT_TRUE(eventually([&] { return reporter->in_flight() == 0; }));
  EXPECT_EQ(usage.reports(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(reporter->pending(), 0u);
}

TEST_F(Reporting, AResetDuringASendKeepsNothingFromItsAnswer) {
  usage.set_status(500);  // a failure would put the words back, but for the reset
  usage.hold();
  reporter->count("five words sent then reset");
  std::thread flush([&] { reporter->flush_now(); });
  ASSERT_TRUE(eventually([&] { return usage.held() == 1; }));
  EXPECT_EQ(reporter->in_flight(), 5u);
  (void)auth->sign_out();
  EXPECT_EQ(reporter->in_flight(), 0u);
  usage.release();
  flush.join();  // ends with the answer, before any time passes on the clock
  EXPECT_EQ(reporter->pending(), 0u);
  EXPECT_EQ(reporter->in_flight(), 0u);
}

TEST_F(Reporting, AfterAResetNothingIsCountedUntilTheNextSignIn) {
  reporter->count("counted while signed in");
  (void)auth->sign_out();
  EXPECT_FALSE(reporter->counting());
  reporter->count("dictated while signed out");
  EXPECT_EQ(reporter->pending(), 0u);

  // A completed sign-in resets too, and counting starts again with it.
  auto tokens = test::sign_in(*auth, identity);
  usage.require_token(tokens.id_token);
  reporter->count("after signing in");
  EXPECT_EQ(reporter->pending(), 3u);
  reporter->flush_now();
  EXPECT_EQ(usage.reports(), std::vector<std::uint64_t>{3});
}

}  // namespace
}  // namespace quill::dictation
