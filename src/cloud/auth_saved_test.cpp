/*
 * Checks how a sign-in is recovered at start. The direct cases lay out a token file, a store item
 * or a store failure, call auth::saved_sign_in, and compare the returned tokens and user with what
 * is left on disk, in the store and in the log. Two cases go through AuthState instead, for the
 * single store read and for working without a store. The last test drives a real Secret Service
 * and needs a special session to run.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "cloud/auth.h"
#include "cloud/test_fixture.h"
#include "util/log.h"

namespace quill::cloud {
namespace {

using testing::CloudTest;

class SavedSignInTest : public CloudTest {
 protected:
  // The name is spelled out instead of using TOKEN_FILE, so changing that constant makes the
  // import tests fail.
  std::filesystem::path token_file() { return dir.path() / "auth_tokens.json"; }
  // Builds the object form with the types parse_token_file insists on: three strings and an
  // integer expiry. The access token is fixed because no test looks at it.
  std::string file_json(const std::string& id_token, const std::string& refresh,
                        std::int64_t expires_at = 1'700'000'500) {
    return util::to_compact(util::Json{{"id_token", id_token},
                                       {"access_token", "acc"},
                                       {"refresh_token", refresh},
                                       {"expires_at", expires_at}});
  }
  // The user differs from those in the ID tokens, so a result shows which source it came from.
  std::string item(const std::string& refresh) {
    return util::to_compact(util::Json{{"refreshToken", refresh},
                                       {"userId", "u9"},
                                       {"email", "old@example.com"},
                                       {"name", "Old"}});
  }
};

TEST_F(SavedSignInTest, TokenFileWinsIsImportedAndDeleted) {
  const auto id = test::FakeIdentity::make_id_token("u1", "ada@example.com", "Ada");
  test::write_text(token_file(), file_json(id, "file-refresh"));
  // Both sources hold a sign-in with different refresh tokens, so the one returned tells which was
  // preferred.
  secrets->put(item("item-refresh"));
  util::LogCapture log;
  auto saved = auth::saved_sign_in(dir.path(), *secrets);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->first.refresh_token, "file-refresh");
  EXPECT_EQ(saved->first.id_token, id);
  // The file's expiry is carried over; a sign-in restored from the item would have 0 here.
  EXPECT_EQ(saved->first.expires_at, 1'700'000'500);
  EXPECT_EQ(saved->second, (AuthUser{"u1", "ada@example.com", "Ada"}));
  // Comparing the whole text pins the key names and their order, and shows that the older item was
  // overwritten.
  EXPECT_EQ(
      *secrets->item(),
      R"({"refreshToken":"file-refresh","userId":"u1","email":"ada@example.com","name":"Ada"})");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_TRUE(log.contains("auth: token file moved to the store"));
}

TEST_F(SavedSignInTest, ArrayFormOfTheTokenFileIsRead) {
  const auto id = test::FakeIdentity::make_id_token("u1", "a@x", "A");
  // The array is positional: ID token, access token, refresh token, expiry. Any other length or
  // type is rejected by parse_token_file.
  test::write_text(token_file(), util::to_compact(util::Json::array({id, "acc", "r1", 5})));
  auto saved = auth::saved_sign_in(dir.path(), *secrets);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->first.refresh_token, "r1");
  EXPECT_EQ(saved->first.expires_at, 5);
}

TEST_F(SavedSignInTest, PlaintextTokensAreNeverKept) {
  // The store refuses (no Secret Service): this run is signed in, the file still goes.
  const auto id = test::FakeIdentity::make_id_token("u1", "a@x", "A");
  test::write_text(token_file(), file_json(id, "file-refresh"));
  // With the store failing, store_sign_in returns before its own file removal, so the deletion
  // checked below comes from the failure branch of saved_sign_in.
  secrets->fail_with("no Secret Service");
  util::LogCapture log;
  auto saved = auth::saved_sign_in(dir.path(), *secrets);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->first.refresh_token, "file-refresh");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_TRUE(log.contains("no Secret Service"));
}

TEST_F(SavedSignInTest, UndecodableIdTokenSignsInWithAnEmptyUser) {
  // The ID token is decoded before the store is written, so this failure leaves no item behind.
  // The refresh token is still usable, hence a sign-in with a default user.
  test::write_text(token_file(), file_json("not-a-jwt", "file-refresh"));
  util::LogCapture log;
  auto saved = auth::saved_sign_in(dir.path(), *secrets);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->second, AuthUser{});
  EXPECT_TRUE(log.contains("Invalid token format"));
  EXPECT_FALSE(secrets->item());
  EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(SavedSignInTest, EmptyRefreshTokenInTheFileFallsBackToTheItem) {
  // An empty refresh token skips the import, so this ID token is never decoded and control goes on
  // to the store.
  test::write_text(token_file(), file_json("a.b.c", ""));
  secrets->put(item("item-refresh"));
  auto saved = auth::saved_sign_in(dir.path(), *secrets);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->first.refresh_token, "item-refresh");
  // The item holds neither an ID token nor an expiry. An expiry of 0 makes the first use refresh.
  EXPECT_EQ(saved->first.id_token, "");
  EXPECT_EQ(saved->first.expires_at, 0);
  EXPECT_EQ(saved->second, (AuthUser{"u9", "old@example.com", "Old"}));
}

TEST_F(SavedSignInTest, FileOfAnotherShapeIsLeftAlone) {
  // Only a file that parses as tokens is deleted; one with other fields may belong to something
  // else and stays.
  test::write_text(token_file(), R"({"something":"else"})");
  EXPECT_FALSE(auth::saved_sign_in(dir.path(), *secrets));
  EXPECT_TRUE(std::filesystem::exists(token_file()));
}

TEST_F(SavedSignInTest, ItemsThatAreNotASignIn) {
  // The rows are missing keys, a userId of the wrong type, text that isn't JSON, and a failing
  // read.
  struct Case {
    std::optional<std::string> item;
    std::optional<std::string> error;
    std::string log;
  } cases[] = {
      {R"({"refreshToken":"r"})", std::nullopt,
       "auth: the store's item isn't a sign-in, signed out"},
      {R"({"refreshToken":"r","userId":1,"email":"e","name":"n"})", std::nullopt,
       "auth: the store's item isn't a sign-in, signed out"},
      {"not json", std::nullopt, "auth: the store's item isn't a sign-in, signed out"},
      {std::nullopt, "not UTF-8", "auth: couldn't read the store, signed out: not UTF-8"},
  };
  for (const auto& c : cases) {
    secrets->fail_with(c.error);
    // The last row passes nullopt, which also clears the item left by the row before it.
    secrets->put(c.item);
    util::LogCapture log;
    EXPECT_FALSE(auth::saved_sign_in(dir.path(), *secrets));
    EXPECT_TRUE(log.contains(c.log)) << c.log;
    secrets->fail_with(std::nullopt);
    EXPECT_EQ(secrets->item(), c.item);  // left in the store
  }
}

TEST_F(SavedSignInTest, LoadReadsTheStoreOnceEvenWhenCalledConcurrently) {
  secrets->put(item("r"));
  std::vector<std::thread> threads;
  // Eight threads race on the first load and one more call follows; a single get() shows that late
  // callers share the result.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { auth->load(); });
  for (auto& t : threads) t.join();
  auth->load();
  EXPECT_EQ(secrets->gets(), 1);
  EXPECT_TRUE(auth->session());
}

TEST_F(SavedSignInTest, WithoutAStoreTheSignInLivesInMemory) {
  secrets->fail_with("no Secret Service");
  util::LogCapture log;
  identity.add_user("ada@example.com");
  AuthTokens t{test::FakeIdentity::make_id_token("u", "ada@example.com", "A"), "a",
               identity.issue_refresh_token("ada@example.com"), auth->now_unix() + 3600};
  // A failed save is only logged, so adopt still succeeds. With an hour left, token() can answer
  // from memory.
  ASSERT_TRUE(auth->adopt(t));
  EXPECT_TRUE(auth->token());
  EXPECT_TRUE(log.contains("auth: couldn't save the sign-in to the store: no Secret Service"));
}

// Against a real gnome-keyring in a private D-Bus session (tests/support/keyring_session.sh).
TEST(KeyringTest, RealSecretService) {
  if (!std::getenv("QUILL_KEYRING_SESSION")) GTEST_SKIP() << "runs inside keyring_session.sh";
  Keychain keychain("com.larkwell.quill.test");
  // Clears whatever an interrupted run left, or the check for an empty store would fail.
  ASSERT_TRUE(keychain.remove());
  ASSERT_EQ(keychain.get().value(), std::nullopt);
  // The é checks that text beyond ASCII comes back unchanged.
  ASSERT_TRUE(keychain.set(R"({"refreshToken":"r1","userId":"u","email":"é@x","name":"N"})"));
  EXPECT_EQ(
      keychain.get().value(),
      std::optional<std::string>(R"({"refreshToken":"r1","userId":"u","email":"é@x","name":"N"})"));
  // A second set replaces the value. The keychain takes any text; parse_stored decides whether it
  // is a sign-in.
  ASSERT_TRUE(keychain.set("second"));
  EXPECT_EQ(keychain.get().value(), std::optional<std::string>("second"));
  // Another service name is another item.
  EXPECT_EQ(Keychain("com.larkwell.other").get().value(), std::nullopt);
  ASSERT_TRUE(keychain.remove());
  EXPECT_EQ(keychain.get().value(), std::nullopt);
  EXPECT_TRUE(keychain.remove());  // deleting nothing is not an error
}

}  // namespace
}  // namespace quill::cloud
