/*
 * Tests the live session in AuthState: handing out tokens, refreshing them near expiry, and
 * signing out when the provider refuses. The fixture supplies a fake identity provider, store and
 * clock; a test scripts the next reply on "/" to force a refusal, a delay or a dropped connection.
 * Separate tests cover the pure helpers that read token replies and claims, and the errors of the
 * cognito call. Some cases run threads to check that refreshes are shared, that a sign-out wins
 * over a refresh, and that the HTTP client outlives a program exit.
 */
#include "cloud/auth.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/test_fixture.h"
#include "support/eventually.h"
#include "util/log.h"

namespace quill::cloud {
namespace {

using testing::CloudTest;

using testing::reply;

// Holds what the store keeps and no more. With no ID token or expiry in it, a session restored
// from this must refresh before its first use.
std::string stored_item(const std::string& refresh) {
  return util::to_compact(util::Json{{"refreshToken", refresh},
                                     {"userId", "sub-1"},
                                     {"email", "ada@example.com"},
                                     {"name", "Ada"}});
}

class AuthTest : public CloudTest {};

TEST_F(AuthTest, RestoredSignInRefreshesOnFirstUseOnly) {
  identity.add_user("ada@example.com");
  // The refresh token is issued by the fake provider, so exchanging it succeeds.
  secrets->put(stored_item(identity.issue_refresh_token("ada@example.com")));
  util::LogCapture log;
  auto first = auth->token();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->empty());
  EXPECT_TRUE(log.contains("auth: signed in from the store"));
  EXPECT_TRUE(log.contains("refreshed=1"));
  // The session now has a fresh ID token, so this call returns the same one without another
  // request.
  auto second = auth->token();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(identity.refreshes(), 1);
  EXPECT_TRUE(log.contains("refreshed=0"));
  EXPECT_EQ(auth->saved_user(), (AuthUser{"sub-1", "ada@example.com", "Ada"}));
}

TEST_F(AuthTest, SignedOutAnswersNotAuthenticated) {
  auto t = auth->token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "Not authenticated");
  // Without a session there is no refresh token to send, so the answer comes without any traffic.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(AuthTest, ConcurrentCallersRefreshExactlyOnce) {
  signed_in("ada@example.com", 30);  // inside the 60 s margin
  // Drops what the sign-in may have sent, so the count below covers refreshes alone.
  cloud.clear_requests();
  // A slow identity provider makes the callers pile up behind the one refresh.
  cloud.script("/", reply(200,
                          util::to_compact(util::Json{
                              {"AuthenticationResult",
                               {{"IdToken", test::FakeIdentity::make_id_token("s", "e", "n")},
                                {"AccessToken", "a2"},
                                {"ExpiresIn", 3600}}}}),
                          std::chrono::milliseconds(200)));
  std::vector<std::thread> callers;
  std::vector<std::expected<std::string, std::string>> results(10);
  // Each thread writes its own slot of a vector sized beforehand, so the results need no lock;
  // they are read only after the joins.
  for (int i = 0; i < 10; ++i) callers.emplace_back([&, i] { results[i] = auth->token(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(cloud.requests_to("/").size(), 1u);
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    // The callers that waited get the token fetched by the one that refreshed, not an error.
    EXPECT_EQ(*r, results[0].value());
  }
}

TEST_F(AuthTest, RefreshKeepsOrReplacesTheRefreshToken) {
  // Ten seconds left is inside the 60 s margin, so the next token() refreshes.
  const auto tokens = signed_in("ada@example.com", 10);
  const int writes = secrets->sets();
  ASSERT_TRUE(auth->token());
  EXPECT_EQ(auth->session()->refresh_token, tokens.refresh_token);
  EXPECT_EQ(secrets->sets(), writes);  // no new refresh token, no store write

  identity.set_rotate_refresh(true);
  // Moves past the life of the token just fetched, so that token() refreshes again, this time with
  // rotation on.
  clock.advance(std::chrono::hours(1));
  ASSERT_TRUE(auth->token());
  EXPECT_NE(auth->session()->refresh_token, tokens.refresh_token);
  // A rotated token must reach the store, or the next start would try to use the old one.
  EXPECT_EQ(secrets->sets(), writes + 1);
  EXPECT_NE(secrets->item()->find(auth->session()->refresh_token), std::string::npos);
}

TEST_F(AuthTest, RefusedRefreshSignsOutOtherRefusalsKeepTheSession) {
  // The first two kinds mean that the refresh token is no good, so the session and the item go.
  // The others say nothing about the token, so both stay.
  struct Case {
    std::string type;
    std::string error;
    bool signed_out;
  } cases[] = {
      {"NotAuthorizedException", "Session expired, please sign in again", true},
      {"UserNotFoundException", "Session expired, please sign in again", true},
      {"TooManyRequestsException", "Refresh failed", false},
      {"InternalErrorException", "Refresh failed", false},
  };
  for (const auto& c : cases) {
    // A new state for each row, so that a sign-out or a pending notification from one row can't
    // affect the next.
    auth = std::make_unique<AuthState>(config());
    int resets = 0;
    auth->set_word_reporter_reset([&] { ++resets; });
    signed_in("ada@example.com", 10);
    // Forget any reset made by the sign-in; just one caused by the refusal should count.
    resets = 0;
    // The part before "#" is a namespace that must be cut off before the kind is compared.
    cloud.script("/", reply(400, util::to_compact(util::Json{{"__type", "x#" + c.type}})));
    util::LogCapture log;
    auto t = auth->token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.error);
    EXPECT_EQ(!auth->session().has_value(), c.signed_out) << c.type;
    EXPECT_EQ(!secrets->item().has_value(), c.signed_out) << c.type;
    EXPECT_EQ(resets, c.signed_out ? 1 : 0);
    // A zero wait only polls: it is true if a sign-out notification is already pending.
    EXPECT_EQ(auth->signed_out_notify().notified_for(std::chrono::milliseconds(0)), c.signed_out);
    EXPECT_EQ(log.contains("auth: refresh refused, signed out"), c.signed_out);
  }
}

TEST_F(AuthTest, NoAnswerKeepsTheSession) {
  signed_in("ada@example.com", 10);
  auto dropped = reply(0, "");
  // The connection closes without a reply. That doesn't show the refresh token to be refused, so
  // the session must survive.
  dropped.drop = true;
  cloud.script("/", dropped);
  auto t = auth->token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "Refresh failed");
  EXPECT_TRUE(auth->session());
}

