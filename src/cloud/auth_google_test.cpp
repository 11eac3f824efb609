/*
 * Exercises Google sign-in from the authorize address to the stored session, plus the link helpers
 * and the launch of the system browser. Most tests follow one path: start_login or open_google
 * leaves a pending login and yields an address, identity.browse turns that address into a callback
 * link, and sign_in_callback or exchange spends the link's code at the scripted token endpoint.
 * The pending login's state ties these steps together, so a link must be made from the newest
 * start to be accepted. Outcomes are read from the session, the pending login, the recorded
 * events, the captured log and the requests that reached the fake cloud.
 */
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/auth.h"
#include "cloud/test_fixture.h"
#include "support/eventually.h"
#include "util/crypto.h"
#include "util/log.h"

namespace quill::cloud {
namespace {

using testing::CloudTest;

// Padding is refused, since '=' is not in the accepted set, and an empty string passes, so callers
// check the length separately. The cast matters because std::isalnum is undefined for a negative
// char.
bool base64url_alphabet(const std::string& s) {
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// Records what the sign-in code emits. The emit callback captures this, so an Events object must
// stay in place and outlive any ui made from it. Tests read the list without taking the mutex,
// which works because spawn runs its function in place: the events are there when the call under
// test returns.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, util::Json>> list;
  // The browser callback always reports success. With a null pointer the address is simply
  // dropped; otherwise the vector must outlive the ui, because only its pointer is captured.
  auth::SignInUi ui(std::vector<std::string>* opened = nullptr) {
    auth::SignInUi u;
    u.emit = [this](std::string_view e, const util::Json& p) {
      std::lock_guard lock(mutex);
      list.emplace_back(std::string(e), p);
    };
    u.spawn = [](std::function<void()> f) { f(); };  // run the exchange in place
    u.open_browser = [opened](const std::string& url) -> std::expected<void, std::string> {
      if (opened) opened->push_back(url);
      return {};
    };
    return u;
  }
};

// Adds nothing to the fixture and only gives the tests their suite name. Inside the tests "auth->"
// is the fixture's member while "auth::" is the namespace, since a name before "::" is looked up
// among namespaces and types only.
class GoogleTest : public CloudTest {};

TEST_F(GoogleTest, AuthorizeAddressWithPkceAndState) {
  const auto url = auth->start_login(true);
  const auto pending = auth->pending_login();
  ASSERT_TRUE(pending);
  // Unpadded base64url carries 6 bits a character, so 32 bytes (256 bits) take 43 characters and
  // 16 bytes (128 bits) take 22.
  EXPECT_EQ(pending->verifier.size(), 43u);
  EXPECT_EQ(pending->state.size(), 22u);
  EXPECT_TRUE(base64url_alphabet(pending->verifier));
  EXPECT_TRUE(base64url_alphabet(pending->state));
  // The challenge hashes the verifier's 43 characters as text, not the bytes they would decode to.
  const auto digest = util::sha256(std::string_view(pending->verifier));
  const auto challenge = util::base64url_encode(std::span<const std::uint8_t>(digest));
  // The whole address is compared, so parameter order and encoding are both fixed here. The
  // challenge and state are joined in unescaped, which works because the base64url alphabet needs
  // no escaping in a query.
  EXPECT_EQ(url, cloud.base_url() +
                     "/oauth2/authorize?response_type=code&client_id=test-client&redirect_uri="
                     "https%3A%2F%2Fapp.example%2Fsigned-in&scope=openid+email+profile&code_"
                     "challenge=" +
                     challenge + "&code_challenge_method=S256&state=" + pending->state +
                     "&identity_provider=Google");
}

TEST_F(GoogleTest, SignInEndToEnd) {
  identity.set_google_user("grace@example.com");
  Events events;
  std::vector<std::string> opened;
  ASSERT_TRUE(auth::open_google(*auth, true, events.ui(&opened).open_browser));
  // An assertion rather than an expectation, because opened[0] is read next and the test must stop
  // if nothing was opened.
  ASSERT_EQ(opened.size(), 1u);
  const auto link = identity.browse(opened[0]);
  ASSERT_TRUE(auth::is_callback(link, "larkwell")) << link;
  auth::sign_in_callback(*auth, link, events.ui());
  ASSERT_EQ(events.list.size(), 1u);
  EXPECT_EQ(events.list[0].first, "auth-success");
  // The event's payload is a JSON string that itself holds a serialized user, hence the second
  // parse.
  const auto user = util::Json::parse(events.list[0].second.get<std::string>());
  EXPECT_EQ(user["email"], "grace@example.com");
  EXPECT_TRUE(auth->session());
  EXPECT_FALSE(auth->pending_login());
  EXPECT_TRUE(secrets->item());
  // A zero wait leaves no time for a late notification: the wake must already have been signalled
  // when sign_in_callback returned.
  EXPECT_TRUE(auth->warm_up_wake().notified_for(std::chrono::milliseconds(0)));
  // The token request carried the verifier whose challenge the authorize page got (the fake
  // refuses anything else) and no client header.
  const auto token_requests = cloud.requests_to("/oauth2/token");
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(token_requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(token_requests[0].header("x-larkwell-client"), "");
  EXPECT_NE(token_requests[0].body.find("redirect_uri=https%3A%2F%2Fapp.example%2Fsigned-in"),
            std::string::npos);
  // The same callback again finds nothing pending: ignored, the session stays.
  util::LogCapture log;
  // The log capture starts after the successful sign-in, so the message looked for below can only
  // come from this repeated link.
  auth::sign_in_callback(*auth, link, events.ui());
  EXPECT_EQ(events.list.size(), 1u);
  EXPECT_TRUE(log.contains("sign-in: callback with no sign-in started, ignored"));
  EXPECT_TRUE(auth->session());
}

// A link that any web page can open ends nothing: with no sign-in waiting it is ignored and the
// session stays; while one waits, a callback with another state leaves it waiting, and the real
// callback that follows signs in. Neither says anything to the interface.
TEST_F(GoogleTest, CallbacksNoSignInAskedForChangeNothing) {
  const auto session = signed_in("grace@example.com");
  Events events;
  util::LogCapture log;
  const std::string forged = "larkwell://auth/callback?code=x&state=y";
  auth::sign_in_callback(*auth, forged, events.ui());
  EXPECT_TRUE(events.list.empty());
  EXPECT_TRUE(log.contains("sign-in: callback with no sign-in started, ignored"));
  ASSERT_TRUE(auth->session());
  // Comparing the refresh token shows that the same session is kept, where a bare check for a
  // session would also accept a replacement.
  EXPECT_EQ(auth->session()->refresh_token, session.refresh_token);
  EXPECT_TRUE(cloud.requests_to("/oauth2/token").empty());

  identity.set_google_user("ada@example.com");
  // The genuine link is made before the forged callback arrives, so it can work later only if the
  // pending login keeps its original state.
  const auto link = identity.browse(auth->start_login(true));
  const auto waiting = auth->pending_login();
  // The same forged link now takes the other branch: a sign-in is waiting, so its state "y" is
  // compared and found different.
  auth::sign_in_callback(*auth, forged, events.ui());
  EXPECT_TRUE(events.list.empty());
  EXPECT_TRUE(log.contains("(state mismatch), ignored"));
  ASSERT_TRUE(auth->pending_login());
  EXPECT_EQ(auth->pending_login()->state, waiting->state);
  EXPECT_TRUE(cloud.requests_to("/oauth2/token").empty());

  auth::sign_in_callback(*auth, link, events.ui());
  ASSERT_EQ(events.list.size(), 1u);
  EXPECT_EQ(events.list[0].first, "auth-success");
  EXPECT_FALSE(auth->pending_login());
}

// The exchange checks again under its lock (a callback may race another past the first look):
// what it finds there is ignored the same way, and leaves the waiting sign-in as it was.
TEST_F(GoogleTest, TheExchangeIgnoresACallbackItsLockFindsNoSignInFor) {
  Events events;
  util::LogCapture log;
  // Calling the exchange directly skips the first look that sign_in_callback takes, so only the
  // check under the lock can refuse.
  auth::sign_in_exchange(*auth, "x", "y", events.ui());
  EXPECT_TRUE(events.list.empty());
  EXPECT_TRUE(log.contains("sign-in: No pending login; the callback is ignored"));

  // The second start replaces the pending login, which makes the first link stale: its code came
  // from a real authorize page, but its state no longer matches.
  const auto first = identity.browse(auth->start_login(true));
  const auto second = identity.browse(auth->start_login(true));
  auth::sign_in_exchange(*auth, *auth::query_param(first, "code"),
                         *auth::query_param(first, "state"), events.ui());
  EXPECT_TRUE(events.list.empty());
  EXPECT_TRUE(log.contains("sign-in: State mismatch — possible CSRF; the callback is ignored"));
  // The refusal has to come before the exchange is announced, so a stale code is not sent to the
  // token endpoint.
  EXPECT_FALSE(log.contains("sign-in: token exchange started"));
  // Only the newest attempt was waiting, and still is.
  auto r = auth->exchange(*auth::query_param(second, "code"), *auth::query_param(second, "state"));
  // r.error() is evaluated only when the expectation fails; GoogleTest skips the streamed message
  // otherwise, and reading the error of a successful std::expected would be undefined.
  EXPECT_TRUE(r.has_value()) << r.error();
  // The successful exchange used up the pending login, so the next call fails on that before it
  // looks at the code or state.
  EXPECT_EQ(auth->exchange("c", "s").error(), "No pending login");
}

TEST_F(GoogleTest, AnswerWithoutRefreshTokenIsAFailedSignIn) {
  // The lifetime is left without a number as well. ExpiryDefaultsToAnHour shows that this alone
  // does not fail a sign-in, so the error below must come from the missing refresh token.
  identity.set_omit_refresh_token(true);
  identity.set_expires_in(util::Json());
  const auto link = identity.browse(auth->start_login(true));
  auto r = auth->exchange(*auth::query_param(link, "code"), *auth::query_param(link, "state"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Sign-in failed (no refresh token)");
  EXPECT_FALSE(auth->session());
}

TEST_F(GoogleTest, ExpiryDefaultsToAnHour) {
  identity.set_expires_in(util::Json());
  const auto link = identity.browse(auth->start_login(true));
  ASSERT_TRUE(auth->exchange(*auth::query_param(link, "code"), *auth::query_param(link, "state")));
  // Without a number in the answer the lifetime falls back to 3600 seconds, counted from the clock
  // of the same AuthState.
  EXPECT_EQ(auth->session()->expires_at, auth->now_unix() + 3600);
}

TEST_F(GoogleTest, TokenEndpointFailures) {
  // The error is a prefix of the expected text. An empty one means that any non-empty error will
  // do, for the reply whose wording is not fixed here.
  struct Case {
    test::FakeCloud::Scripted reply;
    std::string error;
  } cases[] = {
      {{}, "Token exchange failed (400 Bad Request): {\"error\":\"invalid_grant\"}"},
      {{}, "Token exchange failed: "},
      {{}, ""},
  };
  // The three replies are an HTTP refusal, a dropped connection and a 200 whose body is not JSON.
  // They fail at different stages, yet none may leave a session.
  cases[0].reply.status = 400;
  cases[0].reply.body = R"({"error":"invalid_grant"})";
  cases[1].reply.drop = true;
  cases[2].reply.status = 200;
  cases[2].reply.body = "<html>";
  for (auto& c : cases) {
    // Each case starts a new login, so its code and state match and the scripted reply is the only
    // thing that can fail.
    const auto link = identity.browse(auth->start_login(true));
    cloud.script("/oauth2/token", c.reply);
    auto r = auth->exchange(*auth::query_param(link, "code"), *auth::query_param(link, "state"));
    ASSERT_FALSE(r);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error().empty());
    } else {
      // Matching only the start leaves the transport's own wording after "Token exchange failed: "
      // free to vary.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    EXPECT_FALSE(auth->session());
  }
}

// What a callback means, by what it carries and whether it carries the waiting sign-in's state
// ("{state}" stands for it). A refusal says Quill's own words for the error code.
TEST_F(GoogleTest, CallbackOutcomes) {
  using K = CallbackOutcome::Kind;
  const std::string lead = "Google sign-in didn't finish: ";
  // The rows also fix some less obvious rules. An empty code with the right state still goes to
  // the exchange, while a matching state with neither code nor error is refused. Error codes are
  // case-sensitive: "access_denied" cancels quietly, but "ACCESS_DENIED" gets the general text.
  // Descriptions, even one of 200 characters, do not appear in the expected text.
  struct Case {
    std::string query;
    bool pending;
    K kind;
    std::string text;
  } cases[] = {
      {"code=&state=", false, K::ignored, ""},
      {"code=c&state=", true, K::ignored, ""},
      {"code=c&state={state}", true, K::exchange, ""},
      {"code=&state={state}", true, K::exchange, ""},
      {"error=access_denied&state={state}", true, K::cancelled, ""},
      {"error=access_denied", true, K::ignored, ""},
      {"error=access_denied&state=other", true, K::ignored, ""},
      {"error=access_denied&state={state}", false, K::ignored, ""},
      {"error=ACCESS_DENIED&state={state}", true, K::refuse,
       lead + "the sign-in service reported an error"},
      {"state={state}", true, K::refuse, "Missing code or state in callback"},
      {"", true, K::ignored, ""},
      {"code=abc", true, K::ignored, ""},
      {"error=server_error&error_description=PreSignUp+failed+with+error+No+luck.&state={state}",
       true, K::refuse, lead + "the sign-in service had a problem"},
      {"error=temporarily_unavailable&state={state}", true, K::refuse,
       lead + "the sign-in service is busy"},
      {"error=invalid_request&error_description=Visit+evil.example&state={state}", true, K::refuse,
       lead + "the sign-in service turned down Quill's request"},
      {"error=e&error_description=" + std::string(200, 'x') + "&state={state}", true, K::refuse,
       lead + "the sign-in service reported an error"},
  };
  for (const auto& c : cases) {
    // Ignored and exchange outcomes leave a login pending, so a fresh AuthState keeps one row from
    // deciding the next.
    auth = std::make_unique<AuthState>(config());
    std::string query = c.query;
    if (c.pending) {
      auth->start_login(true);
      // The 7 is the length of "{state}". Only the first placeholder is replaced, which is enough
      // because no row holds two. The state must be read after start_login, which creates it.
      if (auto at = query.find("{state}"); at != std::string::npos)
        query.replace(at, 7, auth->pending_login()->state);
    } else if (auto at = query.find("{state}"); at != std::string::npos) {
      // With nothing pending there is no real state to insert, so an arbitrary one stands in and
      // the row must still be ignored.
      query.replace(at, 7, "s");
    }
    auto out = auth->callback("larkwell://auth/callback?" + query);
    EXPECT_EQ(out.kind, c.kind) << c.query;
    EXPECT_EQ(out.text, c.text) << c.query;
    // Only the waiting sign-in's own answer ends it; a code leaves that to the exchange.
    const bool ended = c.pending && c.kind != K::ignored && c.kind != K::exchange;
    // For a pending row of kind cancelled, ended is true and no login may remain. For kind
    // exchange, ended is false and the login must still wait. A row that started none expects none
    // in either case.
    EXPECT_EQ(auth->pending_login().has_value(), c.pending && !ended) << c.query;
  }
}

// While a sign-in waits, a link from any page with an error and a text of its choosing, without
// the waiting sign-in's state or with another, shows nothing, opens nothing and leaves the
// sign-in waiting; its log line names the link's scheme, host and path only. The real callback
// then signs in.
TEST_F(GoogleTest, AnErrorCallbackWithoutTheWaitingStateChangesNothing) {
  identity.set_google_user("ada@example.com");
  Events events;
  std::vector<std::string> opened;
  auto ui = events.ui(&opened);
  ASSERT_TRUE(auth::open_google(*auth, true, ui.open_browser));
  ASSERT_EQ(opened.size(), 1u);
  const auto waiting = auth->pending_login();
  const auto link = identity.browse(opened[0]);
  util::LogCapture log;
  // The queries cover a missing state, an empty one, a wrong one, and a description with no error
  // code at all.
  for (const std::string query :
       {"error=server_error&error_description=Call+0800+HELPDESK+now",
        "error=invalid_request&error_description=accounts+have+been+linked",
        "error=invalid_request&error_description=accounts+have+been+linked&state=forged",
        "error=access_denied&state=", "error_description=Call+0800+HELPDESK+now"}) {
    auth::sign_in_callback(*auth, "larkwell://auth/callback?" + query, ui);
    // The front() in the message is evaluated only on failure, when the list is known to hold an
    // event.
    EXPECT_TRUE(events.list.empty()) << query << ": " << events.list.front().first;
    // A linked-accounts answer can restart the sign-in and open a second page, as
    // LinkedAccountsRestartOnceUntilTheUserStartsAgain shows. The count must stay at one because
    // these links lack the waiting state.
    EXPECT_EQ(opened.size(), 1u) << query;
    ASSERT_TRUE(auth->pending_login()) << query;
    EXPECT_EQ(auth->pending_login()->state, waiting->state) << query;
  }
  EXPECT_TRUE(log.contains(
      "sign-in: callback without the waiting sign-in's state, ignored: larkwell://auth/callback"));
  EXPECT_TRUE(log.contains("(state mismatch), ignored: larkwell://auth/callback"));
  // The capture spans the whole loop, so this covers all five links at once: neither their
  // descriptions, the wrong state nor the error code may be logged.
  for (const char* text : {"HELPDESK", "linked", "forged", "server_error"})
    EXPECT_FALSE(log.contains(text)) << text;
  EXPECT_TRUE(cloud.requests_to("/oauth2/token").empty());

  auth::sign_in_callback(*auth, link, ui);
  ASSERT_EQ(events.list.size(), 1u);
  EXPECT_EQ(events.list[0].first, "auth-success");
  EXPECT_TRUE(auth->session());
}

// The waiting sign-in's own error answer ends it with Quill's words, not the link's text.
TEST_F(GoogleTest, TheWaitingSignInsErrorIsShownInQuillsWords) {
  Events events;
  auto ui = events.ui();
  ASSERT_TRUE(auth::open_google(*auth, true, ui.open_browser));
  // The state is kept aside because the first callback ends the pending login, and the repeated
  // answer below still needs it.
  const std::string state = auth->pending_login()->state;
  auth::sign_in_callback(
      *auth,
      "larkwell://auth/callback?error=server_error&error_description=Call+0800+HELPDESK&state=" +
          state,
      ui);
  ASSERT_EQ(events.list.size(), 1u);
  EXPECT_EQ(events.list[0].first, "auth-error");
  EXPECT_EQ(events.list[0].second,
            "Google sign-in didn't finish: the sign-in service had a problem");
  EXPECT_FALSE(auth->pending_login());
  // The same answer again finds nothing waiting.
  auth::sign_in_callback(*auth, "larkwell://auth/callback?error=server_error&state=" + state, ui);
  EXPECT_EQ(events.list.size(), 1u);
}

// A linked-accounts answer reopens the browser by itself, and the count of such restarts stops a
// service that keeps giving this answer from looping. The first answer takes opened from 1 to 2,
// the second becomes an error, and a new start by the user allows one restart again.
TEST_F(GoogleTest, LinkedAccountsRestartOnceUntilTheUserStartsAgain) {
  Events events;
  std::vector<std::string> opened;
  auto ui = events.ui(&opened);
  // The answer of the sign-in that waits now.
  const auto linked = [&] {
    // The state is read on each call because a restart creates a new one. A login must therefore
    // be pending whenever this runs.
    return "larkwell://auth/callback?error=invalid_request&error_description=ACCOUNTS+HAVE+BEEN+"
           "LINKED&state=" +
           auth->pending_login()->state;
  };
  ASSERT_TRUE(auth::open_google(*auth, true, ui.open_browser));
  auth::sign_in_callback(*auth, linked(), ui);
  EXPECT_EQ(events.list.back().first, "auth-linked");
  EXPECT_EQ(opened.size(), 2u);  // started again, without resetting the count
  auth::sign_in_callback(*auth, linked(), ui);
  EXPECT_EQ(events.list.back().first, "auth-error");
  EXPECT_EQ(events.list.back().second, "Google sign-in didn't finish");
  // The error ended the previous attempt, so this start is needed both to have a state to answer
  // with and to clear the restart count.
  ASSERT_TRUE(auth::open_google(*auth, true, ui.open_browser));
  auth::sign_in_callback(*auth, linked(), ui);
  EXPECT_EQ(events.list.back().first, "auth-linked");
}

// Redaction has to work on the decoded text, since the address arrives as "ada%40example.com"
// without an '@'. The encoded line breaks and the doubled '+' each collapse to one space, which
// also keeps the description on a single log line.
TEST_F(GoogleTest, EmailAddressesInErrorsNeverReachTheLog) {
  auth->start_login(true);
  util::LogCapture log;
  auth->callback(
      "larkwell://auth/callback?error=bad&error_description=user+ada%40example.com%0A%0Ahas++a+"
      "problem&state=" +
      auth->pending_login()->state);
  EXPECT_TRUE(log.contains("sign-in: Google came back with bad: user [email] has a problem"));
  EXPECT_FALSE(log.contains("ada@example.com"));
}

TEST_F(GoogleTest, CutOffRepliesLeaveNoTokenOrAddressInErrorsOrTheLog) {
  const std::string refresh = "rt-9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  const std::string email = "ada.lovelace@example.com";
  // Wraps the payload as the middle of three dot-separated parts, the shape the claims reader
  // takes apart. The outer parts are fixed filler.
  auto token_with = [](std::string_view payload) {
    return "eyJhbGciOiJub25lIn0." + util::base64url_encode(payload) + ".c2ln";
  };
  // Stops inside the email value, with no closing quote or brace.
  const std::string cut_claims = R"({"sub":"u-1","email":")" + email;
  // The first body breaks off within a string, the second lacks only its closing brace, and the
  // third is valid JSON, so it gets past the reply parser and fails later, in the claims.
  const std::string bodies[] = {
      // The reply itself ends inside the refresh token.
      R"({"id_token":"a.b.c","access_token":"at-1","refresh_token":")" + refresh,
      R"({"refresh_token":")" + refresh + R"(","email":")" + email + "\"",
      // A whole reply whose identity token holds cut-off claims.
      R"({"id_token":")" + token_with(cut_claims) + R"(","access_token":"at-1","refresh_token":")" +
          refresh + R"(","expires_in":3600})",
  };
  for (const auto& body : bodies) {
    // A new capture for each body, so a log line from one reply cannot satisfy or break the checks
    // of another.
    util::LogCapture log;
    Events events;
    const auto link = identity.browse(auth->start_login(true));
    test::FakeCloud::Scripted reply;
    reply.status = 200;
    reply.body = body;
    cloud.script("/oauth2/token", reply);
    auth::sign_in_callback(*auth, link, events.ui());
    ASSERT_FALSE(events.list.empty());
    const auto& [name, payload] = events.list.back();
    EXPECT_EQ(name, "auth-error");
    const std::string text = payload.get<std::string>();
    // The first wording is for a reply that does not parse, the second for claims that do not.
    // Both give a byte position in place of an excerpt of the input.
    EXPECT_TRUE(text.starts_with("Token exchange failed: not valid JSON (stopped at byte ") ||
                text.starts_with("Failed to parse token: not valid JSON (stopped at byte "))
        << text;
    // Fragments are searched for as well as whole values, because an error that quoted a few
    // characters around the stopping point would leak only part of a secret.
    for (std::string_view secret : {std::string_view(refresh), std::string_view(email),
                                    std::string_view("9f8e7d6c"), std::string_view("lovelace")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_FALSE(log.contains(secret)) << secret;
    }
    EXPECT_TRUE(log.contains("sign-in: " + text));
    EXPECT_FALSE(auth->session());
  }
  // The claims reader alone: the same fixed text, with the position where reading stopped (one
  // past the last byte, as the text ends inside a string).
  auto claims = auth::claims(token_with(cut_claims));
  ASSERT_FALSE(claims);
  // Here the claims are 46 bytes long (22 up to the opening quote of the address and 24 for the
  // address), so the reported position is 47.
  EXPECT_EQ(claims.error(),
            fmt::format("Failed to parse token: not valid JSON (stopped at byte {})",
                        cut_claims.size() + 1));
}

