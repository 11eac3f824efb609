/*
 * Imitates a Cognito user pool in memory, with its JSON operations on "/" and its OAuth endpoints
 * for authorize, token and revoke. JSON calls go through handle(), which moves an account through
 * sign-up, confirmation, challenge and tokens by way of named sessions. The OAuth path stores a
 * grant in authorize() and trades it for tokens once. Both paths end in tokens_for(). All state
 * sits behind one non-recursive mutex, so the private helpers that touch state expect it to be
 * held, except authorize(), which locks for itself.
 */
#include "support/fake_cloud_auth.h"

#include <fmt/format.h>

#include "util/crypto.h"

namespace quill::test {
namespace {

// httplib puts the fields of a URL-encoded form body among the request's parameters; a missing
// field reads as an empty string.
std::string form_value(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

}  // namespace

FakeIdentity::FakeIdentity(FakeCloud& cloud) : cloud_(cloud) {
  auto& s = cloud_.server();
  s.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
    std::string target = req.get_header_value("X-Amz-Target");
    // The operation is what follows the last dot: "Service.SignUp" gives "SignUp". A target
    // without a dot is used whole.
    const auto dot = target.rfind('.');
    const std::string op = dot == std::string::npos ? target : target.substr(dot + 1);
    util::Json body = util::parse_or(req.body, util::Json());
    auto [status, reply] = handle(op, body);
    res.status = status;
    res.set_content(util::to_compact(reply), "application/x-amz-json-1.1");
  });
  s.Get("/oauth2/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> params;
    // httplib allows a parameter to repeat; emplace keeps the first value for each name. No lock
    // is taken here because authorize() takes it.
    for (const auto& [k, v] : req.params) params.emplace(k, v);
    res.status = 302;
    res.set_header("Location", authorize(params));
  });
  s.Post("/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back("oauth2/token", util::Json{{"form", req.body}});
    auto it = grants_.find(form_value(req, "code"));
    const auto verifier = form_value(req, "code_verifier");
    // PKCE check: the base64url form of the verifier's SHA-256 must equal the challenge stored by
    // authorize(). Sending the challenge itself as the verifier therefore fails.
    const auto digest = util::sha256(std::string_view(verifier));
    const auto challenge = util::base64url_encode(std::span<const std::uint8_t>(digest));
    // The unknown-code test comes first because the others read the grant. Every mismatch gets the
    // same error, and a failed try does not use up the code.
    if (it == grants_.end() || it->second.used || it->second.challenge != challenge ||
        it->second.redirect_uri != form_value(req, "redirect_uri") ||
        form_value(req, "grant_type") != "authorization_code") {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
      return;
    }
    // Marked rather than erased; a second exchange with the same code gets invalid_grant.
    it->second.used = true;
    util::Json t = tokens_for(it->second.email, !omit_refresh_);
    // The same tokens as the JSON operations give, renamed to the OAuth spelling.
    util::Json out = util::Json::object();
    out["id_token"] = t["IdToken"];
    out["access_token"] = t["AccessToken"];
    if (t.contains("RefreshToken")) out["refresh_token"] = t["RefreshToken"];
    // A null setting leaves the field out, so tests can cover a reply without a lifetime.
    if (!expires_in_.is_null()) out["expires_in"] = expires_in_;
    out["token_type"] = "Bearer";
    res.set_content(util::to_compact(out), "application/json");
  });
  s.Post("/oauth2/revoke", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto token = form_value(req, "token");
    calls_.emplace_back("oauth2/revoke", util::Json{{"form", req.body}});
    // The token is recorded even if it was never issued, and the reply is 200 either way. Erasing
    // it makes a later refresh with it fail.
    revoked_.push_back(token);
    refresh_tokens_.erase(token);
    res.status = 200;
  });
}

// The function is called while the mutex is held, so it must not call back into this object.
// Without one, tokens carry no "auth_time".
void FakeIdentity::set_auth_time(std::function<std::int64_t()> now) {
  std::lock_guard lock(mutex_);
  auth_time_ = std::move(now);
}

// Builds three dot-separated parts with a fixed last part that does not depend on the claims, so
// it suits only readers that skip signature checks. An empty name or absent auth_time leaves that
// claim out instead of sending an empty one.
std::string FakeIdentity::make_id_token(const std::string& sub, const std::string& email,
                                        const std::string& name,
                                        std::optional<std::int64_t> auth_time) {
  util::Json claims = util::Json::object();
  claims["sub"] = sub;
  claims["email"] = email;
  if (!name.empty()) claims["name"] = name;
  claims["cognito:username"] = sub;
  if (auth_time) claims["auth_time"] = *auth_time;
  return util::base64url_encode(std::string_view(R"({"alg":"none","typ":"JWT"})")) + "." +
         util::base64url_encode(std::string_view(util::to_compact(claims))) + ".c2ln";
}

