/*
 * Runs the share commands against a fake cloud server and an in-memory note store, checking both
 * the returned JSON and what is left in the store. The fixture signs a user in and creates one
 * note; each test then publishes, scripts replies or removes pages to reach the case it needs.
 * Request counts show when a command must not have touched the network. The last test covers the
 * pure helpers and needs no fixture.
 */
#include "cloud/shares.h"

#include <gtest/gtest.h>

#include "cloud/store_shares.h"
#include "cloud/test_fixture.h"

namespace quill::cloud {
namespace {

using testing::CloudTest;

// Holds a signed-in user, one note without a page, and the token source and share records that the
// commands take.
class SharesTest : public CloudTest {
 protected:
  SharesTest()
      : handle(store::make_shared_store(*store::NotesStore::open(":memory:"))), records(handle) {
    note = *handle->with([](store::NotesStore& s) { return s.create_note("Standup", 1); });
    const auto t = signed_in("ada@example.com");
    // The fake server now insists on this user's token, so a command that sent none or a wrong one
    // would fail.
    routes.require_token(t.id_token);
    // Asks the auth state on every call instead of capturing a token, so a sign-out in the middle
    // of a test takes effect.
    token = [this] { return auth->token(); };
  }
  Draft draft(std::string title = "Standup") {
    return Draft{std::move(title), "Dec 16", "We met.", "Ada"};
  }
  std::optional<Share> stored() { return *records.share(note); }
  // Counts by prefix, so it covers the list and create address as well as the paths of single
  // pages.
  std::size_t requests_to_shares() {
    std::size_t n = 0;
    for (const auto& r : cloud.requests())
      if (r.path.starts_with("/v1/shares")) ++n;
    return n;
  }

