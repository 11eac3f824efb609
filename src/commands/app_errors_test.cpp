/*
 * Follows an error report from its body to the request that a fake cloud receives. The fixture
 * puts the sign-in state and the API client into the app's registry, where report_app_error looks
 * them up; the tests then sign in, report and read back what arrived. Most call the function
 * directly, so the request has come in or been dropped when it returns. The last one goes through
 * the metric sink and a real runtime, and so has to wait.
 */
#include "commands/app_errors.h"

#include <thread>

#include <gtest/gtest.h>

#include "cloud/test_fixture.h"
#include "metrics/test_app.h"
#include "support/fake_cloud_errors.h"
#include "util/log.h"

namespace quill::commands {
namespace {

using metrics::ErrorKind;
using metrics::ErrorReport;

// Borrowed into the app's registry; the fixture owns it.
template <class T>
std::shared_ptr<T> borrowed(T& object) {
  // The deleter does nothing, so letting go of the last pointer does not destroy the object; the
  // object must outlive each copy of the pointer.
  return std::shared_ptr<T>(&object, [](T*) {});
}

class AppErrorTest : public cloud::testing::CloudTest {
 protected:
  AppErrorTest() {
    events.app().manage(borrowed(*auth));
    // The registry gets a copy of the client. The tests turn Cloud off on the fixture's own client
    // and expect reports to stop, so the two have to share that switch.
    events.app().manage(std::make_shared<cloud::Api>(api));
  }

  std::vector<test::FakeCloud::Request> reports() const {
    return cloud.requests_to("/v1/app/errors");
  }

  test::FakeAppErrors errors{cloud};
  // A member of the derived class, so it is destroyed before the base's sign-in state that its
  // registry only borrows.
  metrics::testing::EventApp events;
};

TEST_F(AppErrorTest, AReportCarriesItsBodyContextAndToken) {
  const auto tokens = signed_in("ada@example.com");
  report_app_error(events.app(), ErrorReport{ErrorKind::notes_finalize, 503, 2});
  report_app_error(events.app(), ErrorReport{ErrorKind::voice_setup, std::nullopt, std::nullopt});
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + tokens.id_token);
  EXPECT_EQ(sent[0].header("x-larkwell-client"), "desktop/1.5.5");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The body is compared as text and not as parsed JSON, which also pins the order of the keys,
  // with the context last.
  const std::string head = R"({"errorType":"app_error","message":"notes_finalize",)"
                           R"("platform":"linux","appVersion":"1.5.5","osVersion":)";
  EXPECT_EQ(sent[0].body, head + util::to_compact(util::Json(os_version())) +
                              R"(,"context":{"status":503,"attempt":2}})");
  const auto second = util::parse_or(sent[1].body, util::Json());
  EXPECT_EQ(second["message"], "voice_setup");
  EXPECT_EQ(util::to_compact(second["context"]), R"({"status":null,"attempt":null})");
  EXPECT_FALSE(os_version().empty());
}

TEST_F(AppErrorTest, NothingIsSentWhileCloudIsOffOrWithoutAToken) {
  // Signed out: no token, no request.
  auth->load();
  report_app_error(events.app(), ErrorReport{ErrorKind::answer, 500, 1});
  EXPECT_TRUE(reports().empty());

  // Cloud off: nothing at all goes out, not even a token refresh.
  signed_in("ada@example.com");
  api.swap_cloud(false);
  // Forgets the requests made so far, so the check below counts only what the report itself
  // causes.
  cloud.clear_requests();
  report_app_error(events.app(), ErrorReport{ErrorKind::answer, 500, 1});
  EXPECT_TRUE(cloud.requests().empty());

  // The same report goes out once Cloud is on again, which shows that the switch was what held it
  // back.
  api.swap_cloud(true);
  report_app_error(events.app(), ErrorReport{ErrorKind::answer, 500, 1});
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(AppErrorTest, AFailedReportIsDroppedQuietly) {
  signed_in("ada@example.com");
  test::FakeCloud::Scripted refusal;
  refusal.status = 500;
  refusal.body = "{}";
  cloud.script("/v1/app/errors", refusal);
  // Captures from debug level up, so that even a low-level line about the failure would be caught.
  util::LogCapture log(spdlog::level::debug);
  report_app_error(events.app(), ErrorReport{ErrorKind::answer, 500, 1});
  EXPECT_EQ(reports().size(), 1u);
  // One try only, and nothing said about it.
  EXPECT_FALSE(log.contains("app/errors"));
  EXPECT_FALSE(log.contains("answer"));
}

TEST_F(AppErrorTest, TheSinkStartsAReportThatReachesTheCloud) {
  signed_in("ada@example.com");
  util::Runtime runtime(1, 2);
  metrics::MetricSink sink(events.app(), borrowed(*auth), engine::select::HardwareClass::CpuOnly,
                           app_error_reporter(events.app(), runtime), clock);
  sink(engine::Engine::Parakeet, metrics::AppError{ErrorKind::knowledge_index, 413, 1});
  // Same kind and status as the first, with only the attempt changed. The sink holds it back, and
  // the attempt of 1 in the body below shows which of the two was sent.
  sink(engine::Engine::Parakeet, metrics::AppError{ErrorKind::knowledge_index, 413, 2});
  // The report runs on the pool; wait for it to arrive, then for the pool to finish.
  for (int i = 0; i < 10'000 && reports().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Ends the pool before the requests are counted, so a second report still under way would be
  // counted as well.
  runtime.shutdown();
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);  // the second was within the ten minutes
  const auto body = util::parse_or(sent[0].body, util::Json());
  EXPECT_EQ(body["message"], "knowledge_index");
  EXPECT_EQ(util::to_compact(body["context"]), R"({"status":413,"attempt":1})");
}

}  // namespace
}  // namespace quill::commands