TEST_F(AuthTest, EmptyRefreshTokenSignsOut) {
  AuthTokens t;
  t.id_token = test::FakeIdentity::make_id_token("s", "e@x", "n");
  // Already expired, so token() has to refresh, but there is nothing to refresh with. That state
  // can't recover, so the session is ended.
  t.expires_at = 0;
  ASSERT_TRUE(auth->adopt(t));
  auto r = auth->token();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No refresh token available");
  EXPECT_FALSE(auth->session());
}

TEST_F(AuthTest, SignOutDuringRefreshIsNotUndone) {
  signed_in("ada@example.com", 10);
  cloud.script("/", reply(200,
                          util::to_compact(util::Json{
                              {"AuthenticationResult",
                               {{"IdToken", test::FakeIdentity::make_id_token("s", "e", "n")},
                                {"AccessToken", "a2"}}}}),
                          std::chrono::milliseconds(300)));
  std::expected<std::string, std::string> result;
  std::thread refresher([&] { result = auth->token(); });
  // Sign out only after the refresh request has arrived. The 300 ms delay on the reply then keeps
  // the refresh in flight while the session is removed.
  ASSERT_TRUE(test::eventually([&] { return !cloud.requests_to("/").empty(); }));
  (void)auth->sign_out();
  refresher.join();
  // The provider answered 200, but the tokens belong to a session that has ended. They must be
  // neither returned nor put back.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not authenticated");
  EXPECT_FALSE(auth->session());
}

TEST_F(AuthTest, RefreshIfDueLooksFiveMinutesAhead) {
  signed_in("ada@example.com", 3600);
  // With 3600 s left, the expiry lies well beyond the 300 s window.
  EXPECT_EQ(auth->refresh_if_due(auth->now_unix()).value(), RefreshOutcome::nothing_to_do);
  EXPECT_EQ(identity.refreshes(), 0);
  // Passing a later time leaves 3600 - 3400 = 200 s, which is inside the window, without moving
  // the clock.
  EXPECT_EQ(auth->refresh_if_due(auth->now_unix() + 3400).value(), RefreshOutcome::refreshed);
  EXPECT_EQ(identity.refreshes(), 1);
}

