/*
 * Runs Backend against a fake service that plays scripted replies, and checks the request sent,
 * the error returned, the log lines and the time waited. The AiTest fixture supplies the fake, the
 * registered client, the settings and the clock. Replies are scripted before the call that uses
 * them, and an unscripted call gets a usable answer. Later tests cover the error text and the
 * building of a Backend from the app's state.
 */
#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/notes_finalize.h"
#include "ai/test_fixture.h"
#include "util/log.h"

namespace quill::ai::notes_finalize {
namespace {

using test::FakeCloud;
using testing::FINALIZE;
using util::Json;

constexpr const char* GOOD =
    R"({"title":"T","type":"meeting","summary":[],"decisions":[],)"
    R"("action_items":[],"open_questions":[],"highlights":[],"model":"m"})";

class BackendTest : public testing::AiTest {
 protected:
  // Goes through the typed post, so the reply is parsed as well; a body that can't be read as
  // Generated comes back as an error.
  std::expected<Generated, LlmError> post_finalize(const Backend& b, std::int64_t note_id = 7) {
    return b.post<Generated>(FINALIZE, note_id, Json{{"segments", Json::array()}});
  }
};

TEST_F(BackendTest, SendsTheClientTokenNoteIdAndCompactBody) {
  auto b = make_backend();
  // Zero, a negative id and the smallest 64-bit value must all reach the header as plain decimal
  // text.
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{42}, std::int64_t{-7},
                          std::numeric_limits<std::int64_t>::min()}) {
    // Forgets the previous id's request, so the count of one below holds in each round.
    fake.clear_requests();
    Json body = Json::object();
    // "b" goes in before "a" on purpose: the expected body keeps insertion order, and only the
    // space inside the string survives.
    body["b"] = "x y";
    body["a"] = Json::array({1, 2});
    auto r = b.send(FINALIZE, id, util::to_compact(body));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    ASSERT_EQ(fake.requests().size(), 1u);
    const auto req = fake.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("X-Note-Id"), std::to_string(id));
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-abc123");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header(std::string(cloud::CLIENT_HEADER)), cloud::client_header_value());
    EXPECT_EQ(req.body, R"({"b":"x y","a":[1,2]})");
  }
}

TEST_F(BackendTest, CloudOffAndRefusedPathsOpenNoConnection) {
  auto b = make_backend();
  // Taken after the backend is made, so the comparison at the end covers just the refused calls.
  const auto before = fake.connections();
  api.swap_cloud(false);
  EXPECT_EQ(post_finalize(b).error(), LlmError::cloud_off());
  api.swap_cloud(true);
  // A path without its leading "/" and a foreign address are refused the same way.
  EXPECT_EQ(b.post<Generated>("v1/notes/finalize", 1, Json::object()).error(),
            LlmError::cloud_off());
  // Loopback alone isn't enough: this address is refused because it is not one the API was set up
  // with.
  EXPECT_EQ(b.post<Generated>("http://127.0.0.1:9/x", 1, Json::object()).error(),
            LlmError::cloud_off());
  EXPECT_FALSE(b.llm("").has_value());
  // Checked besides the request list, since a connection could be opened without a request being
  // sent on it.
  EXPECT_EQ(fake.connections(), before);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(BackendTest, ScreenStreamAddressIsAcceptedExactlyAndOnlyOverSafeTransport) {
  auto local = *cloud::Api::with({fake.base_url(), fake.base_url() + "/stream", true});
  local.swap_cloud(true);
  Backend b(local, "tok", settings);
  // llm takes a full address as well as a path when it is the configured stream address.
  auto request = b.llm(fake.base_url() + "/stream");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->url, fake.base_url() + "/stream");
  EXPECT_EQ(request->header_value("Authorization"), "Bearer tok");
  // The address has to match as a whole; sharing its beginning doesn't count.
  EXPECT_FALSE(b.llm(fake.base_url() + "/stream/other").has_value());

  // A plain-http stream address that is not loopback never gets the token.
  auto leaky = *cloud::Api::with({fake.base_url(), "http://stream.example/live", true});
  // With the switch on, the refusal below can only come from the address.
  leaky.swap_cloud(true);
  EXPECT_FALSE(Backend(leaky, "tok", settings).llm("http://stream.example/live").has_value());
}

TEST_F(BackendTest, CloudSwitchedOffLaterStopsAnExistingBackend) {
  auto b = make_backend();
  ASSERT_TRUE(post_finalize(b).has_value());
  api.swap_cloud(false);  // the registered client's switch; `b` holds a copy
  // The copy inside the backend follows the switch, so turning the cloud off also reaches backends
  // made earlier.
  EXPECT_EQ(post_finalize(b).error(), LlmError::cloud_off());
}

// One row of the ladder: the replies the service gives, in order, and everything the call should
// then show.
struct LadderCase {
  const char* name;
  // Must hold exactly as many replies as the call makes requests, because a leftover one fails the
  // row.
  std::vector<FakeCloud::Scripted> replies;
  std::optional<LlmError> error;  // none: success
  std::size_t requests;
  bool took_line;
  const char* warning;  // expected warning text, or null for none
  // Time passed on the test clock, compared exactly, so no row may add other waits.
  std::chrono::seconds waited;
};

