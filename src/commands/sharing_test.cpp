// share_status and share_publish through the dispatcher against the fake cloud's share pages:
// the page created once and then replaced, a page the service forgot, the withdrawals sent on
// the way, and what a failure answers.
#include "commands/sharing.h"

#include <gtest/gtest.h>

#include "cloud/store_shares.h"
#include "cloud/test_fixture.h"
#include "commands/test_app.h"
#include "support/eventually.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

class Sharing : public cloud::testing::CloudTest {
 protected:
  void SetUp() override {
    env.register_notes();
    note = *env.notes()->with([](store::NotesStore& s) { return s.create_note("Standup", 1); });
    env.app().manage(std::make_shared<cloud::Api>(api));
    // The fixture's sign-in state, shared without taking it from the fixture.
    env.app().manage(std::shared_ptr<cloud::AuthState>(auth.get(), [](cloud::AuthState*) {}));
    token = signed_in("ada@example.com").id_token;
    routes.require_token(token);
  }

  static Json draft(const std::string& notes) {
    return {{"title", "Standup"}, {"date", "2026-12-16"}, {"notes", notes}, {"name", "Ada"}};
  }
  std::expected<Json, std::string> publish(const Json& d) {
    return env.call("share_publish", {{"noteId", note}, {"draft", d}});
  }
  std::expected<Json, std::string> status() { return env.call("share_status", {{"noteId", note}}); }
  std::optional<cloud::Share> stored() {
    cloud::StoreShareRecords records(env.notes());
    return *records.share(note);
  }
  std::size_t listings() { return cloud.requests_to("/v1/shares").size(); }

  CommandApp env;
  std::int64_t note = 0;
  std::string token;
};

TEST_F(Sharing, PublishCreatesOnePageAndThenReplacesItsContent) {
  auto first = publish(draft("We met."));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(routes.page_count(), 1u);
  const auto share = stored();
  ASSERT_TRUE(share);
  EXPECT_EQ(*first, (Json{{"url", share->url}, {"views", nullptr}}));
  EXPECT_EQ(routes.page(share->id)->draft, draft("We met."));

  auto second = publish(draft("We met again."));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(routes.page_count(), 1u);
  EXPECT_EQ(stored(), share);
  EXPECT_EQ(routes.page(share->id)->draft, draft("We met again."));

  // The page as the service lists it, with its views.
  EXPECT_EQ(status().value(), (Json{{"url", share->url}, {"views", 0}}));
}

TEST_F(Sharing, APageTheServiceForgotIsForgottenHereAndPublishedAnew) {
  ASSERT_TRUE(publish(draft("We met.")));
  const auto old = *stored();
  routes.remove_page(old.id);
  EXPECT_EQ(status().value(), Json());
  EXPECT_FALSE(stored());

  auto again = publish(draft("We met."));
  ASSERT_TRUE(again) << again.error();
  const auto fresh = *stored();
  EXPECT_NE(fresh.id, old.id);
  EXPECT_EQ(routes.page_count(), 1u);
  EXPECT_EQ(*again, (Json{{"url", fresh.url}, {"views", nullptr}}));

  // Replacing a page that went away in the meantime publishes it anew too.
  routes.remove_page(fresh.id);
  ASSERT_TRUE(publish(draft("Third time.")));
  EXPECT_NE(stored()->id, fresh.id);
  EXPECT_EQ(routes.page_count(), 1u);
}

TEST_F(Sharing, AMeetingNeverSharedAsksNothingButQueuedWithdrawalsGo) {
  const auto orphan = routes.add_page(Json{{"title", "Deleted meeting"}});
  env.notes()->with([&](store::NotesStore& s) {
    ASSERT_TRUE(s.connection().execute_batch("INSERT INTO share_revokes (share_id) VALUES ('" +
                                             orphan + "');"));
  });
  cloud.clear_requests();
  EXPECT_EQ(status().value(), Json());
  EXPECT_TRUE(test::eventually([&] { return !routes.page(orphan); }));
  EXPECT_EQ(listings(), 0u);
  EXPECT_TRUE(test::eventually([&] {
    return env.notes()->with([](store::NotesStore& s) { return *s.pending_revokes(); }).empty();
  }));
}

TEST_F(Sharing, FailuresAnswerTheRefusalObject) {
  // The wrong sign-in: the service refuses with 401.
  routes.require_token("someone-else");
  EXPECT_EQ(publish(draft("We met.")).error(), R"({"code":"signedOut"})");
  routes.require_token(token);

  // The service's own code is passed on as it came.
  cloud.script("/v1/shares", {.status = 429, .body = R"({"code":"tooMany","error":"slow down"})"});
  EXPECT_EQ(publish(draft("We met.")).error(), R"({"code":"tooMany","error":"slow down"})");
  cloud.script("/v1/shares", {.status = 500, .body = "upstream broke"});
  EXPECT_EQ(publish(draft("We met.")).error(), R"({"code":"server"})");
  cloud.script("/v1/shares", {.drop = true});
  EXPECT_EQ(publish(draft("We met.")).error(), R"({"code":"network"})");
  EXPECT_EQ(routes.page_count(), 0u);
  EXPECT_FALSE(stored());

  // Once published, a listing that fails keeps the page and says nothing of its views.
  ASSERT_TRUE(publish(draft("We met.")));
  cloud.script("/v1/shares", {.status = 503});
  EXPECT_EQ(status().value(), (Json{{"url", stored()->url}, {"views", nullptr}}));
  EXPECT_TRUE(stored());
}

TEST_F(Sharing, ArgumentsAndStateAreBoundBeforeAnythingIsSent) {
  cloud.clear_requests();
  auto no_name = draft("We met.");
  no_name.erase("name");
  EXPECT_EQ(publish(no_name).error(),
            "invalid args `draft` for command `share_publish`: missing field `name`");
  auto number = draft("We met.");
  number["date"] = 20261216;
  EXPECT_EQ(publish(number).error(),
            "invalid args `draft` for command `share_publish`: invalid type: integer `20261216`, "
            "expected a string");
  EXPECT_EQ(env.call("share_publish", {{"noteId", note}}).error(),
            "command share_publish missing required key draft");
  EXPECT_EQ(env.call("share_status", {{"noteId", "1"}}).error(),
            "invalid args `noteId` for command `share_status`: invalid type: string \"1\", "
            "expected i64");
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(routes.page_count(), 0u);

  // The shared objects come first, the sign-in state before the others.
  CommandApp bare;
  EXPECT_EQ(bare.call("share_status").error(),
            "state `auth` of command `share_status` is not registered");
  EXPECT_EQ(bare.call("share_publish").error(),
            "state `auth` of command `share_publish` is not registered");
}

}  // namespace
}  // namespace quill::commands