TEST(TokensFrom, Fields) {
  const std::int64_t now = 1'000;
  util::Json base{{"IdToken", "i"}, {"AccessToken", "a"}, {"RefreshToken", "r"}};
  // Integers are added as they are, so -5 gives 995. A missing, fractional or text value falls
  // back to an hour, giving 4600.
  struct Case {
    util::Json expires;
    std::int64_t expected;
  } cases[] = {
      {util::Json(), now + 3600},    {util::Json(60), now + 60},     {util::Json(-5), now - 5},
      {util::Json(1.5), now + 3600}, {util::Json("60"), now + 3600},
  };
  for (const auto& c : cases) {
    auto j = base;
    // A null row stands for a reply without the field, so the key is left out.
    if (!c.expires.is_null()) j["ExpiresIn"] = c.expires;
    EXPECT_EQ(auth::tokens_from(j, std::nullopt, now)->expires_at, c.expected) << c.expires;
  }
  auto no_refresh = base;
  no_refresh.erase("RefreshToken");
  EXPECT_FALSE(auth::tokens_from(no_refresh, std::nullopt, now));
  // Refresh replies may omit the refresh token; the previous one is passed in to fill the gap.
  // With none to pass, the reply is rejected.
  EXPECT_EQ(auth::tokens_from(no_refresh, "old", now)->refresh_token, "old");
  auto no_access = base;
  no_access.erase("AccessToken");
  // The previous refresh token can't make up for a missing access token.
  EXPECT_FALSE(auth::tokens_from(no_access, "old", now));
  EXPECT_FALSE(auth::tokens_from(util::Json(), "old", now));
}

TEST(Claims, TokenShapes) {
  // A token has exactly three parts separated by dots; both fewer and more are refused before any
  // decoding.
  EXPECT_EQ(auth::claims("a.b").error(), "Invalid token format");
  EXPECT_EQ(auth::claims("a.b.c.d").error(), "Invalid token format");
  // The same payload as the accepted one below, but with "=" padding, which the unpadded base64url
  // of a JWT doesn't have.
  auto padded = auth::claims("x.eyJhIjoxfQ==.y");
  ASSERT_FALSE(padded);
  EXPECT_TRUE(padded.error().starts_with("Failed to decode token: ")) << padded.error();
  // This payload decodes but isn't JSON, so it fails one step later and with another message.
  EXPECT_TRUE(auth::claims("x.bm90IGpzb24.y").error().starts_with("Failed to parse token: "));
  EXPECT_EQ(auth::claims("x.eyJhIjoxfQ.y").value(), util::Json({{"a", 1}}));

  auto user = auth::decode_user_from_id_token(test::FakeIdentity::make_id_token("s1", "e@x", ""));
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, (AuthUser{"s1", "e@x", "s1"}));  // "cognito:username" stands in for the name
  auto bare = auth::decode_user_from_id_token("x.e30.y");  // {}
  // Missing claims give empty fields, not an error.
  EXPECT_EQ(*bare, AuthUser{});
  EXPECT_EQ(user->to_json().dump(), R"({"userId":"s1","email":"e@x","name":"s1"})");
}

