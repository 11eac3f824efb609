/*
 * Drives the metric sink with a headless application, an offline sign-in state and a fake clock,
 * then compares the events that reached the interface with the reports that were started. The
 * fixture's report callback merely appends to a vector, so the number of reports can be checked
 * right after a call. The last two tests cover the recorder slot and the recorder that follows the
 * current engine.
 */
#include "metrics/sink.h"

#include <gtest/gtest.h>

#include "cloud/auth.h"
#include "metrics/test_app.h"
#include "support/temp_dir.h"
#include "util/crypto.h"

namespace quill::metrics {
namespace {

using namespace std::chrono_literals;
using engine::select::HardwareClass;

// Three parts joined by dots, in the shape of a JWT: an encoded header, encoded claims and a fixed
// third part. It stands in for the token a real sign-in would bring.
std::string id_token() {
  const std::string claims = R"({"sub":"u1","email":"ada@example.com","name":"Ada"})";
  return util::base64url_encode(std::string_view(R"({"alg":"none"})")) + "." +
         util::base64url_encode(std::string_view(claims)) + ".c2ln";
}

class SinkTest : public ::testing::Test {
 protected:
  SinkTest() {
    // Must come before the first metric, since the application keeps just the events sent after
    // capture().
    events.capture("ab_metric");
    auth = testing::offline_auth(dir, &clock);
    sink = std::make_shared<MetricSink>(
        events.app(), auth, HardwareClass::Gpu,
        [this](const ErrorReport& r) { reports.push_back(r); }, clock);
  }

  void app_error(ErrorKind kind, std::optional<std::uint16_t> status = std::nullopt) {
    (*sink)(Engine::Parakeet, AppError{kind, status, std::nullopt});
  }

  testing::EventApp events;
  test::TempDir dir;
  util::FakeClock clock;
  std::shared_ptr<cloud::AuthState> auth;
  std::vector<ErrorReport> reports;
  // Declared last and so destroyed first, while the application, clock and report list it refers
  // to still exist.
  std::shared_ptr<MetricSink> sink;
};

TEST_F(SinkTest, EmitsTheConvertedMetricAndReportsOnlyAppErrors) {
  (*sink)(Engine::WhisperTurbo,
          DictationDone{2.5, 7, DictationMode::hold, DictationResult::pasted});
  const auto sent = events.events("ab_metric");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the whole text also pins the order of the keys and the spelling of the engine and
  // hardware class.
  EXPECT_EQ(util::to_compact(sent[0]),
            R"({"name":"dictation_done","props":{"duration_s":2.5,"words":7,"mode":"hold",)"
            R"("result":"pasted","engine":"whisper-turbo","hardware_class":"gpu"}})");
  EXPECT_TRUE(reports.empty());

  (*sink)(Engine::Parakeet, AppError{ErrorKind::notes_finalize, 502, 3});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (ErrorReport{ErrorKind::notes_finalize, 502, 3}));
  EXPECT_EQ(events.events("ab_metric").size(), 2u);
}

TEST_F(SinkTest, OneReportPerKindEveryTenMinutesByTheClock) {
  app_error(ErrorKind::polish);
  clock.advance(10s);
  app_error(ErrorKind::polish);  // emitted, not reported
  app_error(ErrorKind::answer);  // another kind: reported
  clock.advance(589s + 900ms);   // 599.9 s after the first
  app_error(ErrorKind::polish);
  clock.advance(100ms);  // 600 s after the first
  app_error(ErrorKind::polish);
  // Counted from the second polish report at 600 s, not from the first: at 1199 s only 599 s have
  // passed, so this one is held back.
  clock.advance(599s);
  app_error(ErrorKind::polish);
  EXPECT_EQ(events.events("ab_metric").size(), 6u);
  // The reports started at 0 s (polish), 10 s (answer) and 600 s (polish). The try at 599.9 s is
  // cut to 599 whole seconds, which is still below the interval.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].kind, ErrorKind::polish);
  EXPECT_EQ(reports[1].kind, ErrorKind::answer);
  EXPECT_EQ(reports[2].kind, ErrorKind::polish);
}

TEST_F(SinkTest, NoReportWhileKnownSignedOutAndAtOnceAfterSignIn) {
  // Before the saved sign-in is read the user isn't known to be signed out.
  app_error(ErrorKind::history_save);
  EXPECT_EQ(reports.size(), 1u);

  auth->load();  // nothing saved: signed out
  ASSERT_TRUE(auth->known_signed_out());
  app_error(ErrorKind::notes_start);
  // The event goes out whatever the sign-in state; only the report is skipped.
  EXPECT_EQ(events.events("ab_metric").size(), 2u);
  EXPECT_EQ(reports.size(), 1u);

  cloud::AuthTokens tokens;
  tokens.id_token = id_token();
  tokens.access_token = "a";
  tokens.refresh_token = "r";
  // Taken from the sign-in state's own time, because it runs on the fake clock and not on the
  // system's.
  tokens.expires_at = auth->now_unix() + 3600;
  ASSERT_TRUE(auth->adopt(tokens).has_value());
  // The skipped report left no entry, so the same kind goes at once.
  app_error(ErrorKind::notes_start);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].kind, ErrorKind::notes_start);
}

TEST(Recorder, DropsUntilSetAndKeepsTheFirst) {
  RecorderSlot slot;
  std::vector<std::string> first, second;
  slot.record(Crash{});  // nothing set: dropped
  EXPECT_TRUE(slot.set([&](const Metric& m) { first.emplace_back(m.name()); }));
  EXPECT_FALSE(slot.set([&](const Metric& m) { second.emplace_back(m.name()); }));
  slot.record(Regenerate{});
  EXPECT_EQ(first, std::vector<std::string>{"regenerate"});
  EXPECT_TRUE(second.empty());
}

TEST(Recorder, TheSetupRecorderUsesTheEngineInUseNow) {
  auto [engine_tx, engine_rx] = util::make_watch(Engine::Parakeet);
  std::vector<std::pair<Engine, std::string>> seen;
  std::mutex mutex;
  Sink sink = [&](Engine e, const Metric& m) {
    std::lock_guard lock(mutex);
    seen.emplace_back(e, std::string(m.name()));
  };
  // The process's slot accepts one recorder for the whole program, so the test swaps the target
  // behind it instead of filling the slot itself.
  testing::RecordTo to(engine_recorder(engine_rx, sink));
  record(PasteLast{});
  // The recorder borrows the engine at each call, not when it is built, so the next metric carries
  // the new engine.
  engine_tx.send(Engine::WhisperSmall);
  record(DictationCancel{});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair{Engine::Parakeet, std::string("paste_last")}));
  EXPECT_EQ(seen[1], (std::pair{Engine::WhisperSmall, std::string("dictation_cancel")}));
}

}  // namespace
}  // namespace quill::metrics
