// Sign-in, and sign-up, with a one-time code sent by e-mail.
#include <fmt/format.h>

#include "cloud/auth.h"
#include "cloud/auth_log.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::cloud {
namespace {

// Gives none alike for a reply that isn't an object, an absent key and a value that isn't text, so
// the callers test one optional instead of guarding against each odd reply.
std::optional<std::string> text_field(const util::Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Returns a copy made under the lock. resend_code and first_sign_in work on that copy, so they
// hold no lock during their network calls.
std::optional<PendingCode> AuthState::pending_code() const {
  std::shared_lock lock(pending_code_mutex_);
  return pending_code_;
}

std::optional<int> AuthState::code_length() const {
  std::shared_lock lock(pending_code_mutex_);
  if (!pending_code_) return std::nullopt;
  return pending_code_->kind == PendingCode::Kind::confirm ? 6 : 8;
}

// Builds the new record but doesn't store it; the caller does that under the lock. The session
// goes in as given and isn't read from the reply: resend_code passes the one it has, the sign-up
// paths pass none.
std::expected<PendingCode, std::string> AuthState::resend_confirmation(
    const std::string& email, std::optional<std::string> session) {
  util::Json body = util::Json::object();
  body["ClientId"] = config_.client_id;
  body["Username"] = email;
  auto answer = cognito("ResendConfirmationCode", body);
  if (!answer) return std::unexpected(answer.error().words());
  return PendingCode{PendingCode::Kind::confirm, std::move(session), email};
}

std::expected<PendingCode, std::string> AuthState::sign_up(const std::string& email) {
  util::Json body = util::Json::object();
  body["ClientId"] = config_.client_id;
  body["Username"] = email;
  body["UserAttributes"] = util::Json::array({util::Json{{"Name", "email"}, {"Value", email}}});
  auto answer = cognito("SignUp", body);
  // The session is optional here. With one, first_sign_in can go from the confirmation straight to
  // the tokens; without one the user needs a second code.
  if (answer) return PendingCode{PendingCode::Kind::confirm, text_field(*answer, "Session"), email};
  const Refusal& r = answer.error();
  // InitiateAuth didn't know the address, yet the name is taken. It is handled as an account that
  // still has to be confirmed, with no session because no sign-up reply gave one.
  if (r.kind == "UsernameExistsException") return resend_confirmation(email, std::nullopt);
  // The kind alone doesn't tell the cause, so the message is searched in lower case: "Please Sign
  // In With Google." matches, while "nope" falls through to the general text at the end.
  if (r.kind == "UserLambdaValidationException" &&
      util::to_lower(r.message).find("sign in with google") != std::string::npos) {
    auth_log()->warn("sign-in: email already has a Google account");
    return std::unexpected(std::string("This email uses Google"));
  }
  if (r.kind == "InvalidParameterException") return std::unexpected(std::string("Bad email"));
  return std::unexpected(r.words());
}

// The record is written only at the very end. Each earlier return leaves the code that was already
// waiting, if there is one, as it was.
std::expected<void, std::string> AuthState::send_code(std::string_view typed_email) {
  const std::string email = util::trim(typed_email);
  // Must come before session(): with the saved sign-in still unread, a signed-in user would look
  // signed out and an unknown address would start a sign-up.
  load();
  const bool signed_in = session().has_value();

  util::Json start = util::Json::object();
  start["AuthFlow"] = "USER_AUTH";
  start["ClientId"] = config_.client_id;
  start["AuthParameters"] = util::Json{{"USERNAME", email}, {"PREFERRED_CHALLENGE", "EMAIL_OTP"}};
  CognitoResult answer = cognito("InitiateAuth", start);
  // The provider may first ask which challenge to use. The reply to that choice replaces `answer`,
  // so the checks below treat both routes alike, refusals included.
  if (answer &&
      text_field(*answer, "ChallengeName") == std::optional<std::string>("SELECT_CHALLENGE")) {
    util::Json choose = util::Json::object();
    choose["ChallengeName"] = "SELECT_CHALLENGE";
    choose["ClientId"] = config_.client_id;
    auto session_it = answer->find("Session");
    choose["Session"] = session_it != answer->end() ? *session_it : util::Json();
    choose["ChallengeResponses"] = util::Json{{"USERNAME", email}, {"ANSWER", "EMAIL_OTP"}};
    answer = cognito("RespondToAuthChallenge", choose);
  }

  std::expected<PendingCode, std::string> result;
  if (answer) {
    const auto challenge = text_field(*answer, "ChallengeName");
    const auto session = text_field(*answer, "Session");
    // Both are needed: first_sign_in has to send this session back together with the code.
    if (challenge == std::optional<std::string>("EMAIL_OTP") && session) {
      result = PendingCode{PendingCode::Kind::sign_in, *session, email};
    } else {
      const std::string name = challenge.value_or("none");
      auth_log()->warn("sign-in: InitiateAuth asked for {}, not EMAIL_OTP", name);
      return std::unexpected(fmt::format("Sign-in failed (challenge {})", name));
    }
  } else {
    const Refusal& r = answer.error();
    const bool missing = r.kind == "UserNotFoundException";
    const bool unconfirmed = r.kind == "UserNotConfirmedException";
    // With a session held, an unknown or unconfirmed address is refused. Accounts are created or
    // confirmed only from the signed-out state.
    if (signed_in && (missing || unconfirmed)) {
      return std::unexpected(std::string("No email account to confirm"));
    } else if (!signed_in && missing) {
      result = sign_up(email);
    } else if (!signed_in && unconfirmed) {
      result = resend_confirmation(email, std::nullopt);
    } else {
      return std::unexpected(r.words());
    }
  }
  if (!result) return std::unexpected(result.error());
  // Taken after the last network call, so readers such as code_length never wait for the provider.
  std::unique_lock lock(pending_code_mutex_);
  pending_code_ = std::move(*result);
  return {};
}

// A waiting confirmation gets a new code and keeps its session. A waiting sign-in goes through
// send_code again, which starts a new challenge and so brings a new session.
std::expected<void, std::string> AuthState::resend_code() {
  auto pending = pending_code();
  if (!pending) return std::unexpected(std::string("No code waiting"));
  if (pending->kind == PendingCode::Kind::confirm) {
    auto record = resend_confirmation(pending->email, pending->session);
    if (!record) return std::unexpected(record.error());
    std::unique_lock lock(pending_code_mutex_);
    pending_code_ = std::move(*record);
    return {};
  }
  return send_code(pending->email);
}

std::expected<AuthUser, std::string> AuthState::sign_in_with(const util::Json& answer) {
  util::Json result;
  if (answer.is_object()) {
    if (auto it = answer.find("AuthenticationResult"); it != answer.end()) result = *it;
  }
  auto tokens = auth::tokens_from(result, std::nullopt, now_unix());
  // Returns before the pending record is cleared, so a reply without tokens leaves the code
  // waiting.
  if (!tokens) return std::unexpected(std::string("Sign-in failed (no tokens)"));
  {
    std::unique_lock lock(pending_code_mutex_);
    pending_code_.reset();
  }
  return adopt(*tokens);
}

// Returns an error text even when the code was sent, because nobody is signed in yet. On the usual
// path send_code replaces the confirmation record by a sign-in one, and code_length goes from 6 to
// 8.
std::expected<AuthUser, std::string> AuthState::confirmed_without_sign_in(const std::string& email,
                                                                          bool log_line) {
  // Set only after ConfirmSignUp succeeded. After a refusal the line would report a confirmation
  // that this call didn't make.
  if (log_line)
    auth_log()->warn("sign-in: new account confirmed without a sign-in, sending a sign-in code");
  auto sent = send_code(email);
  if (!sent) return std::unexpected(sent.error());
  return std::unexpected(std::string("Signed up, sent a sign-in code"));
}

std::expected<AuthUser, std::string> AuthState::code_refusal(const Refusal& r) {
  // A refusal for which too_many() holds must not trigger another e-mail, so it is kept out of the
  // resend. Other kinds, such as a wrong code, leave the record alone and the user can type again.
  if (r.kind == "ExpiredCodeException" || (r.kind == "NotAuthorizedException" && !r.too_many())) {
    auto resent = resend_code();
    if (!resent) return std::unexpected(resent.error());
    return std::unexpected(std::string("Code expired, sent a new one"));
  }
  return std::unexpected(r.words());
}

std::expected<AuthUser, std::string> AuthState::first_sign_in(std::string_view code) {
  auto pending = pending_code();
  if (!pending) return std::unexpected(std::string("No code waiting"));
  if (pending->kind == PendingCode::Kind::confirm) {
    util::Json body = util::Json::object();
    body["ClientId"] = config_.client_id;
    body["Username"] = pending->email;
    body["ConfirmationCode"] = std::string(code);
    // The key is left out when there is no session, rather than sent empty.
    if (pending->session) body["Session"] = *pending->session;
    auto answer = cognito("ConfirmSignUp", body);
    if (answer) {
      // This session stands in for a second code. If it is absent, or InitiateAuth refuses it, the
      // account is confirmed all the same, so the flow goes on with a sign-in code.
      if (auto session = text_field(*answer, "Session")) {
        util::Json start = util::Json::object();
        start["AuthFlow"] = "USER_AUTH";
        start["ClientId"] = config_.client_id;
        start["AuthParameters"] = util::Json{{"USERNAME", pending->email}};
        start["Session"] = *session;
        auto signed_in = cognito("InitiateAuth", start);
        if (signed_in) return sign_in_with(*signed_in);
      }
      return confirmed_without_sign_in(pending->email, true);
    }
    const Refusal& r = answer.error();
    // Has to be tested before code_refusal, which would answer the same kind by asking for another
    // confirmation code. Here a sign-in code is sent instead.
    if (r.kind == "NotAuthorizedException" && !r.too_many())
      return confirmed_without_sign_in(pending->email, false);
    return code_refusal(r);
  }
  util::Json body = util::Json::object();
  body["ChallengeName"] = "EMAIL_OTP";
  body["ClientId"] = config_.client_id;
  body["Session"] = pending->session.value_or("");
  body["ChallengeResponses"] =
      util::Json{{"USERNAME", pending->email}, {"EMAIL_OTP_CODE", std::string(code)}};
  auto answer = cognito("RespondToAuthChallenge", body);
  if (answer) return sign_in_with(*answer);
  return code_refusal(answer.error());
}

// Measures each run of digits whole before comparing its length. In "ref 1234567890 then 654321"
// with n = 6 the first run is 10 long and is passed over, then "654321" fits. A run has at least
// one digit, so n = 0 gives none.
std::optional<std::string> auth::code_in(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] >= '0' && text[i] <= '9') {
      std::size_t j = i;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      if (j - i == n) return std::string(text.substr(i, n));
      // Jumps behind the whole run. Going on by one character would later take "567890", the tail
      // of the longer number, for a code.
      i = j;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> auth::verify_sign_in_code(AuthState& auth,
                                                                  std::string_view code) {
  auto user = auth.first_sign_in(code);
  if (!user) {
    // Error texts of the whole flow end up in the log as well as in the interface, so none of them
    // may hold a code, an address or a token.
    util::logger("commands")->warn("sign-in: {}", user.error());
    return std::unexpected(user.error());
  }
  return util::to_compact(user->to_json());
}

}  // namespace quill::cloud
