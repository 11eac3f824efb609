// The sign-in state of the process: the session tokens, the saved sign-in in the credential
// store, the token refresh, the e-mail code and hosted (Google) sign-in flows and the sign-out.
//
// The operations block (network and credential-store calls), so they run on the runtime's
// blocking pool or on their own threads; none of them holds the session lock across a network
// call. Tokens never appear in a log line or an error text.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/http.h"
#include "cloud/secrets.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/json.h"

namespace quill::cloud {

class Api;

struct AuthTokens {
  std::string id_token;      // the bearer token of every API call; empty right after a restore
  std::string access_token;  // empty in the same case
  std::string refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds; 0 after a restore so the first use refreshes
};

struct AuthUser {
  std::string user_id;
  std::string email;
  std::string name;
  // {"userId", "email", "name"} in this order, all texts.
  util::Json to_json() const;
  bool operator==(const AuthUser&) const = default;
};

// A refusal of the identity provider, or no answer at all.
struct Refusal {
  std::string kind;                     // "__type" after its last "#"; empty without one
  std::string message;                  // "message" when it is text
  std::optional<std::uint16_t> status;  // none when no answer came

  bool too_many() const;
  // The text for the user.
  std::string words() const;
};
using CognitoResult = std::expected<util::Json, Refusal>;

struct PendingLogin {
  std::string verifier;
  std::string state;
};

struct PendingCode {
  enum class Kind { sign_in, confirm };
  Kind kind = Kind::sign_in;
  std::optional<std::string> session;  // always set for sign_in
  std::string email;
};

struct CallbackOutcome {
  enum class Kind { exchange, relink, cancelled, refuse, ignored };
  Kind kind = Kind::ignored;
  std::string code;   // exchange
  std::string state;  // exchange
  std::string text;   // refuse
};

struct SignOutJob {
  std::optional<std::string> refresh_token;
  std::string revoke_url;
  std::string client_id;
  bool allow_loopback_http = false;
};

enum class RefreshOutcome { refreshed, nothing_to_do };

struct AuthConfig {
  std::string endpoint;     // the user pool's JSON interface, path "/"
  std::string hosted_base;  // "https://{hosted domain}": /oauth2/authorize, /token, /revoke
  std::string client_id;
  std::string redirect_uri;
  std::filesystem::path data_dir;  // where an older version's "auth_tokens.json" lies
  std::shared_ptr<Secrets> secrets;
  util::Clock* clock = nullptr;  // system clock when null
  // Tests run the identity provider on a loopback address over plain http.
  bool allow_loopback_http = false;

  // From the build-time settings, with the Secret Service as the store.
  static AuthConfig from_build(std::filesystem::path data_dir);
};

inline constexpr std::string_view TOKEN_FILE = "auth_tokens.json";

class AuthState {
 public:
  explicit AuthState(AuthConfig config);
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  // Called on every refused refresh, completed sign-in and sign-out (the dictation word count).
  void set_word_reporter_reset(std::function<void()> reset);

  // ---- session ----
  // The ID token, refreshed first when less than 60 s remain; waits for the saved sign-in.
  std::expected<std::string, std::string> token();
  std::expected<std::string, std::string> refresh(std::int64_t margin, std::int64_t now);
  std::expected<RefreshOutcome, std::string> refresh_if_due(std::int64_t now);
  void keep(const AuthTokens& tokens);
  void forget();
  // Reads the saved sign-in once; later and concurrent calls wait for that first read.
  void load();
  bool is_loaded() const { return loaded_.load(); }
  std::optional<AuthTokens> session() const;
  std::optional<AuthUser> saved_user() const;
  bool session_busy() const;
  // True only when the saved sign-in has been read and the tokens, read without waiting for
  // their lock, are none. A busy lock or an unread sign-in gives false; never blocks.
  bool known_signed_out() const;

  // ---- identity provider ----
  CognitoResult cognito(std::string_view operation, const util::Json& body) const;

  // ---- hosted (Google) sign-in ----
  std::string start_login(bool reset_linked);
  // What a callback link means. Only one that carries the waiting sign-in's state (a code goes to
  // the exchange, which checks it again) ends the sign-in; any other is ignored, whatever it
  // carries, and only its scheme, host and path are logged. The text of a refusal is Quill's own
  // for the error code (sign_in_error_text), never the link's description.
  CallbackOutcome callback(std::string_view link);
  // Takes the waiting sign-in out when `state` is its state, so that it is used once. With no
  // sign-in waiting ("No pending login") or another state ("State mismatch — possible CSRF")
  // nothing changes: the sign-in the user started keeps waiting for its own callback.
  std::expected<PendingLogin, std::string> take_pending_login(std::string_view state);
  // The waiting sign-in goes when `state` is its state (its own answer ended it); never waits.
  void drop_pending_login(std::string_view state);
  // The token exchange after a callback with a code and a state: of the sign-in taken out, or
  // of the one `state` names.
  std::expected<AuthUser, std::string> exchange(const std::string& code,
                                                const PendingLogin& pending);
  std::expected<AuthUser, std::string> exchange(const std::string& code, const std::string& state);
  std::expected<AuthUser, std::string> adopt(const AuthTokens& tokens);
  std::optional<PendingLogin> pending_login() const;

  // ---- e-mail code sign-in ----
  std::expected<void, std::string> send_code(std::string_view typed_email);
  std::expected<void, std::string> resend_code();
  std::expected<AuthUser, std::string> first_sign_in(std::string_view code);
  std::optional<int> code_length() const;
  std::optional<PendingCode> pending_code() const;

  // ---- sign-out ----
  SignOutJob sign_out();