// Adding the counter to a base keeps the length fixed and makes successive codes differ: when the
// counter becomes 5, the result is "10000005" for 8 digits and "100005" for any other request. The
// mutex must be held.
std::string FakeIdentity::next_code(int digits) {
  ++counter_;
  return digits == 8 ? fmt::format("{:08d}", 10'000'000 + counter_)
                     : fmt::format("{:06d}", 100'000 + counter_);
}

// Needs the mutex held. An unknown e-mail gets a user record here, which is how a Google user who
// never signed up comes to exist. The counter is shared by all ids: from 4, a new user gets
// "sub-5", "access-6" and "refresh-7".
util::Json FakeIdentity::tokens_for(const std::string& email, bool with_refresh) {
  auto& user = users_[email];
  if (user.sub.empty()) user.sub = fmt::format("sub-{}", ++counter_);
  util::Json r = util::Json::object();
  r["AccessToken"] = fmt::format("access-{}", ++counter_);
  if (!expires_in_.is_null()) r["ExpiresIn"] = expires_in_;
  r["IdToken"] = make_id_token(user.sub, email, user.name,
                               auth_time_ ? std::optional(auth_time_()) : std::nullopt);
  if (with_refresh) {
    const auto refresh = fmt::format("refresh-{}", ++counter_);
    // Remembers whose token it is, so a later refresh can find the user from the token alone.
    refresh_tokens_[refresh] = email;
    r["RefreshToken"] = refresh;
  }
  r["TokenType"] = "Bearer";
  return r;
}

// Every refusal has status 400; callers tell them apart by the name after "#" in "__type".
std::pair<int, util::Json> FakeIdentity::refuse(const std::string& kind,
                                                const std::string& message) {
  return {400, util::Json{{"__type", "com.amazonaws.cognito#" + kind}, {"message", message}}};
}

// Holds the mutex for the whole operation, so a call sees and changes the state in one step. The
// call is recorded before anything is checked, so refused and unknown operations show up in
// operations() and bodies() too.
std::pair<int, util::Json> FakeIdentity::handle(const std::string& op, const util::Json& body) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(op, body);
  // Reads a missing key or a value that is not a string as empty text, so such input ends in an
  // ordinary refusal further down.
  auto text = [](const util::Json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>()
                                                                  : std::string();
  };
  auto challenge_session = [&](const std::string& email) {
    // Three states: unset means the usual e-mail code, set but empty means tokens at once without
    // a challenge, and set to a name means that challenge. The session "x" sent with a named
    // challenge is never stored, so answering it is refused.
    if (other_challenge_) {
      if (!*other_challenge_)
        return std::pair{200, util::Json{{"AuthenticationResult", tokens_for(email, true)}}};
      return std::pair{200, util::Json{{"ChallengeName", **other_challenge_}, {"Session", "x"}}};
    }
    const auto session = fmt::format("otp-{}", ++counter_);
    // A session holds its stage and its e-mail; later steps accept it only at the stage they
    // expect.
    sessions_[session] = {"otp", email};
    // Replaces the user's earlier code, so after two sign-in starts only the newer code works.
    // From a counter of 0 the session is "otp-1" and the code "10000002".
    users_[email].code = next_code(8);
    return std::pair{200, util::Json{{"ChallengeName", "EMAIL_OTP"}, {"Session", session}}};
  };

  if (op == "InitiateAuth") {
    const auto flow = text(body, "AuthFlow");
    const util::Json params = body.value("AuthParameters", util::Json::object());
    if (flow == "REFRESH_TOKEN_AUTH") {
      // Counted before the token is looked up, so refused refreshes are included.
      ++refreshes_;
      auto it = refresh_tokens_.find(text(params, "REFRESH_TOKEN"));
      if (it == refresh_tokens_.end())
        return refuse("NotAuthorizedException", "Refresh Token has been revoked");
      // With rotation on, the reply carries a new refresh token and the old one still works until
      // it is revoked. With it off, the field is absent and the client must keep the token it has.
      return {200, util::Json{{"AuthenticationResult", tokens_for(it->second, rotate_)},
                              {"ChallengeParameters", util::Json::object()}}};
    }
    const auto email = text(params, "USERNAME");
    // The sign-in that follows ConfirmSignUp: a session at the "confirmed" stage gives tokens
    // without another code.
    if (body.contains("Session")) {
      auto s = sessions_.find(text(body, "Session"));
      if (s == sessions_.end() || s->second.first != "confirmed")
        return refuse("NotAuthorizedException", "Invalid session");
      return {200, util::Json{{"AuthenticationResult", tokens_for(email, true)}}};
    }
    auto u = users_.find(email);
    // An unknown user and an unconfirmed one get different errors, so a client can choose between
    // signing up and confirming.
    if (u == users_.end()) return refuse("UserNotFoundException", "User does not exist.");
    if (!u->second.confirmed) return refuse("UserNotConfirmedException", "User is not confirmed.");
    // Adds a round trip: the client must pick EMAIL_OTP in RespondToAuthChallenge before a code is
    // made.
    if (select_challenge_) {
      const auto session = fmt::format("sel-{}", ++counter_);
      sessions_[session] = {"select", email};
      return {200, util::Json{{"AvailableChallenges", {"EMAIL_OTP", "PASSWORD"}},
                              {"ChallengeName", "SELECT_CHALLENGE"},
                              {"Session", session}}};
    }
    return challenge_session(email);
  }
  if (op == "RespondToAuthChallenge") {
    const auto name = text(body, "ChallengeName");
    const util::Json responses = body.value("ChallengeResponses", util::Json::object());
    const auto email = text(responses, "USERNAME");
    auto s = sessions_.find(text(body, "Session"));
    // The lookup result is tested first because the other two tests read it. Unknown, expired and
    // someone else's session all give the same error.
    if (s == sessions_.end() || expired_.contains(s->first) || s->second.second != email)
      return refuse("NotAuthorizedException", "Invalid session for the user, session is expired.");
    if (name == "SELECT_CHALLENGE" && s->second.first == "select" &&
        text(responses, "ANSWER") == "EMAIL_OTP")
      return challenge_session(email);
    if (name == "EMAIL_OTP" && s->second.first == "otp") {
      // A wrong code leaves the session in place, so the client can try again with it.
      if (users_[email].code != text(responses, "EMAIL_OTP_CODE"))
        return refuse("CodeMismatchException", "Invalid code or auth state for the user.");
      // Removed on success, so the same session and code cannot sign in twice. The iterator is
      // invalid from here on.
      sessions_.erase(s);
      return {200, util::Json{{"AuthenticationResult", tokens_for(email, true)}}};
    }
    return refuse("InvalidParameterException", "Unexpected challenge");
  }
  if (op == "SignUp") {
    const auto email = text(body, "Username");
    if (email.find('@') == std::string::npos)
      return refuse("InvalidParameterException", "Invalid email address format.");
    // Applies to unconfirmed users as well; they go on with ResendConfirmationCode instead of a
    // second SignUp.
    if (users_.contains(email)) return refuse("UsernameExistsException", "User already exists");
    auto& user = users_[email];
    user.confirmed = false;
    user.sub = fmt::format("sub-{}", ++counter_);
    user.code = next_code(6);
    util::Json out{{"UserConfirmed", false}, {"UserSub", user.sub}};
    // This session is at the "signup" stage, which no later step accepts; ConfirmSignUp goes by
    // user name and code.
    if (sign_up_sessions_) {
      const auto session = fmt::format("su-{}", ++counter_);
      sessions_[session] = {"signup", email};
      out["Session"] = session;
    }
    return {200, out};
  }
  if (op == "ResendConfirmationCode") {
    const auto email = text(body, "Username");
    auto u = users_.find(email);
    if (u == users_.end()) return refuse("UserNotFoundException", "User does not exist.");
    // The earlier code stops working, as a user has only one current code, shared by sign-up and
    // sign-in.
    u->second.code = next_code(6);
    return {200, util::Json{{"CodeDeliveryDetails", {{"DeliveryMedium", "EMAIL"}}}}};
  }
  if (op == "ConfirmSignUp") {
    const auto email = text(body, "Username");
    auto u = users_.find(email);
    if (u == users_.end()) return refuse("UserNotFoundException", "User does not exist.");
    // Tested before the code, so confirming twice gives this error even with the right code.
    if (u->second.confirmed)
      return refuse("NotAuthorizedException",
                    "User cannot be confirmed. Current status is CONFIRMED");
    // A user who was never sent a code has none, and an unset optional differs from every string,
    // so an empty ConfirmationCode fails as well.
    if (u->second.code != text(body, "ConfirmationCode"))
      return refuse("CodeMismatchException", "Invalid verification code provided.");
    u->second.confirmed = true;
    util::Json out = util::Json::object();
    // The "confirmed" session lets the client sign in straight away through InitiateAuth. With the
    // setting off, it has to start a normal sign-in.
    if (sign_up_sessions_) {
      const auto session = fmt::format("cs-{}", ++counter_);
      sessions_[session] = {"confirmed", email};
      out["Session"] = session;
    }
    return {200, out};
  }
  return refuse("UnknownOperationException", op);
}

