#include <gtest/gtest.h>

#include "cloud/auth.h"
#include "cloud/test_fixture.h"
#include "util/log.h"

namespace quill::cloud {
namespace {

using testing::CloudTest;

class EmailCodeTest : public CloudTest {
 protected:
  std::vector<std::string> ops() { return identity.operations(); }
};

TEST_F(EmailCodeTest, KnownAccountSignsInWithAnEightDigitCode) {
  identity.add_user("Ada@Example.com", true, "Ada");
  // The blanks and the line break must be trimmed while the capitals stay, as the request body
  // below shows.
  ASSERT_TRUE(auth->send_code("  Ada@Example.com \n"));
  EXPECT_EQ(auth->code_length(), 8);
  const auto start = identity.bodies("InitiateAuth").at(0);
  // Compared as text, so the order of the keys counts and an additional field would fail too.
  EXPECT_EQ(
      util::to_compact(start),
      R"({"AuthFlow":"USER_AUTH","ClientId":"test-client","AuthParameters":{"USERNAME":"Ada@Example.com","PREFERRED_CHALLENGE":"EMAIL_OTP"}})");
  auto user = auth::verify_sign_in_code(*auth, *identity.last_code("Ada@Example.com"));
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(util::Json::parse(*user)["email"], "Ada@Example.com");
  // A completed sign-in clears the waiting record and leaves the session both in memory and in the
  // credential store.
  EXPECT_EQ(auth->code_length(), std::nullopt);
  EXPECT_TRUE(auth->session());
  EXPECT_TRUE(secrets->item());
}

TEST_F(EmailCodeTest, ChoosingTheEmailChallengeFirst) {
  identity.add_user("ada@example.com");
  identity.set_select_challenge(true);
  ASSERT_TRUE(auth->send_code("ada@example.com"));
  // The choice costs one more request, but send_code still ends with a code waiting.
  EXPECT_EQ(ops(), (std::vector<std::string>{"InitiateAuth", "RespondToAuthChallenge"}));
  const auto choose = identity.bodies("RespondToAuthChallenge").at(0);
  EXPECT_EQ(choose["ChallengeName"], "SELECT_CHALLENGE");
  EXPECT_EQ(choose["ChallengeResponses"]["ANSWER"], "EMAIL_OTP");
  ASSERT_TRUE(auth->first_sign_in(*identity.last_code("ada@example.com")));
}

TEST_F(EmailCodeTest, OtherChallenges) {
  identity.add_user("ada@example.com");
  identity.set_other_challenge("PASSWORD_VERIFIER");
  EXPECT_EQ(auth->send_code("ada@example.com").error(),
            "Sign-in failed (challenge PASSWORD_VERIFIER)");
  // Now the reply names no challenge, which the error text shows as "none". Neither reply may
  // leave a record behind.
  identity.set_other_challenge(std::nullopt);
  EXPECT_EQ(auth->send_code("ada@example.com").error(), "Sign-in failed (challenge none)");
  EXPECT_EQ(auth->code_length(), std::nullopt);
}

// With a session in the sign-up replies one code is enough: ConfirmSignUp hands back a session and
// a second InitiateAuth turns it into tokens.
TEST_F(EmailCodeTest, NewAccountSignsUpAndSignsInAfterConfirming) {
  identity.set_sign_up_sessions(true);
  ASSERT_TRUE(auth->send_code("new@example.com"));
  EXPECT_EQ(ops(), (std::vector<std::string>{"InitiateAuth", "SignUp"}));
  EXPECT_EQ(auth->code_length(), 6);
  EXPECT_EQ(
      util::to_compact(identity.bodies("SignUp").at(0)),
      R"({"ClientId":"test-client","Username":"new@example.com","UserAttributes":[{"Name":"email","Value":"new@example.com"}]})");
  auto user = auth->first_sign_in(*identity.last_code("new@example.com"));
  ASSERT_TRUE(user) << user.error();
  EXPECT_TRUE(identity.confirmed("new@example.com"));
  const auto confirm = identity.bodies("ConfirmSignUp").at(0);
  EXPECT_TRUE(confirm.contains("Session"));
  // The last InitiateAuth is the one after the confirmation. It names only the user, without
  // PREFERRED_CHALLENGE, since no further challenge is wanted; the first one came from send_code.
  EXPECT_EQ(identity.bodies("InitiateAuth").back()["AuthParameters"],
            util::Json({{"USERNAME", "new@example.com"}}));
}

// The counterpart without a session: the confirmation alone gives no tokens, so the user needs two
// codes, first one of 6 digits and then one of 8.
TEST_F(EmailCodeTest, UnconfirmedAccountGetsANewConfirmationCodeThenASignInCode) {
  identity.add_user("half@example.com", false);
  ASSERT_TRUE(auth->send_code("half@example.com"));
  EXPECT_EQ(ops(), (std::vector<std::string>{"InitiateAuth", "ResendConfirmationCode"}));
  auto pending = auth->pending_code();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->kind, PendingCode::Kind::confirm);
  EXPECT_FALSE(pending->session);
  // Started after send_code, so it holds only what first_sign_in logs.
  util::LogCapture log;
  auto r = auth->first_sign_in(*identity.last_code("half@example.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Signed up, sent a sign-in code");
  EXPECT_FALSE(identity.bodies("ConfirmSignUp").at(0).contains("Session"));
  EXPECT_TRUE(
      log.contains("sign-in: new account confirmed without a sign-in, sending a sign-in code"));
  // The change from 6 to 8 shows that the confirmation record was replaced by a sign-in one.
  EXPECT_EQ(auth->code_length(), 8);
  ASSERT_TRUE(auth->first_sign_in(*identity.last_code("half@example.com")));
}

TEST_F(EmailCodeTest, ExistingUserNameAtSignUpBehavesLikeUnconfirmed) {
  test::FakeCloud::Scripted not_found;
  not_found.status = 400;
  not_found.body = R"({"__type":"UserNotFoundException"})";
  cloud.script("/", not_found);  // the pool says unknown, then the user exists after all
  identity.add_user("race@example.com", false);
  ASSERT_TRUE(auth->send_code("race@example.com"));
  // InitiateAuth is missing from the list because the scripted reply answered it in the provider's
  // place.
  EXPECT_EQ(identity.operations(), (std::vector<std::string>{"SignUp", "ResendConfirmationCode"}));
  EXPECT_EQ(auth->code_length(), 6);
}

TEST_F(EmailCodeTest, SignedInUserWithoutAnEmailAccount) {
  signed_in("ada@example.com");
  EXPECT_EQ(auth->send_code("nobody@example.com").error(), "No email account to confirm");
  // The refusal has to come before any sign-up request; the error text alone wouldn't prove that.
  EXPECT_TRUE(identity.bodies("SignUp").empty());
}

TEST_F(EmailCodeTest, SignUpRefusals) {
  // The first case has capitals in its message to check that the search ignores case. The second
  // has the same kind with another message and must get the general text.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"__type":"UserLambdaValidationException","message":"PreSignUp failed: Please Sign In With Google."})",
       "This email uses Google"},
      {R"({"__type":"UserLambdaValidationException","message":"nope"})",
       "Sign-in failed (400 UserLambdaValidationException)"},
      {R"({"__type":"InvalidParameterException"})", "Bad email"},
  };
  for (const auto& c : cases) {
    test::FakeCloud::Scripted not_found;
    not_found.status = 400;
    not_found.body = R"({"__type":"UserNotFoundException"})";
    test::FakeCloud::Scripted refused;
    refused.status = 400;
    refused.body = c.body;
    // The order matters: the first reply answers InitiateAuth and leads into the sign-up, the
    // second answers SignUp itself.
    cloud.script("/", not_found);
    cloud.script("/", refused);
    EXPECT_EQ(auth->send_code("x@example.com").error(), c.error);
    EXPECT_EQ(auth->code_length(), std::nullopt);
  }
}