  util::Notify& signed_out_notify() { return signed_out_notify_; }
  util::Notify& upkeep_wake() { return upkeep_wake_; }
  util::Notify& warm_up_wake() { return warm_up_wake_; }
  // The voice-model setup waits on this between attempts (the setup step hands it the same
  // one); retry_voice_setup signals it. A signal given while nobody waits is kept.
  const std::shared_ptr<util::Notify>& voice_setup_retry() const { return voice_setup_retry_; }

  const AuthConfig& config() const { return config_; }
  util::Clock& clock() const { return *config_.clock; }
  std::int64_t now_unix() const;
  std::string revoke_url() const;

 private:
  void refused(std::optional<AuthTokens>& slot);
  std::string refresh_failed(std::optional<AuthTokens>& slot, const Refusal& refusal);
  std::expected<PendingCode, std::string> sign_up(const std::string& email);
  std::expected<PendingCode, std::string> resend_confirmation(const std::string& email,
                                                              std::optional<std::string> session);
  std::expected<AuthUser, std::string> sign_in_with(const util::Json& answer);
  std::expected<AuthUser, std::string> code_refusal(const Refusal& refusal);
  std::expected<AuthUser, std::string> confirmed_without_sign_in(const std::string& email,
                                                                 bool log_line);
  void word_reset();

  AuthConfig config_;
  bool secure_ = true;

  mutable std::shared_mutex session_mutex_;
  std::optional<AuthTokens> session_;

  mutable std::mutex saved_user_mutex_;
  std::optional<AuthUser> saved_user_;

  std::mutex load_mutex_;
  std::atomic<bool> loaded_{false};

  std::mutex refresh_lock_;

  util::Notify signed_out_notify_;
  util::Notify upkeep_wake_;
  util::Notify warm_up_wake_;
  std::shared_ptr<util::Notify> voice_setup_retry_ = std::make_shared<util::Notify>();

  mutable std::shared_mutex pending_login_mutex_;
  std::optional<PendingLogin> pending_login_;
  std::atomic<bool> linked_retry_{false};

  mutable std::shared_mutex pending_code_mutex_;
  std::optional<PendingCode> pending_code_;

  std::mutex hooks_mutex_;
  std::function<void()> word_reporter_reset_;
};

namespace auth {

// The client of every sign-in request: 15 s per request, no pooling, no client header.
HttpClient& http_client();

std::optional<AuthTokens> tokens_from(const util::Json& result,
                                      const std::optional<std::string>& fallback, std::int64_t now);
// The payload of a JSON Web Token (the signature is not checked).
std::expected<util::Json, std::string> claims(std::string_view token);
std::expected<AuthUser, std::string> decode_user_from_id_token(std::string_view id_token);

std::expected<void, std::string> store_sign_in(const std::filesystem::path& data_dir,
                                               Secrets& store, const AuthTokens& session);
std::optional<std::pair<AuthTokens, AuthUser>> saved_sign_in(const std::filesystem::path& data_dir,
                                                             Secrets& store);

// "{what}: not valid JSON (...)" naming at most a byte position: for replies that hold tokens
// or addresses, whose bytes must not reach a log line or the interface.
std::string unreadable_json(std::string_view what, const util::ParseFailure& failure);

std::string percent_encode(std::string_view text);
bool is_callback(std::string_view link, std::string_view scheme);
std::optional<std::string> query_param(std::string_view link, std::string_view key);
std::string redact_emails(std::string_view text);
// What the interface says for the error code of the sign-in's own answer: "Google sign-in didn't
// finish: " and Quill's words for it.
std::string sign_in_error_text(std::string_view error);
std::vector<std::pair<std::string, std::string>> token_form(const std::string& code,
                                                            const std::string& verifier,
                                                            const std::string& client_id,
                                                            const std::string& redirect_uri);
// The first run of exactly n ASCII digits that is not part of a longer run.
std::optional<std::string> code_in(std::string_view text, std::size_t n);

// Posts the refresh token to the revoke endpoint (5 s) and logs the outcome.
void revoke(const SignOutJob& job);

// Opens `url` in the desktop's browser through xdg-open, the address passed as one argument
// (never through a shell). An error text with the system's message when it can't start.
std::expected<void, std::string> open_in_browser(const std::string& url);
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// What the sign-in flows tell the interface.
struct SignInUi {
  std::function<void(std::string_view event, const util::Json& payload)> emit;
  std::function<void()> focus_main;
  BrowserOpener open_browser;  // open_in_browser when empty
  // Runs a detached task (the runtime's blocking pool when empty).
  std::function<void(std::function<void()>)> spawn;
};

// Asks for the authorize address and opens it; "Failed to open browser: {}" on failure.
std::expected<void, std::string> open_google(AuthState& auth, bool reset_linked,
                                             const BrowserOpener& opener);
// The deep-link callback: acts on AuthState::callback's outcome.
void sign_in_callback(AuthState& auth, std::string_view link, const SignInUi& ui);
// The detached exchange after a callback with a code and a state; reports through events.
void sign_in_exchange(AuthState& auth, const std::string& code, const std::string& state,
                      const SignInUi& ui);
// The body of the verify command: the user's JSON text, or the error text.
std::expected<std::string, std::string> verify_sign_in_code(AuthState& auth, std::string_view code);

// The upkeep delay after an outcome: 30 s after success, doubled after an error up to 240 s.
std::chrono::seconds next_upkeep_delay(std::chrono::seconds delay, bool failed);
// Keeps the session fresh until `stop` is requested.
void session_upkeep(AuthState& auth, const Api& api, std::stop_token stop);
// Warms the API connection after each completed sign-in until `stop` is requested.
void warm_up_after_sign_in(AuthState& auth, const Api& api, std::stop_token stop);

}  // namespace auth
}  // namespace quill::cloud