TEST(SignInLinks, Helpers) {
  // A space becomes "%20" rather than '+', the marks "-._~" stay as they are, and the accented
  // letter is encoded byte by byte from its two UTF-8 bytes.
  EXPECT_EQ(auth::percent_encode("https://a.b/c d-._~é"), "https%3A%2F%2Fa.b%2Fc%20d-._~%C3%A9");
  // The host is matched without regard to case and one trailing slash is allowed. A second slash,
  // a further path segment, another host or another scheme makes the link something else.
  struct Case {
    std::string link;
    bool callback;
  } cases[] = {
      {"larkwell://auth/callback", true},        {"larkwell://AUTH/callback/", true},
      {"larkwell://auth/callback?code=1", true}, {"larkwell://auth/callback/x", false},
      {"larkwell://auth/callback//", false},     {"larkwell://other/callback", false},
      {"other://auth/callback", false},          {"larkwell://auth/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::is_callback(c.link, "larkwell"), c.callback) << c.link;
  // With a repeated name the first value wins: "1", not "2".
  EXPECT_EQ(auth::query_param("x://h/p?a=1&b=x+y%2Fz&a=2", "a"), "1");
  EXPECT_EQ(auth::query_param("x://h/p?a=1&b=x+y%2Fz", "b"), "x y/z");
  // A name that is present without a value, with or without '=', gives an empty string, and only
  // an absent name gives nullopt. Callers can thus tell "code=" from no code.
  EXPECT_EQ(auth::query_param("x://h/p?a=&b", "a"), "");
  EXPECT_EQ(auth::query_param("x://h/p?a=&b", "b"), "");
  EXPECT_EQ(auth::query_param("x://h/p?a=1", "A"), std::nullopt);
  EXPECT_EQ(auth::query_param("x://h/p", "a"), std::nullopt);
  // The word holding '@' is replaced whole, runs of white space become one space, and the ends are
  // trimmed. The ideographic space U+3000 counts as white space too.
  EXPECT_EQ(auth::redact_emails("  a@b  c\u3000d\n"), "[email] c d");
  const auto form = auth::token_form("c", "v", "id", "https://x/y");
  EXPECT_EQ(form_encode(form),
            "grant_type=authorization_code&client_id=id&code=c&redirect_uri=https%3A%2F%2Fx%2Fy&"
            "code_verifier=v");
}

TEST(Browser, OpensTheAddressAsOneArgumentWithoutAShell) {
  test::TempDir dir;
  const auto script = dir / "xdg-open";
  const auto out = dir / "args";
  test::write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                               out.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable. The null check is needed since a std::string cannot be built from a null
  // pointer.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  // Holds a space, '&', ';', a "$(...)" and backticks, each of which a shell would act on if the
  // address passed through one.
  const std::string url = "https://x.example/a?b=1&c=$(touch pwned);d `id`";
  auto r = auth::open_in_browser(url);
  // PATH belongs to the whole process, so it is restored before the assertion, which would leave
  // the test early on failure and pass the changed value on to later tests.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r);
  // The opener runs on its own: its file is read once it holds a whole line (the shell creates
  // the file before writing to it).
  const auto written = [&] {
    return std::filesystem::exists(out) && test::read_text(out).ends_with('\n');
  };
  ASSERT_TRUE(test::eventually(written));
  EXPECT_EQ(test::read_text(out), url + "\n");
  // A relative path, so it looks in the test's working directory, where the touch in the address
  // would have left its file.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(Browser, MissingOpenerIsAnError) {
  test::TempDir dir;
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH names only an empty directory, so no opener can be found, and the failed launch has to
  // come back as an error from open_in_browser itself.
  setenv("PATH", dir.path().c_str(), 1);
  auto r = auth::open_in_browser("https://x.example");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(r);
  AuthState auth(AuthConfig{});
  // The opener passed in fails with a fixed text, which makes the combined message exact:
  // open_google puts its own prefix before the opener's error and hands it back to the caller.
  auto opened =
      auth::open_google(auth, true, [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("No such file or directory"));
      });
  EXPECT_EQ(opened.error(), "Failed to open browser: No such file or directory");
}

}  // namespace
}  // namespace quill::cloud