  // Must stay declared before `records`, which is built from it: members are initialised in
  // declaration order.
  store::StoreHandle<store::NotesStore> handle;
  StoreShareRecords records;
  std::int64_t note = 0;
  TokenSource token;
};

TEST_F(SharesTest, PublishCreatesThenReplaces) {
  auto first = shares::publish(api, token, records, note, draft());
  ASSERT_TRUE(first) << first.error();
  const auto share = stored();
  ASSERT_TRUE(share);
  EXPECT_EQ(*first, (util::Json{{"url", share->url}, {"views", nullptr}}));
  const auto post = cloud.requests_to("/v1/shares").back();
  EXPECT_EQ(post.method, "POST");
  // Compared as raw text, which pins the order of the fields and not just their values.
  EXPECT_EQ(post.body, R"({"title":"Standup","date":"Dec 16","notes":"We met.","name":"Ada"})");
  EXPECT_EQ(post.header("x-larkwell-client"), "desktop/1.5.5");

  auto again = shares::publish(api, token, records, note, draft("Standup, again"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["url"], share->url);
  // The second publish must go through PUT and leave id and url as they were, so links already
  // sent out stay valid.
  EXPECT_EQ(stored(), share);
  EXPECT_EQ(cloud.requests_to("/v1/shares/" + share->id).back().method, "PUT");
  EXPECT_EQ(routes.page(share->id)->draft["title"], "Standup, again");
}

TEST_F(SharesTest, PublishAfterThePageWentAwayCreatesANewOne) {
  ASSERT_TRUE(shares::publish(api, token, records, note, draft()));
  const auto old = *stored();
  // The row still names the old page, so the next publish sends a PUT, gets a 404, deletes the row
  // and falls through to a POST.
  routes.remove_page(old.id);
  auto r = shares::publish(api, token, records, note, draft());
  ASSERT_TRUE(r);
  const auto fresh = *stored();
  EXPECT_NE(fresh.id, old.id);
  EXPECT_EQ((*r)["url"], fresh.url);
}

// The first three replies have a success status but no usable content: no url, an id that would
// leave its path segment, and a body that isn't JSON. The last three are error answers with an
// empty object, with a code of their own, and with no body.
TEST_F(SharesTest, PublishRefusals) {
  struct Case {
    int status;
    std::string body;
    util::Json error;
  } cases[] = {
      {201, R"({"id":"x"})", {{"code", "server"}}},
      {201, R"({"id":"../../v1/account/delete","url":"https://x"})", {{"code", "server"}}},
      {201, "not json", {{"code", "server"}}},
      {401, "{}", {{"code", "signedOut"}}},
      {500,
       R"({"code":"quota","error":"Too many pages"})",
       {{"code", "quota"}, {"error", "Too many pages"}}},
      {502, "", {{"code", "server"}}},
  };
  for (const auto& c : cases) {
    test::FakeCloud::Scripted reply;
    reply.status = c.status;
    reply.body = c.body;
    cloud.script("/v1/shares", reply);
    auto r = shares::publish(api, token, records, note, draft());
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
    // Nothing may be stored after a refusal. This also keeps the cases independent: with a row
    // present, the next one would send a PUT to the page's own path and miss the scripted reply.
    EXPECT_EQ(stored(), std::nullopt);
  }
}

// Goes through the three failures that carry no server status, each with its own code.
TEST_F(SharesTest, SignedOutOfflineAndCloudOff) {
  (void)auth->sign_out();
  EXPECT_EQ(shares::publish(api, token, records, note, draft()).error(),
            (util::Json{{"code", "signedOut"}}));
  signed_in("ada@example.com");
  // Lifts the token check set by the fixture, which was tied to the first sign-in.
  routes.require_token(std::nullopt);
  api.swap_cloud(false);
  EXPECT_EQ(shares::publish(api, token, records, note, draft()).error(),
            (util::Json{{"code", "cloudOff"}}));
  // Covers both attempts above: signed out and cloud off are each detected before a request is
  // sent.
  EXPECT_EQ(requests_to_shares(), 0u);
  api.swap_cloud(true);
  test::FakeCloud::Scripted dropped;
  // A dropped connection gives no answer at all, so call() reports status 0 and the code becomes
  // "network".
  dropped.drop = true;
  cloud.script("/v1/shares", dropped);
  EXPECT_EQ(shares::publish(api, token, records, note, draft()).error(),
            (util::Json{{"code", "network"}}));
}

TEST_F(SharesTest, StatusReadsViews) {
  // The note has no page yet, so the result is null and no request goes out.
  EXPECT_EQ(shares::status(api, token, records, note, {}).value(), util::Json());
  EXPECT_EQ(requests_to_shares(), 0u);
  ASSERT_TRUE(shares::publish(api, token, records, note, draft()));
  const auto share = *stored();
  struct Case {
    util::Json views;
    util::Json expected;
  } cases[] = {
      {12, 12},
      {util::Json(), util::Json()},
      {-1, util::Json()},
      {1.5, util::Json()},
      {"12", util::Json()},
  };
  for (const auto& c : cases) {
    routes.remove_page(share.id);
    test::FakeCloud::Scripted list;
    util::Json element{{"id", share.id}};
    // A null case leaves the field out altogether, which tests a missing count and not an explicit
    // null.
    if (!c.views.is_null()) element["views"] = c.views;
    // Another page with 99 views comes first in the list, so taking the first entry instead of the
    // matching id would fail every case.
    list.body =
        util::to_compact(util::Json{{"shares", {{{"id", "other"}, {"views", 99}}, element}}});
    cloud.script("/v1/shares", list);
    bool drained = false;
    auto r = shares::status(api, token, records, note, [&] { drained = true; });
    EXPECT_TRUE(drained);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (util::Json{{"url", share.url}, {"views", c.expected}})) << c.views;
  }
}

// Contrasts two reasons for not finding the page: no answer keeps the row, while a readable list
// without the page deletes it.
TEST_F(SharesTest, StatusOfflineKeepsTheLinkAndAMissingPageIsForgotten) {
  ASSERT_TRUE(shares::publish(api, token, records, note, draft()));
  const auto share = *stored();
  test::FakeCloud::Scripted dropped;
  dropped.drop = true;
  cloud.script("/v1/shares", dropped);
  EXPECT_EQ(shares::status(api, token, records, note, {}).value(),
            (util::Json{{"url", share.url}, {"views", nullptr}}));
  EXPECT_EQ(stored(), share);
  routes.remove_page(share.id);
  // The scripted drop was used up by the first call, so this one gets the fake's real list, in
  // which the page is now missing.
  EXPECT_EQ(shares::status(api, token, records, note, {}).value(), util::Json());
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SharesTest, RevokeWithdrawsThePage) {
  EXPECT_EQ(shares::revoke(api, token, records, note).value(), util::Json());
  EXPECT_EQ(requests_to_shares(), 0u);
  ASSERT_TRUE(shares::publish(api, token, records, note, draft()));
  const auto share = *stored();
  // The server now expects a different token, so the DELETE is refused and must surface as
  // "signedOut".
  routes.require_token("someone-else");
  EXPECT_EQ(shares::revoke(api, token, records, note).error(), (util::Json{{"code", "signedOut"}}));
  EXPECT_EQ(stored(), share);  // kept, so the user can try again
  routes.require_token(std::nullopt);
  EXPECT_EQ(shares::revoke(api, token, records, note).value(), util::Json());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(routes.page(share.id));
}

TEST_F(SharesTest, PagesOfDeletedMeetingsAreWithdrawnInOrderUntilAFailure) {
  routes.require_token(std::nullopt);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const auto n = *handle->with([](store::NotesStore& s) { return s.create_note("m", 2); });
    ASSERT_TRUE(shares::publish(api, token, records, n, draft()));
    ids.push_back((*records.share(n))->id);
    // Deleting a note that has a page puts the page's id in the queue of pages to withdraw.
    ASSERT_TRUE(handle->with([&](store::NotesStore& s) { return s.delete_note(n, true); }));
  }
  // The expected order is taken from the queue itself, so the test doesn't depend on how the store
  // sorts it.
  auto queued = *records.pending_revokes();
  ASSERT_EQ(queued.size(), 3u);
  // The second DELETE fails: the first id leaves the queue, the second and third stay.
  test::FakeCloud::Scripted failing;
  failing.status = 500;
  cloud.script("/v1/shares/" + queued[1], failing);
  shares::revoke_queued(api, token, records);
  auto left = *records.pending_revokes();
  EXPECT_EQ(left, (std::vector<std::string>{queued[1], queued[2]}));
  EXPECT_FALSE(routes.page(queued[0]));
  // The scripted 500 was spent in the first run, so the two ids left over are now withdrawn.
  shares::revoke_queued(api, token, records);
  EXPECT_TRUE(records.pending_revokes()->empty());
  EXPECT_EQ(routes.page_count(), 0u);
}

TEST_F(SharesTest, QueuedIdsThatCannotBeAddressedAreDroppedNotSent) {
  routes.require_token(std::nullopt);
  // Written straight into the store, because publish refuses such an id and would never record it.
  ASSERT_TRUE(handle->with([&](store::NotesStore& s) {
    return s.set_share(note, store::Share{"../account/delete", "https://x"});
  }));
  ASSERT_TRUE(handle->with([&](store::NotesStore& s) { return s.delete_note(note, true); }));
  ASSERT_EQ(records.pending_revokes()->size(), 1u);
  shares::revoke_queued(api, token, records);
  // The entry must go although no request was made; otherwise it would hold up every later id.
  EXPECT_TRUE(records.pending_revokes()->empty());
  EXPECT_EQ(requests_to_shares(), 0u);
}

TEST(Shares, BodyDraftAndIds) {
  EXPECT_EQ(util::to_compact(shares::body(Draft{"t", "d", "n", "a"})),
            R"({"title":"t","date":"d","notes":"n","name":"a"})");
  // `notes` is left out here and reported by name. Below it is present but empty, which is
  // accepted: required means present, not filled in.
  EXPECT_EQ(Draft::from_json(util::Json{{"title", "t"}, {"date", "d"}, {"name", "a"}}).error(),
            "missing field `notes`");
  EXPECT_TRUE(
      Draft::from_json(util::Json{{"title", "t"}, {"date", "d"}, {"notes", ""}, {"name", "a"}}));
  EXPECT_EQ(shares::db("disk I/O error"),
            (util::Json{{"code", "server"}, {"error", "disk I/O error"}}));
  // Covers the empty id, dot segments, a raw and an escaped slash, a query mark and a letter
  // outside ASCII, whose UTF-8 bytes fall in none of the allowed ranges.
  for (const char* bad : {"", ".", "..", "a/b", "a%2Fb", "a?b", "é"})
    EXPECT_FALSE(shares::plain_id(bad)) << bad;
  for (const char* good : {"pg1", "AbC-_9"}) EXPECT_TRUE(shares::plain_id(good)) << good;
  EXPECT_EQ(shares::refusal(0, util::Json()), (util::Json{{"code", "network"}}));
  EXPECT_EQ(shares::refusal(403, util::Json()), (util::Json{{"code", "signedOut"}}));
  // A numeric code doesn't count as the server's own, so the status decides, and 404 falls under
  // "server".
  EXPECT_EQ(shares::refusal(404, util::Json{{"code", 5}}), (util::Json{{"code", "server"}}));
}

}  // namespace
}  // namespace quill::cloud
