// The polish request against the fake cloud: the body and its dictionary cut, the reply, each
// failure with its log line and metric, the caller's limit on a fake clock, and the warm-up.
#include "dictation/polish.h"

#include <gtest/gtest.h>

#include "ai/test_fixture.h"
#include "dictation/fake/fake_os.h"
#include "dictation/system_os.h"
#include "metrics/sink.h"
#include "store/dictionary.h"
#include "support/eventually.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using ai::notes_cleanup::polish;
using util::Json;

// The app errors recorded in this process (one recorder per process, set once).
std::vector<metrics::AppError>& app_errors() {
  // The recorder slot is filled once, on the first call; later calls only return the same vector,
  // which every test of the process then shares.
  static std::vector<metrics::AppError> errors;
  static std::mutex mutex;
  static const bool installed = metrics::recorder_slot().set([](const metrics::Metric& m) {
    std::lock_guard lock(mutex);
    // Metrics of another kind give null here and are dropped, so the tests count app errors alone.
    if (auto* e = m.app_error()) errors.push_back(*e);
  });
  (void)installed;
  return errors;
}

class Polish : public ai::testing::AiTest {
 protected:
  // The first construction also installs the recorder, before any request is made. Clearing drops
  // what earlier tests left, so the size checks start from zero.
  Polish() { app_errors().clear(); }

  std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const auto& r : fake.requests_to("/v1/notes/polish")) out.push_back(Json::parse(r.body));
    return out;
  }
  // Must run before polish(). A test that skips it, like the selection one, expects an empty word
  // list in the body.
  void dictionary(std::vector<std::string> words) {
    app->manage(std::make_shared<store::Dictionary>(dir.path() / "dictionary", std::move(words)));
  }
};

TEST_F(Polish, SendsTheTextAndTheDictionaryHeadAndKeepsTheReplyAsItIs) {
  sign_in();
  // The first two words come to 3500 characters and are sent. The third would bring 4100, so it is
  // left out whole rather than shortened.
  dictionary({std::string(1500, 'a'), std::string(2000, 'b'), std::string(600, 'c')});
  // The outer spaces must come back untouched, and the extra "model" key must not spoil the reply.
  fake.script("/v1/notes/polish", {.body = R"({"text":"  Hello, world. ","model":"x"})"});
  auto r = polish(*app, "hello world", 1234, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "  Hello, world. ");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the whole dump also catches an extra key, such as a "mode" sent without a selection.
  EXPECT_EQ(sent[0].dump(),
            Json({{"text", "hello world"},
                  {"audio_ms", 1234},
                  {"dictionary", {std::string(1500, 'a'), std::string(2000, 'b')}}})
                .dump());
  // With position 0, rfind can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(fake.requests_to("/v1/notes/polish")[0].header("authorization").rfind("Bearer ", 0),
            0u);
}

TEST_F(Polish, SelectionModeAndAnEmptyDictionary) {
  sign_in();
  ASSERT_TRUE(polish(*app, "some words", 0, true));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  // The key has to be there with an empty array; a missing one would read as null and fail.
  EXPECT_EQ(sent[0]["dictionary"], Json::array());
  EXPECT_EQ(sent[0]["mode"], "selection");
}

TEST_F(Polish, Failures) {
  struct Case {
    const char* name;
    std::optional<test::FakeCloud::Scripted> reply;
    // What the recorded app error must carry: 500 for the error status, nothing for an unreadable
    // reply or a lost connection.
    std::optional<std::uint16_t> status;
    // Matched as a part of the log, so the dropped connection's row can end before the transport's
    // own wording.
    const char* warning;
  };
  const Case cases[] = {
      {"error status", test::FakeCloud::Scripted{.status = 500, .body = "{}"}, 500,
       "dictation polish: request failed: status 500"},
      {"reply without text", test::FakeCloud::Scripted{.body = R"({"txt":"x"})"}, std::nullopt,
       "dictation polish: request failed: bad reply from /v1/notes/polish"},
      {"not JSON", test::FakeCloud::Scripted{.body = "<html>"}, std::nullopt,
       "dictation polish: request failed: bad reply from /v1/notes/polish"},
      {"connection dropped", test::FakeCloud::Scripted{.drop = true}, std::nullopt,
       "dictation polish: request failed: "},
  };
  sign_in();
  for (const auto& c : cases) {
    // Errors and log capture start afresh for each case; otherwise the count of one below would
    // add up over the rows.
    app_errors().clear();
    util::LogCapture log;
    fake.script("/v1/notes/polish", *c.reply);
    auto r = polish(*app, "text", 10, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), PolishFailure::failed) << c.name;
    EXPECT_TRUE(log.contains(c.warning)) << c.name;
    ASSERT_EQ(app_errors().size(), 1u) << c.name;
    EXPECT_EQ(app_errors()[0].kind, metrics::ErrorKind::polish) << c.name;
    EXPECT_EQ(app_errors()[0].status, c.status) << c.name;
  }
}

