// The sign-in and account commands through the dispatcher, against the fake cloud's sign-in
// service and account routes.
#include "commands/account_commands.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_account.h"
#include "support/fake_cloud_auth.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/crypto.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

// Runs the commands through a CommandApp whose AuthState and Api both point at one fake cloud,
// with sign-in answered by `identity` and deletion by `account`. A fake clock gives the client its
// time and stamps the tokens, so a test ages a sign-in by moving the clock rather than by waiting.
class AccountCommands : public ::testing::Test {
 protected:
  // The account routes read the same clock plus server_ahead, which lets a test make the server
  // disagree with the client about a sign-in's age.
  AccountCommands()
      : account(cloud, [this] { return wall_seconds() + server_ahead; }),
        api(std::make_shared<cloud::Api>(*cloud::Api::with({cloud.base_url(), "", true}))) {
    api->swap_cloud(true);
    cloud::AuthConfig c;
    c.endpoint = cloud.base_url() + "/";
    c.hosted_base = cloud.base_url();
    c.client_id = "test-client";
    c.redirect_uri = "https://app.example/signed-in";
    c.data_dir = env.home.path();
    c.secrets = secrets;
    c.clock = &clock;
    c.allow_loopback_http = true;
    auth = std::make_shared<cloud::AuthState>(c);
    // A new sign-in is stamped with the fake time of that moment, so signing in again after the
    // clock has moved gives a fresh "auth_time".
    identity.set_auth_time([this] { return wall_seconds(); });
    // The app gets the same shared pointers that the fixture keeps, so a test can inspect `auth`
    // directly after a command has changed it.
    env.app().manage(auth);
    env.app().manage(api);
  }

  std::int64_t wall_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
        .count();
  }

  // A completed code sign-in of an existing user.
  void sign_in(const std::string& email) {
    // The user is added only once, so a test can call this again to renew its sign-in.
    if (!identity.has_user(email)) identity.add_user(email, true, "Ada");
    ASSERT_TRUE(env.call("send_sign_in_code", {{"email", email}}).has_value());
    // last_code() is dereferenced unchecked, which relies on the send just above having succeeded.
    auto user = env.call("verify_sign_in_code", {{"code", *identity.last_code(email)}});
    ASSERT_TRUE(user.has_value()) << user.error();
  }

  // The command answers with JSON text held in a string, so it has to be parsed once more. value()
  // throws if the command failed, which fails the test.
  Json auth_state() { return Json::parse(env.call("get_auth_state").value().get<std::string>()); }

  // The order of these members matters: `cloud` is built before `identity`, `account` and `api`,
  // whose construction uses it.
  CommandApp env;
  test::FakeCloud cloud;
  test::FakeIdentity identity{cloud};
  util::FakeClock clock;
  // Seconds by which the account routes' clock runs ahead of the client's.
  std::int64_t server_ahead = 0;
  test::FakeAccount account;
  std::shared_ptr<cloud::MemorySecrets> secrets = std::make_shared<cloud::MemorySecrets>();
  std::shared_ptr<cloud::Api> api;
  std::shared_ptr<cloud::AuthState> auth;
};

TEST_F(AccountCommands, SignsInWithAnEmailCode) {
  identity.add_user("ada@example.com", true, "Ada");
  EXPECT_TRUE(env.call("sign_in_code_length").value().is_null());
  // The spaces around the address are deliberate: the code is later looked up under the bare
  // address.
  EXPECT_TRUE(env.call("send_sign_in_code", {{"email", " ada@example.com "}}).value().is_null());
  EXPECT_EQ(env.call("sign_in_code_length").value(), 8);

  auto wrong = env.call("verify_sign_in_code", {{"code", "00000000"}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "Wrong code");

  // The wrong try above has not used up the awaited code, so the right one still works.
  auto user = env.call("verify_sign_in_code", {{"code", *identity.last_code("ada@example.com")}});
  ASSERT_TRUE(user.has_value()) << user.error();
  auto parsed = Json::parse(user->get<std::string>());
  EXPECT_EQ(parsed["email"], "ada@example.com");
  EXPECT_EQ(parsed["name"], "Ada");
  // Sorted keys would put "email" first, so this also checks that the answer keeps the order in
  // which its keys were written.
  EXPECT_EQ(parsed.begin().key(), "userId");

  auto state = env.call("get_auth_state").value().get<std::string>();
  // None of the values here contains a space, so finding one would mean the text isn't compact.
  EXPECT_EQ(state.find(' '), std::string::npos);
  auto j = Json::parse(state);
  EXPECT_EQ(j["authenticated"], true);
  EXPECT_EQ(j["user"]["email"], "ada@example.com");
  EXPECT_EQ(j["emailAccount"], true);
  // No code is awaited any more.
  EXPECT_TRUE(env.call("sign_in_code_length").value().is_null());
  auto again = env.call("resend_sign_in_code");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "No code waiting");
}