TEST_F(EmailCodeTest, WrongAndExpiredCodes) {
  identity.add_user("ada@example.com");
  ASSERT_TRUE(auth->send_code("ada@example.com"));
  const auto session = auth->pending_code()->session;
  EXPECT_EQ(auth->first_sign_in("00000000").error(), "Wrong code");
  // A wrong code keeps the session, so the same mailed code can still be used.
  EXPECT_EQ(auth->pending_code()->session, session);
  identity.expire_sessions();
  // The code is right but its session has ended. The refusal makes code_refusal send a new code,
  // which brings a new session with it.
  EXPECT_EQ(auth->first_sign_in(*identity.last_code("ada@example.com")).error(),
            "Code expired, sent a new one");
  EXPECT_NE(auth->pending_code()->session, session);
  EXPECT_EQ(auth->code_length(), 8);
  ASSERT_TRUE(auth->first_sign_in(*identity.last_code("ada@example.com")));
}

TEST_F(EmailCodeTest, Resend) {
  // Both calls need a send_code before them and must say so instead of sending a request.
  EXPECT_EQ(auth->resend_code().error(), "No code waiting");
  EXPECT_EQ(auth->first_sign_in("1").error(), "No code waiting");
  identity.set_sign_up_sessions(true);
  ASSERT_TRUE(auth->send_code("new@example.com"));
  const auto before = auth->pending_code();
  const auto first_code = identity.last_code("new@example.com");
  ASSERT_TRUE(auth->resend_code());
  EXPECT_EQ(auth->pending_code()->session, before->session);  // a Confirm keeps its session
  EXPECT_NE(identity.last_code("new@example.com"), first_code);
}

// Signing out drops the session but not a code the user is still waiting for, which must work
// afterwards.
TEST_F(EmailCodeTest, PendingCodeSurvivesSignOut) {
  identity.add_user("ada@example.com");
  ASSERT_TRUE(auth->send_code("ada@example.com"));
  (void)auth->sign_out();
  ASSERT_TRUE(auth->first_sign_in(*identity.last_code("ada@example.com")));
  EXPECT_TRUE(auth->session());
}

TEST_F(EmailCodeTest, RequestsAreNeverLogged) {
  identity.add_user("ada@example.com");
  util::LogCapture log;
  ASSERT_TRUE(auth->send_code("ada@example.com"));
  const auto code = *identity.last_code("ada@example.com");
  (void)auth::verify_sign_in_code(*auth, "99999999");
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("ada@example.com"), std::string::npos) << line;
    EXPECT_EQ(line.find(code), std::string::npos) << line;
  }
  // Proves that the capture was working: with no lines at all, the loop above would pass without
  // checking anything.
  EXPECT_TRUE(log.contains("sign-in: Wrong code"));
}

// Covers a run of the right length, a longer run that must be passed over whole, letters touching
// the digits, a run that is too short, and empty text.
TEST(CodeIn, Runs) {
  struct Case {
    std::string text;
    std::size_t n;
    std::optional<std::string> code;
  } cases[] = {
      {"Your code is 12345678.", 8, "12345678"},
      {"ref 1234567890 then 654321", 6, "654321"},
      {"abc123456def", 6, "123456"},
      {"only 12345 here", 6, std::nullopt},
      {"", 8, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::code_in(c.text, c.n), c.code) << c.text;
}

}  // namespace
}  // namespace quill::cloud