TEST_F(Polish, SignedOutAndCloudOffSendNothing) {
  util::LogCapture log;
  auto signed_out = polish(*app, "text", 10, false);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), PolishFailure::failed);
  sign_in();
  // Signing in comes first, so that this refusal can only come from the cloud switch and not from
  // the missing account.
  api.swap_cloud(false);
  auto off = polish(*app, "text", 10, false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), PolishFailure::cloud_disabled);
  // Both refusals come before any request and, unlike the cases in Failures, leave neither a
  // metric nor a log line.
  EXPECT_TRUE(fake.requests_to("/v1/notes/polish").empty());
  EXPECT_TRUE(app_errors().empty());
  EXPECT_FALSE(log.contains("dictation polish"));
}

TEST_F(Polish, WarmUp) {
  util::LogCapture log;
  ai::notes_cleanup::warm_polish(*app);
  EXPECT_TRUE(log.contains("dictation polish: warm failed, not signed in"));
  sign_in();
  ai::notes_cleanup::warm_polish(*app);
  EXPECT_TRUE(log.contains("dictation polish: warmed, "));
  fake.script("/v1/notes/polish", {.status = 503});
  ai::notes_cleanup::warm_polish(*app);
  EXPECT_TRUE(log.contains("status 503, timeout false"));
  auto sent = bodies();
  // Three calls but two bodies: the signed-out one stopped before sending.
  ASSERT_EQ(sent.size(), 2u);
  // A warm-up carries only its flag, with no text, duration or dictionary.
  EXPECT_EQ(sent[0], Json({{"warm", true}}));
  // Even the 503 stays a log line; a failed warm-up is not counted as an app error.
  EXPECT_TRUE(app_errors().empty());
}

// SystemOs on a desktop without a display: only its polish operations are used here.
class OsPolish : public Polish {
 protected:
  // The desktop and the Os get the same fake clock, so a test decides when a limit passes.
  OsPolish() {
    desktop = std::make_shared<Desktop>(std::make_shared<FakeClipboard>(),
                                        [] { return std::unique_ptr<KeySimulator>(); }, wait_clock);
    os = std::make_unique<SystemOs>(app.get(), desktop, make_channel().first, dir.path(), nullptr,
                                    1000ms);
    os->use_clock(wait_clock);
  }
  // Declared before the desktop and the Os, so it is destroyed after both.
  util::FakeClock wait_clock;
  std::shared_ptr<Desktop> desktop;
  std::unique_ptr<SystemOs> os;
};

TEST_F(OsPolish, WaitsForTheReplyWithinItsLimit) {
  sign_in();
  // Nothing advances the fake clock in this test, so the limits of 2s and 10s can't run out on a
  // slow machine.
  auto r = os->polish("  some text ", 500, 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "some text");
  auto started = os->start_polish("batch one", 100);
  auto batch = started.wait();
  // Two levels to check: first that wait() gave a result at all, then that the polish in it
  // succeeded.
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ(**batch, "batch one");
  auto selection = os->polish_selection("sel", 0, 10s);
  ASSERT_TRUE(selection);
  EXPECT_EQ(bodies().back()["mode"], "selection");
}

TEST_F(OsPolish, TheLimitOnTheClockDropsTheRequest) {
  sign_in();
  // Holds the reply back so that the request is still open when the clock jumps.
  fake.script("/v1/notes/polish", {.body = R"({"text":"late"})", .delay = 1500ms});
  std::optional<PolishResult> r;
  // polish() blocks until the limit, so it needs its own thread; `r` is read only after the join.
  std::thread waiter([&] { r = os->polish("text", 10, 2s); });
  // Advancing before the waiter sleeps on the clock could leave it waiting for a limit that never
  // comes.
  ASSERT_TRUE(wait_clock.wait_for_sleepers(1));
  // The request is on the wire (so the app is no longer read) before the limit passes.
  ASSERT_TRUE(test::eventually([&] { return !fake.requests_to("/v1/notes/polish").empty(); }));
  wait_clock.advance(2s);
  waiter.join();
  ASSERT_TRUE(r && !*r);
  // Running out of time is told apart from `failed`, which the other errors give.
  EXPECT_EQ(r->error(), PolishFailure::timed_out);
}

}  // namespace
}  // namespace quill::dictation