TEST_F(AccountCommands, SignsUpAnUnknownAddress) {
  identity.set_sign_up_sessions(true);
  EXPECT_TRUE(env.call("send_sign_in_code", {{"email", "new@example.com"}}).value().is_null());
  // A new address gets a code of six digits where the existing user above got eight, so the length
  // has to come from the sign-in under way.
  EXPECT_EQ(env.call("sign_in_code_length").value(), 6);
  EXPECT_TRUE(env.call("resend_sign_in_code").value().is_null());
  // The code is looked up after the resend, so it is the latest one sent.
  auto user = env.call("verify_sign_in_code", {{"code", *identity.last_code("new@example.com")}});
  ASSERT_TRUE(user.has_value()) << user.error();
  EXPECT_TRUE(identity.confirmed("new@example.com"));
  EXPECT_EQ(auth_state()["authenticated"], true);
}

TEST_F(AccountCommands, BothFormsOfTheAuthState) {
  // A sign-in restored from the credential store has no ID token yet: the saved user, and no
  // way to tell an e-mail account.
  secrets->put(util::to_compact(Json{{"refreshToken", "r-saved"},
                                     {"userId", "u9"},
                                     {"email", "old@example.com"},
                                     {"name", "Old"}}));
  // Comparing the whole text fixes the key order and the compact form as well as the values.
  EXPECT_EQ(env.call("get_auth_state").value(),
            R"({"authenticated":true,"user":{"userId":"u9","email":"old@example.com","name":"Old"},"emailAccount":false})");
  EXPECT_TRUE(env.call("sign_out").value().is_null());
  EXPECT_EQ(env.call("get_auth_state").value(), R"({"authenticated":false})");

  // A Google sign-in carries "identities".
  cloud::AuthTokens google;
  const std::string claims =
      R"({"sub":"g1","email":"g@example.com","name":"Gee","identities":[{"providerName":"Google"}]})";
  // A hand-made token of three parts joined by dots. Adopting it directly gives a Google session
  // without going through the browser.
  google.id_token = util::base64url_encode(std::string_view(R"({"alg":"none"})")) + "." +
                    util::base64url_encode(std::string_view(claims)) + ".c2ln";
  google.refresh_token = "r-g";
  google.expires_at = wall_seconds() + 3600;
  ASSERT_TRUE(auth->adopt(google).has_value());
  auto j = auth_state();
  EXPECT_EQ(j["user"]["name"], "Gee");
  // False because the claims carry "identities"; in the first half it was false because there was
  // no ID token to read.
  EXPECT_EQ(j["emailAccount"], false);
}