// On an existing e-mail this updates the flag and name but keeps the sub, so tokens made before
// and after name the same account. No code is made.
void FakeIdentity::add_user(const std::string& email, bool confirmed, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& u = users_[email];
  u.confirmed = confirmed;
  u.name = name;
  if (u.sub.empty()) u.sub = fmt::format("sub-{}", ++counter_);
}
bool FakeIdentity::has_user(const std::string& email) const {
  std::lock_guard lock(mutex_);
  return users_.contains(email);
}
bool FakeIdentity::confirmed(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = users_.find(email);
  return it != users_.end() && it->second.confirmed;
}
// Empty both for an unknown user and for one who was never sent a code.
std::optional<std::string> FakeIdentity::last_code(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = users_.find(email);
  return it == users_.end() ? std::nullopt : it->second.code;
}
void FakeIdentity::set_select_challenge(bool on) {
  std::lock_guard lock(mutex_);
  select_challenge_ = on;
}
void FakeIdentity::set_other_challenge(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  other_challenge_ = std::move(name);
}
void FakeIdentity::set_sign_up_sessions(bool on) {
  std::lock_guard lock(mutex_);
  sign_up_sessions_ = on;
}
// Covers only the sessions that exist now. Later ones have new numbers in their names and are not
// affected. RespondToAuthChallenge is the step that checks the set.
void FakeIdentity::expire_sessions() {
  std::lock_guard lock(mutex_);
  for (const auto& [s, _] : sessions_) expired_.insert(s);
}
// Gives a working refresh token without a sign-in, creating the user if needed, so a test can
// start from a stored session.
std::string FakeIdentity::issue_refresh_token(const std::string& email) {
  std::lock_guard lock(mutex_);
  if (users_[email].sub.empty()) users_[email].sub = fmt::format("sub-{}", ++counter_);
  const auto token = fmt::format("refresh-{}", ++counter_);
  refresh_tokens_[token] = email;
  return token;
}
void FakeIdentity::set_rotate_refresh(bool on) {
  std::lock_guard lock(mutex_);
  rotate_ = on;
}
void FakeIdentity::set_expires_in(util::Json value) {
  std::lock_guard lock(mutex_);
  expires_in_ = std::move(value);
}
// Affects only the OAuth code exchange; the JSON operations still send a refresh token.
void FakeIdentity::set_omit_refresh_token(bool on) {
  std::lock_guard lock(mutex_);
  omit_refresh_ = on;
}
void FakeIdentity::set_google_user(const std::string& email) {
  std::lock_guard lock(mutex_);
  google_user_ = email;
}

