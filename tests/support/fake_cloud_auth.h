#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_cloud.h"
#include "util/json.h"

namespace quill::test {

// The sign-in service on the fake cloud: the user pool's JSON interface on "/" (the operation in
// "X-Amz-Target") and the hosted pages "/oauth2/authorize", "/oauth2/token" and "/oauth2/revoke".
// Codes "sent by e-mail" are readable with last_code(); refresh tokens it issued stay valid until
// revoked.
class FakeIdentity {
 public:
  explicit FakeIdentity(FakeCloud& cloud);

  // ---- the user pool ----
  void add_user(const std::string& email, bool confirmed = true, const std::string& name = "");
  bool has_user(const std::string& email) const;
  bool confirmed(const std::string& email) const;
  // The last code mailed to `email` (8 digits to sign in, 6 to confirm).
  std::optional<std::string> last_code(const std::string& email) const;
  // "InitiateAuth" first asks to choose a challenge ("SELECT_CHALLENGE").
  void set_select_challenge(bool on);
  // Answer "InitiateAuth" with this challenge instead of "EMAIL_OTP" (empty: with tokens and no
  // challenge at all).
  void set_other_challenge(std::optional<std::string> name);
  // "SignUp" and "ConfirmSignUp" answer with a "Session" (a direct sign-in after confirmation).
  void set_sign_up_sessions(bool on);
  // Every challenge session given so far counts as expired.
  void expire_sessions();

  // ---- tokens ----
  std::string issue_refresh_token(const std::string& email);
  // Refresh answers carry a new "RefreshToken".
  void set_rotate_refresh(bool on);
  // "ExpiresIn"/"expires_in" in the answers (null: left out).
  void set_expires_in(util::Json value);
  // The hosted token endpoint leaves "refresh_token" out.
  void set_omit_refresh_token(bool on);
  // The user that the hosted pages sign in.
  void set_google_user(const std::string& email);
  // Plays the browser on the authorize address and returns the app link the web app's
  // redirect page would forward ("larkwell://auth/callback?code=...&state=...").
  std::string browse(const std::string& authorize_url);

  static std::string make_id_token(const std::string& sub, const std::string& email,
                                   const std::string& name,
                                   std::optional<std::int64_t> auth_time = std::nullopt);
  // Tokens issued from now on carry "auth_time" with what `now` gives (Unix seconds).
  void set_auth_time(std::function<std::int64_t()> now);

  // ---- what was asked ----
  std::vector<std::string> operations() const;  // operation names in order
  std::vector<util::Json> bodies(const std::string& operation) const;
  std::vector<std::string> revoked() const;
  int refreshes() const;

 private:
  struct User {
    bool confirmed = true;
    std::string name;
    std::string sub;
    std::optional<std::string> code;
  };
  struct Grant {
    std::string email, challenge, redirect_uri, client_id;
    bool used = false;
  };
  // The authorize page: records the grant and gives the redirect address with code and state.
  std::string authorize(const std::map<std::string, std::string>& params);
  util::Json tokens_for(const std::string& email, bool with_refresh);
  std::pair<int, util::Json> handle(const std::string& op, const util::Json& body);
  std::pair<int, util::Json> refuse(const std::string& kind, const std::string& message);
  std::string next_code(int digits);

  FakeCloud& cloud_;
  mutable std::mutex mutex_;
  std::map<std::string, User> users_;
  std::map<std::string, std::string> refresh_tokens_;                    // token -> email
  std::map<std::string, std::pair<std::string, std::string>> sessions_;  // session -> (kind, email)
  std::set<std::string> expired_;
  std::map<std::string, Grant> grants_;
  std::vector<std::pair<std::string, util::Json>> calls_;
  std::vector<std::string> revoked_;
  bool select_challenge_ = false;
  std::optional<std::optional<std::string>> other_challenge_;
  bool sign_up_sessions_ = false;
  bool rotate_ = false;
  bool omit_refresh_ = false;
  util::Json expires_in_ = 3600;
  std::string google_user_ = "google.user@example.com";
  int counter_ = 0;
  int refreshes_ = 0;
  std::function<std::int64_t()> auth_time_;
};

}  // namespace quill::test
