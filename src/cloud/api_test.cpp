/*
 * Runs the cloud client against a fake cloud server on this machine and checks what reaches the
 * server, what comes back and what is logged. The ApiTest fixture points a client at that server
 * and gives the ask path a default answer; a test that needs another answer scripts replies for
 * the path, which are used in its place. Calls take a fake clock, so the wait after a 429 can be
 * measured without spending it. The CloudSwitch tests drive the switch with hooks that record
 * their calls, and the last group checks redirects and streamed bodies.
 */
#include "cloud/api.h"

#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/test_fixture.h"
#include "support/fake_cloud.h"
#include "util/log.h"

namespace quill::cloud {
namespace {

using testing::reply;

// A loopback port that nothing listens on: bound once, then closed.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is zero, which asks the system to pick a free one; getsockname then reads
  // back which port it picked.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Each test gets its own server, client and clock, so scripted replies, pooled connections and the
// switch don't carry over from one test to the next.
class ApiTest : public ::testing::Test {
 protected:
  // The last value allows plain http to a loopback address; without it Api::with gives an error
  // and the dereference has no client to take.
  ApiTest() : api(*Api::with({cloud.base_url(), "wss://stream.example/v1/screen", true})) {
    // A new client starts with Cloud off, and every call would then end as cloud_off.
    api.swap_cloud(true);
    cloud.server().Post("/v1/notes/ask", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"answer":"yes"})", "application/json");
    });
  }
  // Gives a fresh call each time, so a test can change its copy, such as the time-out, without
  // touching another call. TokenNeverReachesTheLog searches for this exact token text, so the two
  // must change together.
  ApiCall ask() {
    ApiCall c;
    c.path = "/v1/notes/ask";
    c.body = util::Json{{"q", "?"}};
    c.token = "tok-123";
    return c;
  }
  // Must stay declared before api: members are built in this order, and the constructor reads
  // cloud.base_url() to build api.
  test::FakeCloud cloud;
  Api api;
  util::FakeClock clock;
};

TEST_F(ApiTest, EveryRequestCarriesTheClientHeader) {
  ASSERT_TRUE(api.call(ask(), clock));
  // Comes after the call on purpose: the checks below expect the POST as request 0 and the HEAD as
  // request 1.
  api.warm_up();
  auto requests = cloud.requests();
  // Stops the test here when a request is absent, since the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  // The version is written out, so this text has to change whenever the application version does.
  for (const auto& r : requests) EXPECT_EQ(r.header("x-larkwell-client"), "desktop/1.5.5");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[1].method, "HEAD");
  EXPECT_EQ(requests[1].path, "/");
}