// Locks the mutex itself, so it must be called without it. Nothing is checked here: a wrong
// challenge or redirect address shows up only when the code is exchanged.
std::string FakeIdentity::authorize(const std::map<std::string, std::string>& params) {
  auto get = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  Grant g;
  g.challenge = get("code_challenge");
  g.redirect_uri = get("redirect_uri");
  g.client_id = get("client_id");
  std::string code;
  {
    std::lock_guard lock(mutex_);
    g.email = google_user_;
    code = fmt::format("auth-code-{}", ++counter_);
    // Stores the challenge and redirect address that the token endpoint will compare with.
    grants_[code] = g;
  }
  return fmt::format("{}?code={}&state={}", g.redirect_uri, code, get("state"));
}

std::string FakeIdentity::browse(const std::string& authorize_url) {
  // What the browser and the web app's redirect page do, without a browser: the authorize page
  // signs the Google user in and the page forwards code and state to the app's scheme.
  std::map<std::string, std::string> params;
  const auto q = authorize_url.find('?');
  // An address without a query gives an empty view, so the loop is skipped and the grant has empty
  // fields.
  std::string_view rest =
      q == std::string::npos ? std::string_view() : std::string_view(authorize_url).substr(q + 1);
  auto decode = [](std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out.push_back(' ');
      } else if (v[i] == '%' && i + 2 < v.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  };
  while (!rest.empty()) {
    // Pairs are split before decoding, so an encoded "&" or "=" stays inside its value. On the
    // last pair amp is npos, and substr then takes everything that is left.
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    params.emplace(decode(pair.substr(0, eq)),
                   eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
  // Called directly instead of over HTTP, but it stores the same kind of grant, so the code works
  // at the token endpoint.
  const auto location = authorize(params);
  const auto lq = location.find('?');
  return "larkwell://auth/callback" +
         (lq == std::string::npos ? std::string() : location.substr(lq));
}

// In order of arrival, with "oauth2/token" and "oauth2/revoke" among them. Authorize calls are not
// recorded.
std::vector<std::string> FakeIdentity::operations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [op, _] : calls_) out.push_back(op);
  return out;
}
// For the two OAuth endpoints each body is an object whose "form" holds the raw form text.
std::vector<util::Json> FakeIdentity::bodies(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  std::vector<util::Json> out;
  for (const auto& [op, body] : calls_)
    if (op == operation) out.push_back(body);
  return out;
}
std::vector<std::string> FakeIdentity::revoked() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}
int FakeIdentity::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

}  // namespace quill::test