TEST_F(AuthTest, CognitoRequestsAndRefusals) {
  // The kind is the text after the last "#", so "a#b#LimitExceededException" gives
  // LimitExceededException. A wrong code whose message speaks of too many attempts counts as too
  // many tries. A body that isn't JSON leaves kind and message empty, hence the space in "(500 )".
  struct Case {
    int status;
    std::string body;
    std::string kind;
    std::string message;
    std::string words;
    bool too_many;
  } cases[] = {
      {400, R"({"__type":"com.amazonaws#NotAuthorizedException","message":"no"})",
       "NotAuthorizedException", "no", "Sign-in failed (400 NotAuthorizedException)", false},
      {400, R"({"__type":"CodeMismatchException"})", "CodeMismatchException", "", "Wrong code",
       false},
      {400, R"({"__type":"a#CodeMismatchException","message":"too many attempts"})",
       "CodeMismatchException", "too many attempts", "Too many tries", true},
      {400, R"({"__type":"a#b#LimitExceededException"})", "LimitExceededException", "",
       "Too many tries", true},
      {500, "<html>", "", "", "Sign-in failed (500 )", false},
  };
  util::LogCapture log;
  for (const auto& c : cases) {
    cloud.script("/", reply(c.status, c.body));
    // The marker value stands in for a password; the end of the test searches the log for it.
    auto r = auth->cognito("InitiateAuth", util::Json{{"secret", "hunter2"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().words(), c.words);
    EXPECT_EQ(r.error().too_many(), c.too_many);
  }
  cloud.script("/", reply(200, ""));
  auto empty = auth->cognito("SignUp", util::Json::object());
  ASSERT_TRUE(empty);
  // Some calls succeed with an empty body, which is reported as a null value and not as a parse
  // error.
  EXPECT_TRUE(empty->is_null());
  (void)auth->cognito("ResendConfirmationCode",
                      util::Json{{"Username", "x"}, {"secret", "hunter2"}});

  const auto requests = cloud.requests_to("/");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("x-amz-target"), "AWSCognitoIdentityProviderService.InitiateAuth");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-amz-json-1.1");
  // The request body does carry the marker, so its absence from the log below is a real result.
  EXPECT_EQ(requests.back().body, R"({"Username":"x","secret":"hunter2"})");
  for (const auto& r : requests) EXPECT_EQ(r.header("x-larkwell-client"), "");
  EXPECT_TRUE(log.contains("sign-in: InitiateAuth got 400 Bad Request NotAuthorizedException"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos);
}

TEST(Cognito, NoAnswer) {
  test::FakeCloud cloud;
  AuthConfig c;
  c.endpoint = "http://127.0.0.1:1/";
  c.hosted_base = "http://127.0.0.1:1";
  c.allow_loopback_http = true;
  AuthState auth(c);
  auto r = auth.cognito("InitiateAuth", util::Json::object());
  ASSERT_FALSE(r);
  // A missing status is how a caller tells no answer from a refusal.
  EXPECT_FALSE(r.error().status);
  EXPECT_EQ(r.error().words(), "Login request failed: no answer");
  EXPECT_FALSE(r.error().too_many());
}

TEST(Cognito, RefusesPlainHttpToAnotherHost) {
  AuthConfig c;
  c.endpoint = "http://idp.example/";
  c.hosted_base = "https://auth.example";
  // The flag permits plain http for loopback addresses only. This host isn't one, so the call
  // fails without a status even though the flag is set.
  c.allow_loopback_http = true;
  AuthState auth(c);
  EXPECT_FALSE(auth.cognito("InitiateAuth", util::Json::object()).error().status);
}

TEST_F(AuthTest, TokensNeverReachTheLog) {
  util::LogCapture log;
  // The short life forces a refresh right away, so the log covers a sign-in, a successful refresh
  // and then a refused one.
  const auto t = signed_in("ada@example.com", 10);
  ASSERT_TRUE(auth->token());
  cloud.script("/", reply(400, R"({"__type":"NotAuthorizedException"})"));
  // Expires the refreshed token, so that the next call meets the scripted refusal.
  clock.advance(std::chrono::hours(2));
  (void)auth->token();
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(t.refresh_token), std::string::npos) << line;
    EXPECT_EQ(line.find(t.id_token), std::string::npos) << line;
  }
}

// A sign-out's revoke or any sign-in call may still be on a worker thread when the program
// exits, which doesn't wait for them: the exit must leave the client they use alone.
TEST(AuthClient, AWorkerStillSendingWhenTheProgramExitsFindsItsClient) {
  // The statement runs in a child process, so its exit doesn't end the test run. std::exit
  // destroys static objects while the detached thread keeps sending; if the client were among
  // them, the child could crash instead of ending with code 0.
  EXPECT_EXIT(
      {
        static std::atomic<int> sent{0};
        std::thread([] {
          HttpRequest request;
          request.method = "POST";
          request.url = "http://127.0.0.1:1/";  // refused at once: the loop stays in send()
          request.timeout = std::chrono::seconds(1);
          for (;;) {
            (void)auth::http_client().send(request);
            // The exit waits for three sends, which shows that the client exists and the loop is
            // running.
            sent.fetch_add(1);
          }
        }).detach();
        while (sent.load() < 3) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quill::cloud