// Covers each way a status or body can end a call. A first 429 is sent again once after 10 s,
// whatever the second answer is, while a 500 is not repeated. 401 and 403 end the session and
// leave a warning in place of the "took" line. A 200 with an unreadable body is an error but still
// logs its time.
TEST_F(BackendTest, FailureLadder) {
  const auto bad_reply = LlmError::other("bad reply from /v1/notes/finalize");
  const auto session = LlmError::other(std::string(SESSION_ENDED));
  const std::vector<LadderCase> cases = {
      {"ok",
       {{.status = 200, .body = GOOD}},
       std::nullopt,
       1,
       true,
       nullptr,
       std::chrono::seconds(0)},
      {"429 then ok",
       {{.status = 429, .body = "{}"}, {.status = 200, .body = GOOD}},
       std::nullopt,
       2,
       true,
       nullptr,
       std::chrono::seconds(10)},
      {"429 twice",
       {{.status = 429, .body = "{}"}, {.status = 429, .body = "{}"}},
       LlmError::other("HTTP status 429 Too Many Requests"),
       2,
       true,
       nullptr,
       std::chrono::seconds(10)},
      {"429 then 401",
       {{.status = 429, .body = "{}"}, {.status = 401, .body = "{}"}},
       session,
       2,
       false,
       "notes: 401 Unauthorized from /v1/notes/finalize",
       std::chrono::seconds(10)},
      {"401",
       {{.status = 401, .body = "{}"}},
       session,
       1,
       false,
       "notes: 401 Unauthorized from /v1/notes/finalize",
       std::chrono::seconds(0)},
      {"403",
       {{.status = 403, .body = "{}"}},
       session,
       1,
       false,
       "notes: 403 Forbidden from /v1/notes/finalize",
       std::chrono::seconds(0)},
      {"500",
       {{.status = 500, .body = R"({"message":"boom"})"}},
       LlmError::other("HTTP status 500 Internal Server Error"),
       1,
       true,
       nullptr,
       std::chrono::seconds(0)},
      {"empty body",
       {{.status = 200, .body = ""}},
       bad_reply,
       1,
       true,
       nullptr,
       std::chrono::seconds(0)},
      {"html",
       {{.status = 200, .body = "<html>hi</html>", .content_type = "text/html"}},
       bad_reply,
       1,
       true,
       nullptr,
       std::chrono::seconds(0)},
      {"malformed",
       {{.status = 200, .body = R"({"title":)"}},
       bad_reply,
       1,
       true,
       nullptr,
       std::chrono::seconds(0)},
      {"missing model",
       {{.status = 200, .body = R"({"title":"T"})"}},
       bad_reply,
       1,
       true,
       nullptr,
       std::chrono::seconds(0)},
  };
  auto b = make_backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    for (const auto& r : c.replies) fake.script(FINALIZE, r);
    // Made anew for each row, so lines logged by earlier rows don't enter the counts.
    util::LogCapture log;
    // The clock runs on from row to row, so only the difference from here says what this row
    // waited.
    const auto start = clock.now();
    auto r = post_finalize(b);
    // Presence is asserted before the value or error is read, as reading the wrong side of an
    // expected is undefined.
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << r.error().debug();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(r->notes.title, "T");
    }
    EXPECT_EQ(fake.requests_to(FINALIZE).size(), c.requests);
    EXPECT_EQ(clock.now() - start, c.waited);
    // A row that waited 10 s expects "took 10000 ms"; one that didn't wait expects "took 0 ms".
    const auto took = fmt::format("notes: /v1/notes/finalize took {} ms",
                                  std::chrono::milliseconds(c.waited).count());
    // Counted without the number, so a second line with a different time would show up too.
    EXPECT_EQ(log.count("notes: /v1/notes/finalize took"), c.took_line ? 1u : 0u);
    if (c.took_line) {
      EXPECT_TRUE(log.contains(took)) << took;
    }
    if (c.warning) {
      EXPECT_TRUE(
          log.contains(std::string("warning larkwell_desktop::notes_finalize ") + c.warning));
    }
    // Counts all lines of this module, so an extra one fails the row: a 401 allows one warning and
    // no "took" line, a 500 the reverse.
    EXPECT_EQ(log.count("notes: "), (c.took_line ? 1u : 0u) + (c.warning ? 1u : 0u));
    // Nothing may be left over, or the next row would start with this row's reply.
    EXPECT_EQ(fake.scripted_left(FINALIZE), 0u);
  }
}

