// Feedback and the authorised request routine against the fake cloud.
#include "commands/feedback.h"

#include <gtest/gtest.h>

#include "commands/general.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_account.h"
#include "support/fake_cloud_auth.h"
#include "support/signed_in_cloud.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/log.h"

namespace quill::commands {
namespace {

using util::Json;

// The 401 and 500 rows carry a message on purpose: the server's words must not show through for
// those statuses.
TEST(FeedbackRefusal, OnlyA400Or429MayWordTheRefusal) {
  struct Case {
    std::uint16_t status;
    const char* message;
    const char* answer;
  };
  const Case cases[] = {
      {400, "Please write a little more.", "Please write a little more."},
      {429, "Slow down.", "Slow down."},
      {400, "", "NOT_SENT"},
      {400, "Missing body", "NOT_SENT"},
      {429, "", "NOT_SENT"},
      {401, "Who are you?", "SIGN_IN_AGAIN"},
      {403, "", "SIGN_IN_AGAIN"},
      {500, "Down for a bit.", "NOT_SENT"},
      {404, "", "NOT_SENT"},
      {0, "", "NOT_SENT"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(feedback_refusal(c.status, c.message), c.answer) << c.status << " " << c.message;
}

// A "code" that is a string wins whatever the status, so status 0 with "custom" stays "custom" and
// extra fields such as "limit" survive. Otherwise the status decides: 0 gives "network", 401 and
// 403 give "signedOut", the rest here give "server". The number 7 as a code doesn't count.
TEST(Refusal, KeepsAServerCodeWholeElseNamesTheFailure) {
  struct Case {
    int status;
    Json body;
    Json refusal;
  };
  const Case cases[] = {
      {409, Json{{"code", "tooLong"}, {"limit", 5}}, Json{{"code", "tooLong"}, {"limit", 5}}},
      {0, Json{{"code", "custom"}}, Json{{"code", "custom"}}},
      {404, Json{{"message", "gone"}}, Json{{"code", "server"}}},
      {500, Json{{"code", 7}}, Json{{"code", "server"}}},
      {0, Json(), Json{{"code", "network"}}},
      {401, Json(), Json{{"code", "signedOut"}}},
      {403, Json{{"error", "x"}}, Json{{"code", "signedOut"}}},
      {502, Json("text"), Json{{"code", "server"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.status, c.body), c.refusal) << c.body.dump();
}

// Each test gets its own fake cloud, folder and clock. No session exists at the start, so a test
// calls sign_in() or auth->load() before it sends.
class FeedbackSend : public ::testing::Test {
 protected:
  FeedbackSend()
      : api(test::fake_cloud_api(cloud_)),
        auth(std::make_unique<cloud::AuthState>(test::fake_auth_config(cloud_, dir.path(), &clock))) {}

  void sign_in() { test::sign_in(*auth, identity); }

  // The order of the members matters: the ones below are built from cloud_, and auth also takes
  // the path of `dir` and the address of `clock`. Members are destroyed in reverse, so auth goes
  // before what it was given.
  test::FakeCloud cloud_;
  test::FakeIdentity identity{cloud_};
  test::FakeAccount account{cloud_};
  test::TempDir dir;
  util::FakeClock clock;
  cloud::Api api;
  std::unique_ptr<cloud::AuthState> auth;
};

TEST_F(FeedbackSend, SendsTheTrimmedTextCountedInCharacters) {
  sign_in();
  // 2,000 characters of two, three and four bytes each.
  std::string text;
  // 1,000 + 999 + 1 characters make exactly 2,000, but 2,000 + 2,997 + 4 = 5,001 bytes, so a limit
  // counted in bytes would refuse this text.
  for (int i = 0; i < 1000; ++i) text += "é";
  for (int i = 0; i < 999; ++i) text += "€";
  text += "😀";
  ASSERT_TRUE(send_feedback(*auth, api, "\n  " + text + "\t ").has_value());
  ASSERT_EQ(account.feedback().size(), 1u);
  const Json body = account.feedback()[0];
  EXPECT_EQ(body["text"], text);
  EXPECT_EQ(body["appVersion"], "1.5.5");
  EXPECT_EQ(body["os"], system_text());
  EXPECT_TRUE(body["os"].get<std::string>().starts_with("linux "));
  // Checks the order of the keys as well as their names; a sorted object would put "appVersion"
  // first.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "appVersion", "os"}));
  auto request = cloud_.requests_to("/v1/feedback").at(0);
  EXPECT_TRUE(request.header("authorization").starts_with("Bearer "));
  EXPECT_EQ(request.header("x-larkwell-client"), cloud::client_header_value());

  // One character more, 2,001, is refused, and the count below stays at 1 because nothing was
  // posted.
  auto too_long = send_feedback(*auth, api, text + "a");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "Feedback can be at most 2,000 characters.");
  EXPECT_EQ(account.feedback().size(), 1u);
}

TEST_F(FeedbackSend, ChecksTheTextBeforeTheSignIn) {
  // With no session in the fresh folder, loading makes the sign-out a known one; that is why the
  // second send answers SIGN_IN_AGAIN and not NOT_SENT.
  auth->load();
  auto empty = send_feedback(*auth, api, " \n\t ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Write your feedback first.");
  auto signed_out = send_feedback(*auth, api, "Lovely");
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error(), "SIGN_IN_AGAIN");
  // Neither attempt may reach the cloud, not even to ask for a token.
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(FeedbackSend, FailuresAreCodesOrTheServersSentence) {
  sign_in();
  struct Case {
    test::FakeCloud::Scripted reply;
    const char* answer;
    const char* log;
  };
  // The dropped request has no status at all, which is why its log line ends in 0.
  const Case cases[] = {
      {{.status = 400, .body = R"({"error":"That looks like spam."})"}, "That looks like spam.",
       "feedback: not sent, 400"},
      {{.status = 401, .body = R"({"error":"Token expired."})"}, "SIGN_IN_AGAIN",
       "feedback: not sent, 401"},
      {{.status = 500, .body = R"({"error":"Down."})"}, "NOT_SENT", "feedback: not sent, 500"},
      {{.drop = true}, "NOT_SENT", "feedback: not sent, 0"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier one can't satisfy the check.
    util::LogCapture log;
    cloud_.script("/v1/feedback", c.reply);
    auto r = send_feedback(*auth, api, "Hello");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.answer);
    EXPECT_TRUE(log.contains(c.log)) << c.log;
  }
}

TEST_F(FeedbackSend, ApiCallTellsASignOutFromATokenThatCouldNotBeRefreshed) {
  auth->load();
  auto signed_out = api_call(*auth, api, "GET", "/v1/shares", std::nullopt);
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().status, 0);
  EXPECT_EQ(signed_out.error().reply, (Json{{"code", "signedOut"}}));

  // A session whose refresh gets no answer: not known to be signed out, so no reply.
  cloud::AuthTokens t;
  t.id_token = test::FakeIdentity::make_id_token("sub-1", "ada@example.com", "Ada");
  t.refresh_token = "r";
  // Expired ten seconds ago, so the ID token can't be used as it is and a refresh is needed first.
  t.expires_at = auth->now_unix() - 10;
  ASSERT_TRUE(auth->adopt(t).has_value());
  // Drops the requests, so the refresh fails without an answer while the session itself remains.
  cloud_.script("/", {.drop = true});
  auto unreachable = api_call(*auth, api, "GET", "/v1/shares", std::nullopt);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().status, 0);
  // Both failures have status 0; only the reply tells them apart, null here and {"code":
  // "signedOut"} above. The null is what becomes "network" below.
  EXPECT_TRUE(unreachable.error().reply.is_null());
  EXPECT_EQ(refusal(0, unreachable.error().reply), (Json{{"code", "network"}}));
}

}  // namespace
}  // namespace quill::commands
