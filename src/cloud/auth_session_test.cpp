/*
 * Exercises the end of a session and its background upkeep against a fake cloud. Sign-out is
 * tested in its two steps, the local AuthState::sign_out and then auth::revoke with the job it
 * returns. The upkeep loops run on real threads, while a fake clock decides when their waits
 * expire, so a test must see the thread asleep before it moves time.
 */
#include <thread>

#include <gtest/gtest.h>

#include "cloud/api.h"
#include "cloud/auth.h"
#include "cloud/test_fixture.h"
#include "support/eventually.h"
#include "util/log.h"

namespace quill::cloud {
namespace {

using testing::CloudTest;

class SignOutTest : public CloudTest {};

TEST_F(SignOutTest, EndsTheSessionAndRevokesTheRefreshToken) {
  int resets = 0;
  auth->set_word_reporter_reset([&] { ++resets; });
  const auto tokens = signed_in("ada@example.com");
  // Signing in may call the hook as well; from here only the sign-out is counted.
  resets = 0;
  util::LogCapture log;
  const auto job = auth->sign_out();
  EXPECT_FALSE(auth->session());
  EXPECT_FALSE(secrets->item());
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(auth->token().error(), "Not authenticated");
  auth::revoke(job);
  ASSERT_EQ(identity.revoked(), std::vector<std::string>{tokens.refresh_token});
  const auto request = cloud.requests_to("/oauth2/revoke").at(0);
  EXPECT_EQ(identity.bodies("oauth2/revoke").at(0)["form"],
            "token=" + tokens.refresh_token + "&client_id=test-client");
  EXPECT_EQ(request.header("x-larkwell-client"), "");
  EXPECT_TRUE(log.contains("auth: sign-out, 1 refresh token(s) revoked"));
  // The revoke carries the refresh token in its body, but no log line may show it.
  for (const auto& line : log.lines())
    EXPECT_EQ(line.find(tokens.refresh_token), std::string::npos);
}

TEST_F(SignOutTest, SignedOutSendsNothingAndASecondSignOutFindsNothing) {
  signed_in("ada@example.com");
  auth::revoke(auth->sign_out());
  cloud.clear_requests();
  util::LogCapture log;
  // The second job holds no token, so revoke skips the request and still logs its summary with 0.
  auth::revoke(auth->sign_out());
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(log.contains("auth: sign-out, 0 refresh token(s) revoked"));
  // Removing an item that is already gone must not be logged as a failure.
  EXPECT_FALSE(log.contains("couldn't remove"));
}

TEST_F(SignOutTest, RestoredSessionIsRevokedToo) {
  // Nothing has called load() yet, so this passes only because sign_out reads the store itself.
  secrets->put(R"({"refreshToken":"kept-r","userId":"u","email":"e","name":"n"})");
  auth::revoke(auth->sign_out());
  EXPECT_EQ(identity.revoked(), std::vector<std::string>{"kept-r"});
}

TEST_F(SignOutTest, RevokeFailuresOnlyLog) {
  signed_in("ada@example.com");
  // The job is a plain value, independent of the session, so it can be run twice and given another
  // address in between.
  auto job = auth->sign_out();
  test::FakeCloud::Scripted refused;
  refused.status = 400;
  cloud.script("/oauth2/revoke", refused);
  {
    util::LogCapture log;
    auth::revoke(job);
    EXPECT_TRUE(log.contains("auth: revoke got 400 Bad Request"));
    EXPECT_TRUE(log.contains("auth: sign-out, 0 refresh token(s) revoked"));
  }
  {
    // Nothing is expected to listen on port 1, so the send fails without a response.
    job.revoke_url = "http://127.0.0.1:1/oauth2/revoke";
    util::LogCapture log;
    auth::revoke(job);
    EXPECT_TRUE(log.contains("auth: revoke got no answer"));
    EXPECT_TRUE(log.contains("auth: sign-out, 0 refresh token(s) revoked"));
  }
}

TEST(Upkeep, Backoff) {
  using std::chrono::seconds;
  seconds d{30};
  std::vector<long> delays;
  for (int i = 0; i < 4; ++i) {
    d = auth::next_upkeep_delay(d, true);
    delays.push_back(d.count());
  }
  // The fourth step would be 480 but is capped at eight times the base, 240.
  EXPECT_EQ(delays, (std::vector<long>{60, 120, 240, 240}));
  EXPECT_EQ(auth::next_upkeep_delay(d, false), seconds(30));
}

class UpkeepTest : public CloudTest {
 protected:
  // Requests to the identity provider (the API's warm-up HEAD shares the path "/").
  std::size_t idp_requests() {
    std::size_t n = 0;
    // The comparison adds 1 for a POST and 0 for a HEAD.
    for (const auto& r : cloud.requests_to("/")) n += r.method == "POST";
    return n;
  }
};

TEST_F(UpkeepTest, RefreshesAheadOfExpiryAndBacksOffAfterFailures) {
  // Expiring within five minutes: the upkeep's first check refreshes, and the next ones fail.
  signed_in("ada@example.com", 200);
  // Refreshed tokens also last just 200 s, under the five-minute window, so every later check has
  // a refresh to attempt.
  identity.set_expires_in(200);
  std::stop_source stop;
  std::thread upkeep([&] { auth::session_upkeep(*auth, api, stop.get_token()); });
  // The loop computes its deadline from the current time before it sleeps. Advancing the clock
  // earlier would shift that deadline and spoil the counts.
  auto wait_sleeping = [&] { ASSERT_TRUE(clock.wait_for_sleepers(1)); };
  wait_sleeping();
  EXPECT_EQ(identity.refreshes(), 1);
  EXPECT_EQ(idp_requests(), 1u);
  test::FakeCloud::Scripted failing;
  failing.status = 500;
  // More failures than the five checks below use up, so none of them reaches the working provider.
  for (int i = 0; i < 10; ++i) cloud.script("/", failing);

  // Each expected delay: nothing happens one second before it, one check happens at it.
  const int expected[] = {30, 60, 120, 240, 240};
  // The first delay is 30 because the initial refresh succeeded; each failure then doubles it up
  // to 240.
  std::size_t checks = idp_requests();
  for (int d : expected) {
    clock.advance(std::chrono::seconds(d - 1));
    wait_sleeping();
    EXPECT_EQ(idp_requests(), checks) << d;
    clock.advance(std::chrono::seconds(1));
    // The request is made on the upkeep thread, so wait for it first, then check that it was
    // exactly one.
    EXPECT_TRUE(test::eventually([&] { return idp_requests() != checks; })) << d;
    EXPECT_EQ(idp_requests(), ++checks) << d;
    wait_sleeping();
  }
  EXPECT_TRUE(auth->session());  // failures never sign out
  // The stop callback wakes the sleeper, so the join needs no further move of the clock.
  stop.request_stop();
  upkeep.join();
}

TEST_F(UpkeepTest, WarmsUpAfterEachSignIn) {
  std::stop_source stop;
  std::thread warm([&] { auth::warm_up_after_sign_in(*auth, api, stop.get_token()); });
  signed_in("ada@example.com");
  EXPECT_TRUE(test::eventually([&] { return !cloud.requests_to("/").empty(); }));
  // The loop has no other way out; joining without the stop would wait forever.
  stop.request_stop();
  warm.join();
  const auto heads = cloud.requests_to("/");
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads[0].method, "HEAD");
}

}  // namespace
}  // namespace quill::cloud