TEST_F(ApiTest, PostLlmPaths) {
  // A case without a url expects post_llm to give no request. The screen address has to match
  // exactly, so the same address with one more slash is refused, and so is an API path that lacks
  // its leading slash.
  struct Case {
    std::string path;
    std::optional<std::string> url;
  } cases[] = {
      {"/v1/notes/ask", cloud.base_url() + "/v1/notes/ask"},
      {"v1/notes/ask", std::nullopt},
      {"", std::nullopt},
      {"wss://stream.example/v1/screen", "wss://stream.example/v1/screen"},
      {"wss://stream.example/v1/screen/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = api.post_llm(c.path);
    ASSERT_EQ(r.has_value(), c.url.has_value()) << c.path;
    if (r) {
      EXPECT_EQ(r->url, *c.url);
      EXPECT_EQ(r->method, "POST");
    }
  }
}

// With no screen address configured, a bare comparison would find the empty path equal to the
// empty address and accept it. The second check shows that ordinary paths still work on such a
// client.
TEST_F(ApiTest, EmptyScreenAddressNeverMatchesAnEmptyPath) {
  auto plain = *Api::with({cloud.base_url(), "", true});
  plain.swap_cloud(true);
  EXPECT_FALSE(plain.post_llm(""));
  EXPECT_TRUE(plain.post_llm("/x"));
}

TEST_F(ApiTest, CloudSwitchOffStopsEveryRequest) {
  api.swap_cloud(false);
  EXPECT_FALSE(api.post_llm("/v1/notes/ask"));
  EXPECT_FALSE(api.post_llm("wss://stream.example/v1/screen"));
  api.warm_up();
  auto r = api.call(ask(), clock);
  // The error may be read only when there is one, so the test has to stop here if the call
  // succeeded.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CloudErrorKind::cloud_off);
  // The address is the client's own, so the refusal can come only from the switch and not from the
  // address check.
  HttpRequest direct;
  direct.url = cloud.base_url() + "/v1/notes/ask";
  EXPECT_FALSE(api.send(direct));
  // Covers all the attempts above at once: a refusal that still sent something would show up here.
  EXPECT_TRUE(cloud.requests().empty());
  // Copies share the switch.
  Api copy = api;
  copy.swap_cloud(true);
  EXPECT_TRUE(api.cloud_enabled());
}

TEST_F(ApiTest, TokenGoesOnlyToTheApiOverHttpsOrInjectedLoopback) {
  // The loopback permission doesn't extend to other hosts, so plain http to a named host fails
  // even with the flag set. The next lines show loopback refused without the flag, and https
  // refused when the address carries a user name.
  EXPECT_FALSE(Api::with({"http://api.example", "", true}));
  EXPECT_FALSE(Api::with({"http://127.0.0.1:9", "", false}));
  EXPECT_FALSE(Api::with({"https://user@api.example", "", false}));
  EXPECT_TRUE(Api::with({"https://api.example", "", false}));
  HttpRequest elsewhere;
  elsewhere.url = "https://evil.example/v1/notes/ask";
  EXPECT_FALSE(api.authorize(elsewhere, "tok"));
  // A refused request must also be left unchanged, or a caller that ignored the error could still
  // send the token.
  EXPECT_TRUE(elsewhere.header_value("Authorization").empty());
  HttpRequest prefix;  // same leading characters, different host
  // The added 0 lengthens whatever the base ends with: a base ending in :5000 would become
  // :50000/v1. A plain starts-with test would accept that, so the check must also look at where
  // the base ends.
  prefix.url = cloud.base_url() + "0/v1";
  EXPECT_FALSE(api.authorize(prefix, "tok"));
}

TEST_F(ApiTest, FailureClasses) {
  // One row is a run of scripted replies and the expected outcome: no kind means success, text is
  // what the user is shown, and requests counts the resend. In the 429 then 401 row the second
  // answer decides the class, so the result is session_ended and not rate_limited.
  struct Case {
    std::vector<test::FakeCloud::Scripted> replies;
    std::optional<CloudErrorKind> kind;
    std::string text;
    std::size_t requests;
  } cases[] = {
      {{reply(401, "{}")},
       CloudErrorKind::session_ended,
       "Your session ended. Sign in again, then try again.",
       1},
      {{reply(403, "")},
       CloudErrorKind::session_ended,
       "Your session ended. Sign in again, then try again.",
       1},
      {{reply(429, ""), reply(200, R"({"answer":"ok"})")}, std::nullopt, "", 2},
      {{reply(429, ""), reply(429, "")},
       CloudErrorKind::rate_limited,
       "Our servers had a problem. Try again in a minute.",
       2},
      {{reply(429, ""), reply(401, "")},
       CloudErrorKind::session_ended,
       "Your session ended. Sign in again, then try again.",
       2},
      {{reply(500, "oops")},
       CloudErrorKind::server,
       "Our servers had a problem. Try again in a minute.",
       1},
      {{reply(200, "<html>")}, CloudErrorKind::bad_reply, "bad reply from /v1/notes/ask", 1},
      {{reply(200, "")}, CloudErrorKind::bad_reply, "bad reply from /v1/notes/ask", 1},
      // Nesting past the reader's limit is a bad reply like any other malformed one.
      {{reply(200, R"({"answer":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}")},
       CloudErrorKind::bad_reply,
       "bad reply from /v1/notes/ask",
       1},
      {{reply(500, std::string(100'000, '[') + std::string(100'000, ']'))},
       CloudErrorKind::server,
       "Our servers had a problem. Try again in a minute.",
       1},
  };
  // Lets the wait after a 429 pass on the fake clock by itself, as no other thread here moves it
  // on.
  clock.set_auto_advance(true);
  for (const auto& c : cases) {
    // The server is shared by all rows, so the count has to start again from zero for each.
    cloud.clear_requests();
    for (const auto& r : c.replies) cloud.script("/v1/notes/ask", r);
    const auto before = clock.elapsed();
    auto r = api.call(ask(), clock);
    EXPECT_EQ(cloud.requests().size(), c.requests);
    // Only a 429 as the first answer causes a wait. Two in a row still add 10 s and not 20,
    // because nothing is waited for after the second.
    const bool waited = c.replies.front().status == 429;
    EXPECT_EQ(clock.elapsed() - before, waited ? std::chrono::nanoseconds(std::chrono::seconds(10))
                                               : std::chrono::nanoseconds(0));
    if (!c.kind) {
      // The detail is read only when the assertion fails, which is when an error exists.
      ASSERT_TRUE(r) << r.error().detail;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.kind);
    EXPECT_EQ(r.error().user_text(), c.text);
  }
}

TEST_F(ApiTest, NoConnectionIsOfflineAndWritesAFailedConnectLine) {
  // A port that was just free: nothing listens there.
  const int port = free_port();
  auto dead = *Api::with({"http://127.0.0.1:" + std::to_string(port), "", true});
  // Needed to get as far as connecting; with the switch off the kind would be cloud_off.
  dead.swap_cloud(true);
  util::LogCapture log;
  ApiCall c;
  c.path = "/v1/notes/ask";
  auto r = dead.call(c, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CloudErrorKind::offline);
  EXPECT_EQ(r.error().user_text(), "No internet connection. Try again when you're connected.");
  EXPECT_TRUE(log.contains("perf: net_connect connect_ms="));
  EXPECT_TRUE(log.contains(" ok=0"));
}

TEST_F(ApiTest, TimeOutAfterConnectingIsNotOffline) {
  auto slow = reply(200, "{}");
  // The answer takes 600 ms against a time-out of 100 ms, so the connection is made and the wait
  // for the reply is what fails. That has to count as a server problem, because telling the user
  // they are offline would be wrong.
  slow.delay = std::chrono::milliseconds(600);
  cloud.script("/v1/notes/ask", slow);
  ApiCall c = ask();
  c.timeout = std::chrono::milliseconds(100);
  auto r = api.call(c, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CloudErrorKind::server);
}

TEST_F(ApiTest, OneConnectLinePerNewConnectionNoneForPooledReuse) {
  util::LogCapture log;
  ASSERT_TRUE(api.call(ask(), clock));
  ASSERT_TRUE(api.call(ask(), clock));
  ASSERT_TRUE(api.call(ask(), clock));
  // Three calls and one connect line mean the second and third call reused the first connection.
  EXPECT_EQ(log.count("perf: net_connect"), 1u);
  EXPECT_EQ(log.count("ok=1"), 1u);
}

TEST_F(ApiTest, TokenNeverReachesTheLog) {
  util::LogCapture log;
  // Takes two failing paths, a refused session and a server error, since failures are where
  // request details are likely to be logged.
  cloud.script("/v1/notes/ask", reply(401, "{}"));
  (void)api.call(ask(), clock);
  cloud.script("/v1/notes/ask", reply(500, "{}"));
  (void)api.call(ask(), clock);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("tok-123"), std::string::npos) << line;
}

// The hooks append to one list, so comparing it checks their order as well as that each ran once.
TEST(CloudSwitch, SameValueDoesNothingChangeDoesEverythingOnce) {
  test::FakeCloud cloud;
  auto api = *Api::with({cloud.base_url(), "", true});
  std::vector<std::string> calls;
  CloudSwitchEffects fx;
  fx.save_setting = [&](bool on) -> std::expected<void, std::string> {
    calls.push_back(on ? "save:on" : "save:off");
    // The save fails every time, which shows that a setting that can't be stored is logged and
    // doesn't hold back the switch or the later hooks.
    return std::unexpected(std::string("disk full"));
  };
  fx.process_queued_notes = [&] { calls.push_back("queued"); };
  fx.notes_cloud_changed = [&] { calls.push_back("controller"); };
  fx.set_tray_check = [&](bool on) { calls.push_back(on ? "tray:on" : "tray:off"); };
  fx.emit = [&](std::string_view e, const util::Json& p) {
    calls.push_back(std::string(e) + util::to_compact(p));
  };
  util::LogCapture log;
  // A new client is already off, so this must cause no hook call and no log line.
  set_cloud_enabled(api, false, fx);  // already off
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(log.lines().empty());
  set_cloud_enabled(api, true, fx);
  // Turning on runs the queued notes and leaves the controller alone; turning off, below, does the
  // reverse.
  EXPECT_EQ(calls, (std::vector<std::string>{"save:on", "queued", "tray:on",
                                             R"(cloud-changed{"enabled":true})"}));
  EXPECT_TRUE(api.cloud_enabled());
  EXPECT_TRUE(log.contains("cloud: enabled"));
  EXPECT_TRUE(log.contains("cloud: setting not saved: disk full"));
  calls.clear();
  set_cloud_enabled(api, false, fx);
  EXPECT_EQ(calls, (std::vector<std::string>{"save:off", "controller", "tray:off",
                                             R"(cloud-changed{"enabled":false})"}));
}

// The outer optional is empty for a missing file, and the inner error stands for a file that can't
// be read. These differ: missing gives on, unreadable gives off. A cloudEnabled that isn't a
// boolean, such as "no", doesn't count as off.
TEST(CloudSwitch, StartValue) {
  using Text = std::optional<std::expected<std::string, std::string>>;
  struct Case {
    Text settings;
    bool expected;
  } cases[] = {
      {std::nullopt, true},
      {std::expected<std::string, std::string>(R"({"cloudCleanup":false})"), false},
      {std::expected<std::string, std::string>(R"({"cloudEnabled":"no"})"), true},
      {std::expected<std::string, std::string>(R"({"cloudEnabled":false,"cloudCleanup":true})"),
       false},
      {std::expected<std::string, std::string>(R"({"cloudEnabled":true,"cloudCleanup":false})"),
       true},
      {std::expected<std::string, std::string>("[1,2]"), false},
      {std::expected<std::string, std::string>("{broken"), false},
      {std::expected<std::string, std::string>(std::unexpected(std::string("denied"))), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_start_value(c.settings), c.expected);
}

TEST(HttpHelpers, StatusTextAndForm) {
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  // A status without a known phrase gives the number alone.
  EXPECT_EQ(status_text(599), "599");
  // A space becomes a plus sign, é is escaped as its two UTF-8 bytes C3 and A9, and an empty value
  // keeps its equals sign.
  EXPECT_EQ(form_encode({{"a b", "x&y=z/é"}, {"k", ""}}), "a+b=x%26y%3Dz%2F%C3%A9&k=");
}

}  // namespace
}  // namespace quill::cloud