TEST_F(BackendTest, TransportFailures) {
  // Has to come before make_backend, because a Backend keeps the settings it was built with.
  settings.timeout = std::chrono::milliseconds(300);
  auto b = make_backend();
  // A kept-alive connection first, so the slow answer below comes on a reused one.
  ASSERT_TRUE(post_finalize(b).has_value());
  // The service answers too late.
  fake.script(FINALIZE, {.body = GOOD, .delay = std::chrono::milliseconds(3'000)});
  // The answer is due after 3000 ms against a limit of 300 ms, so the call gives up first. That is
  // Other and not Offline, since the connection itself worked.
  auto slow = post_finalize(b);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, LlmError::Kind::Other) << slow.error().debug();

  // The body stops half way and the connection closes.
  fake.script(FINALIZE, {.body = GOOD, .cut_after = std::string(GOOD).size() / 2});
  // Half of GOOD arrives before the close; the service was reached, so this isn't Offline either.
  auto cut = post_finalize(b);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, LlmError::Kind::Other) << cut.error().debug();

  // The body comes in pieces but never ends.
  fake.script(FINALIZE, {.pieces = {{std::chrono::milliseconds(0), "{\"title\""},
                                    {std::chrono::milliseconds(50), ":\"T\""}},
                         .never_end = true});
  // Both pieces are in after about 50 ms, so the time-out must also cover reading the body or this
  // call would hang.
  auto endless = post_finalize(b);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().kind, LlmError::Kind::Other) << endless.error().debug();

  // A body in slow pieces within the time-out reads normally.
  fake.script(FINALIZE,
              {.pieces = {{std::chrono::milliseconds(0), std::string(GOOD).substr(0, 20)},
                          {std::chrono::milliseconds(50), std::string(GOOD).substr(20)}}});
  // The pause of 50 ms stays well under the 300 ms limit.
  EXPECT_TRUE(post_finalize(b).has_value());

  // Nothing listens any more.
  fake.stop_listening();
  // Comes last because the fake takes no connections from here on. This is the one failure in the
  // test that happens while connecting, hence Offline.
  EXPECT_EQ(post_finalize(b).error(), LlmError::offline());
}

TEST_F(BackendTest, RedirectsAreNotFollowed) {
  auto b = make_backend();
  // The target is on the same service, so a client that followed it would leave a request there to
  // be found below.
  fake.script(FINALIZE, {.status = 302, .body = "", .headers = {{"Location", "/v1/elsewhere"}}});
  EXPECT_EQ(post_finalize(b).error(), LlmError::other("bad reply from /v1/notes/finalize"));
  EXPECT_TRUE(fake.requests_to("/v1/elsewhere").empty());
}

TEST_F(BackendTest, TheTokenNeverReachesALogLineOrAnErrorText) {
  const std::string token = "tok-SECRET-9f8e7d";
  auto b = make_backend(token);
  util::LogCapture log;
  std::vector<LlmError> errors;
  fake.script(FINALIZE, {.status = 401, .body = "{}"});
  errors.push_back(post_finalize(b).error());
  // The service echoes the token in this body and the next, so an error or log line that quoted
  // the reply would give it away.
  fake.script(FINALIZE, {.status = 500, .body = token});
  errors.push_back(post_finalize(b).error());
  fake.script(FINALIZE, {.status = 200, .body = token});
  errors.push_back(post_finalize(b).error());
  ASSERT_TRUE(post_finalize(b).has_value());
  // Four lines are due: the 401 warning and the "took" lines of the 500, the bad 200 and the good
  // call. Without this check an empty log would pass the next one.
  ASSERT_GE(log.lines().size(), 4u);
  EXPECT_FALSE(log.contains(token));
  for (const auto& e : errors) {
    EXPECT_EQ(e.debug().find(token), std::string::npos);
  }
}

TEST(LlmErrorTest, DebugForm) {
  EXPECT_EQ(LlmError::offline().debug(), "Offline");
  EXPECT_EQ(LlmError::cloud_off().debug(), "CloudOff");
  EXPECT_EQ(LlmError::other("bad reply from /x").debug(), R"(Other("bad reply from /x"))");
  // The inner quotes come out escaped, so the end of the text stays clear.
  EXPECT_EQ(LlmError::other(R"(say "hi")").debug(), R"(Other("say \"hi\""))");
}

class BackendFromAppTest : public testing::AiTest {};

TEST_F(BackendFromAppTest, GivesTheTokenErrorOrABackendWhateverTheCloudSwitch) {
  auto none = backend(*app);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Not authenticated");

  const auto token = sign_in();
  // Off before backend() is called, to show that building one doesn't depend on the switch.
  api.swap_cloud(false);
  auto b = backend(*app);
  ASSERT_TRUE(b.has_value()) << b.error();
  // Cloud off: nothing is built, though there is a token.
  EXPECT_FALSE(b->llm(FINALIZE).has_value());
  // The same Backend works again without being rebuilt, as llm looks at the switch on each call.
  api.swap_cloud(true);
  ASSERT_TRUE(b->llm(FINALIZE).has_value());
  EXPECT_EQ(b->llm(FINALIZE)->header_value("Authorization"), "Bearer " + token);
  // The registered settings are used.
  EXPECT_EQ(b->settings().timeout, settings.timeout);
}

}  // namespace
}  // namespace quill::ai::notes_finalize