// Catches the address that the program would open in a browser. The constructor puts its own
// directory first on the process's PATH and the destructor restores the old value, so an instance
// should live no longer than the block that needs it.
class RecordingOpener {
 public:
  // A stand-in "xdg-open" first on PATH that writes its arguments, one per line, to a file.
  RecordingOpener() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const auto script = dir.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                          << (dir.path() / "opened").string() << "'\n";
    ::chmod(script.c_str(), 0700);
    ::setenv("PATH", (dir.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~RecordingOpener() { ::setenv("PATH", old_path_.c_str(), 1); }
  // The lines written so far (waits a little for the child).
  std::vector<std::string> opened() const {
    // The launcher runs as a separate process, so the file may not exist yet. 200 tries 10 ms
    // apart wait about two seconds, and an empty result means that nothing was written.
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(dir.path() / "opened");
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (!lines.empty()) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  test::TempDir dir;

 private:
  std::string old_path_;
};

TEST_F(AccountCommands, GoogleSignInOpensTheAddressAsOneArgument) {
  {
    RecordingOpener opener;
    EXPECT_TRUE(env.call("start_login").value().is_null());
    auto lines = opener.opened();
    // The script writes one line for each argument, so a single line shows that the address, with
    // its "&" signs, arrived unsplit.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(cloud.base_url() + "/oauth2/authorize?response_type=code&"));
    EXPECT_NE(lines[0].find("&identity_provider=Google"), std::string::npos);
    auto pending = auth->pending_login();
    ASSERT_TRUE(pending);
    // The address has to carry the state that AuthState remembers for the pending sign-in.
    EXPECT_NE(lines[0].find("state=" + pending->state), std::string::npos);
  }
  // No launcher at all: the error names it, and the pending sign-in stays.
  const auto pending = auth->pending_login();
  // Copied into a string, because the pointer from getenv may not survive the setenv below.
  const std::string old_path = std::getenv("PATH");
  test::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  // PATH is put back right after this call and before the assertions, so a failed one can't leave
  // the other tests without their PATH.
  auto failed = env.call("start_login");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to open browser: ")) << failed.error();
  ASSERT_TRUE(auth->pending_login());
  // The failed start still replaced the earlier pending sign-in with one of its own, hence a
  // different state.
  EXPECT_NE(auth->pending_login()->state, pending->state);
}

TEST_F(AccountCommands, ClipboardCodeRules) {
  identity.add_user("ada@example.com", true, "Ada");
  ASSERT_TRUE(env.call("send_sign_in_code", {{"email", "ada@example.com"}}).has_value());
  ASSERT_EQ(auth->code_length(), 8);
  struct Case {
    std::optional<std::string> clipboard;
    std::optional<std::string> code;
  };
  // Eight digits are awaited, so only a run of exactly eight ASCII digits counts: nine in a row
  // are refused whole, not cut to the first eight, while letters or punctuation beside the run do
  // no harm.
  const Case cases[] = {
      {"Your code is 12345678.", "12345678"},
      {"code:12345678!", "12345678"},
      {"ab12345678cd", "12345678"},
      {"123456789", std::nullopt},                        // a run of nine
      {"1234 5678", std::nullopt},                        // split by a space
      {"12 then 11112222 and 33334444", "11112222"},      // the first run of eight
      {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", std::nullopt},  // Arabic-Indic
      {"\u0661" "12345678", "12345678"},                  // another script's digit ends a run
      {"", std::nullopt},
      {std::nullopt, std::nullopt},                       // no text (an image)
  };
  for (const auto& c : cases) {
    // This reader answers before it returns, so the result is already there when the wait begins.
    ClipboardRead read = [&](auto done) { done(c.clipboard); };
    EXPECT_EQ(clipboard_sign_in_code(*auth, read, clock), c.code) << c.clipboard.value_or("<none>");
  }

  // A clipboard that answers after the limit gives nothing; its late answer is dropped.
  util::FakeClock late_clock;
  // With auto-advance the wait moves the fake time on instead of sleeping, so the elapsed time
  // below is exactly the default limit of 300 ms.
  late_clock.set_auto_advance(true);
  std::function<void(std::optional<std::string>)> held;
  // Keeps the callback without calling it, as a clipboard owner that is slow to answer would.
  ClipboardRead slow = [&](auto done) { held = done; };
  EXPECT_EQ(clipboard_sign_in_code(*auth, slow, late_clock), std::nullopt);
  EXPECT_EQ(late_clock.elapsed(), std::chrono::milliseconds(300));
  // The call that waited has returned by now; the callback's own share of the slot keeps this
  // write valid.
  held("12345678");
}

TEST_F(AccountCommands, ClipboardIsNotReadWhileNoCodeIsAwaited) {
  int reads = 0;
  ClipboardRead read = [&](auto done) {
    ++reads;
    done("12345678");
  };
  EXPECT_EQ(clipboard_sign_in_code(*auth, read, clock), std::nullopt);
  // The reader would have offered a fitting code, so the count, not just the empty answer, shows
  // that the clipboard was left alone.
  EXPECT_EQ(reads, 0);
  // Through the command (no display here): null, never an error.
  EXPECT_TRUE(env.call("clipboard_sign_in_code").value().is_null());
}

TEST_F(AccountCommands, SignOutForgetsTheSessionAndRevokesInTheBackground) {
  EXPECT_TRUE(env.call("sign_out").value().is_null());  // signed out already
  sign_in("ada@example.com");
  EXPECT_TRUE(env.call("sign_out").value().is_null());
  EXPECT_EQ(env.call("get_auth_state").value(), R"({"authenticated":false})");
  EXPECT_FALSE(secrets->item().has_value());
  // The reply comes before the revoke is done, so this polls for up to about five seconds (500
  // times 10 ms).
  for (int i = 0; i < 500 && identity.revoked().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Two sign-outs but one revoke: the first had no session to end.
  EXPECT_EQ(identity.revoked().size(), 1u);
}

TEST_F(AccountCommands, DeleteNeedsASignInAtMost540SecondsOld) {
  sign_in("ada@example.com");
  // 541 seconds is one over the limit, and the client refuses by itself: the check below finds no
  // request at the delete route.
  clock.set_wall(clock.wall_now() + std::chrono::seconds(541));
  auto old = env.call("delete_account");
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error(), "SIGN_IN_AGAIN");
  EXPECT_TRUE(cloud.requests_to("/v1/account/delete").empty());

  sign_in("ada@example.com");
  // Exactly 540 seconds still passes, because only a greater age is refused.
  clock.set_wall(clock.wall_now() + std::chrono::seconds(540));
  EXPECT_TRUE(env.call("delete_account").value().is_null());
  ASSERT_EQ(cloud.requests_to("/v1/account/delete").size(), 1u);
  EXPECT_EQ(account.deleted().size(), 1u);
  // Signed out, the revoke waited for.
  EXPECT_EQ(env.call("get_auth_state").value(), R"({"authenticated":false})");
  // Checked without polling, unlike after a plain sign-out, because the deletion replies only once
  // the revoke has returned.
  EXPECT_EQ(identity.revoked().size(), 1u);
}

TEST_F(AccountCommands, DeleteRefusedByTheServerThenRetriedAfterSigningInAgain) {
  sign_in("ada@example.com");
  // The server's clock says the sign-in is too old although ours doesn't.
  server_ahead = 600;
  // By the client's clock the sign-in has no age, so the request goes out; the server sees it as
  // 600 seconds old. The text expected below therefore comes from the "error" of the server's
  // reply, not from the local check.
  auto refused = env.call("delete_account");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "SIGN_IN_AGAIN");
  EXPECT_EQ(auth_state()["authenticated"], true);  // still signed in

  server_ahead = 0;
  sign_in("ada@example.com");
  EXPECT_TRUE(env.call("delete_account").value().is_null());
  EXPECT_EQ(account.deleted().size(), 1u);
}

TEST_F(AccountCommands, DeleteAnswersTheServersErrorText) {
  sign_in("ada@example.com");
  struct Case {
    test::FakeCloud::Scripted reply;
    std::string answer;
  };
  // Only a string under "error" is shown to the user. A body that isn't JSON, a number under
  // "error", another key or a dropped connection all give the general text.
  const Case cases[] = {
      {{.status = 409, .body = R"({"error":"Cancel your subscription first."})"},
       "Cancel your subscription first."},
      {{.status = 500, .body = "oops"}, DELETE_FAILED},
      {{.status = 500, .body = R"({"error":42})"}, DELETE_FAILED},
      {{.status = 400, .body = R"({"message":"no"})"}, DELETE_FAILED},
      {{.drop = true}, DELETE_FAILED},
  };
  // One sign-in serves all the cases, since a failed deletion leaves the session in place; the
  // check after the loop confirms it.
  for (const auto& c : cases) {
    cloud.script("/v1/account/delete", c.reply);
    auto r = env.call("delete_account");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.answer);
  }
  EXPECT_EQ(auth_state()["authenticated"], true);
}

TEST_F(AccountCommands, DeleteWithoutASession) {
  auto r = env.call("delete_account");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "SIGN_IN_AGAIN");
  // Without a session there is no sign-in time, so the call ends before anything at all is sent to
  // the cloud.
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace quill::commands