namespace quill::cloud {
namespace {

TEST_F(ApiTest, RedirectsAreNeverFollowed) {
  auto moved = reply(302, "");
  moved.headers["Location"] = "/v1/account/delete";
  cloud.script("/v1/notes/ask", moved);
  auto r = api.call(ask(), clock);
  ASSERT_FALSE(r);
  // A 302 is below 400 and so counts as a success status; its empty body then fails to read as
  // JSON, which gives bad_reply.
  EXPECT_EQ(r.error().kind, CloudErrorKind::bad_reply);
  EXPECT_TRUE(cloud.requests_to("/v1/account/delete").empty());
}

TEST_F(ApiTest, StreamedBodyArrivesInPiecesAndCanBeStopped) {
  cloud.script("/v1/notes/ask", reply(200, std::string(200'000, 'a')));
  auto request = *api.post_llm("/v1/notes/ask");
  std::size_t received = 0;
  request.on_body = [&](std::string_view piece) {
    received += piece.size();
    return true;
  };
  auto r = api.send(request);
  ASSERT_TRUE(r);
  EXPECT_EQ(received, 200'000u);
  // Pieces handed to on_body are not also gathered in the response, so a caller that streams finds
  // the body empty.
  EXPECT_TRUE(r->body.empty());

  // Scripted again because the first send used up the earlier reply.
  cloud.script("/v1/notes/ask", reply(200, std::string(200'000, 'a')));
  // Returning false ends the transfer, and the sender sees that as a transport failure even though
  // the server answered 200.
  request.on_body = [](std::string_view) { return false; };
  auto stopped = api.send(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, TransportKind::other);
}

}  // namespace
}  // namespace quill::cloud
