/*
 * Keeps the sign-in session: it reads the saved sign-in once, hands out the id token and renews it
 * at the identity provider. token() loads, then gives the held token or goes through refresh();
 * refresh_if_due() renews earlier but doesn't load. refresh() sends through cognito(), which gives
 * JSON or a Refusal, and tokens_from() turns the JSON into a new session. refresh_lock_ and
 * load_mutex_ are each taken before session_mutex_, and session_mutex_ is free during the network
 * call, so readers aren't held up by it. The helpers at the end read the user from a token's
 * claims.
 */
#include "cloud/auth.h"

#include <chrono>

#include <fmt/format.h>

#include "cloud/auth_log.h"
#include "quill/build_settings.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/test_switch.h"

namespace quill::cloud {
namespace {

std::string hosted_base_from(std::string_view domain) {
  if (domain.starts_with("https://") || domain.starts_with("http://")) {
    std::string out(domain);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  }
  return fmt::format("https://{}", domain);
}

void perf_auth_token(std::chrono::steady_clock::duration spent, bool refreshed) {
  // Checked first so that a switched-off log costs no formatting on each token request.
  if (!util::log_enabled("perf", spdlog::level::info)) return;
  const double ms = std::chrono::duration<double, std::milli>(spent).count();
  util::logger("perf")->info(
      fmt::format("perf: auth_token ms={:.1f} refreshed={}", ms, refreshed ? 1 : 0));
}

}  // namespace

util::Json AuthUser::to_json() const {
  util::Json j = util::Json::object();
  j["userId"] = user_id;
  j["email"] = email;
  j["name"] = name;
  return j;
}

AuthConfig AuthConfig::from_build(std::filesystem::path data_dir) {
  AuthConfig c;
  c.endpoint = fmt::format("https://cognito-idp.{}.amazonaws.com/", build::COGNITO_REGION);
  c.hosted_base = hosted_base_from(build::COGNITO_DOMAIN);
  c.client_id = build::COGNITO_CLIENT_ID;
  // An empty redirect setting falls back to the signed-in page of the web app.
  c.redirect_uri = std::string_view(build::REDIRECT_URI).empty()
                       ? fmt::format("{}/signed-in", build::WEB_APP_URL)
                       : std::string(build::REDIRECT_URI);
  c.data_dir = std::move(data_dir);
  c.secrets = std::make_shared<Keychain>(build::BUNDLE_ID);
  // The test switch's stand-in cloud on this machine (util/test_switch.h).
  if (auto cloud = util::test_switch::cloud()) {
    // The endpoint is posted to as it stands and so gets its slash here, while hosted_base has
    // paths appended and must not end in one.
    c.endpoint = *cloud + "/";
    c.hosted_base = *cloud;
    c.allow_loopback_http = true;
  }
  return c;
}

AuthState::AuthState(AuthConfig config) : config_(std::move(config)) {
  // Fills in what the config left out: the system clock, and a store in memory, which keeps a
  // sign-in no longer than the process lives.
  if (!config_.clock) config_.clock = &util::system_clock();
  if (!config_.secrets) config_.secrets = std::make_shared<MemorySecrets>();
  // Both addresses must pass, since the refresh token goes to the endpoint and revoke_url() is
  // built on the hosted base. A failure doesn't stop construction; cognito() checks the flag and
  // then sends nothing.
  secure_ = secure_address(config_.endpoint, config_.allow_loopback_http) &&
            secure_address(config_.hosted_base, config_.allow_loopback_http);
  if (!secure_) auth_log()->error("auth: the sign-in addresses are not https; sign-in is off");
}

void AuthState::set_word_reporter_reset(std::function<void()> reset) {
  std::lock_guard lock(hooks_mutex_);
  word_reporter_reset_ = std::move(reset);
}

void AuthState::word_reset() {
  // The hook is copied under the lock and called after it is released, so it can run for long or
  // set a new hook without blocking on hooks_mutex_.
  std::function<void()> reset;
  {
    std::lock_guard lock(hooks_mutex_);
    reset = word_reporter_reset_;
  }
  if (reset) reset();
}

// Whole seconds of wall time, the unit of expires_at. It comes from the configured clock, so a
// test can move expiry.
std::int64_t AuthState::now_unix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             config_.clock->wall_now().time_since_epoch())
      .count();
}

std::string AuthState::revoke_url() const { return config_.hosted_base + "/oauth2/revoke"; }

std::optional<AuthTokens> AuthState::session() const {
  std::shared_lock lock(session_mutex_);
  return session_;
}

// Answers at once instead of waiting. The exclusive try fails while a reader or a writer holds the
// lock, so true means in use in either way, and the answer may be out of date as soon as it is
// given.
bool AuthState::session_busy() const {
  std::unique_lock lock(session_mutex_, std::try_to_lock);
  return !lock.owns_lock();
}

// True only when signed out is certain. Before the load has finished, or while a writer holds the
// session, it gives false, so false doesn't mean signed in.
bool AuthState::known_signed_out() const {
  if (!loaded_.load()) return false;
  std::shared_lock lock(session_mutex_, std::try_to_lock);
  return lock.owns_lock() && !session_;
}

std::optional<AuthUser> AuthState::saved_user() const {
  std::lock_guard lock(saved_user_mutex_);
  return saved_user_;
}

// ---- session ----

std::expected<std::string, std::string> AuthState::token() {
  // Measured with the steady clock, so a change of the system time can't distort the duration;
  // expiry uses the configured clock instead.
  const auto start = std::chrono::steady_clock::now();
  bool refreshed = false;
  load();
  std::expected<std::string, std::string> result;
  {
    std::shared_lock lock(session_mutex_);
    const std::int64_t now = now_unix();
    if (!session_) {
      // A token with 60 s or less left is renewed, so that it doesn't run out on its way to the
      // server. With expires_at 10000, it is still handed out at 9939 and renewed from 9940 on.
      result = std::unexpected(std::string("Not authenticated"));
    } else if (now >= session_->expires_at - 60) {
      // refresh() locks this mutex exclusively, so keeping the shared lock here would deadlock.
      lock.unlock();
      refreshed = true;
      result = refresh(60, now);
    } else {
      result = session_->id_token;
    }
  }
  perf_auth_token(std::chrono::steady_clock::now() - start, refreshed);
  return result;
}

// Ends the session for good. The caller holds session_mutex_ exclusively and passes the session as
// the slot, so the reset hook run from here must not call anything that locks the session, such as
// session() or token(). The waiter is woken last, after the session and the stored sign-in have
// been dealt with.
void AuthState::refused(std::optional<AuthTokens>& slot) {
  slot.reset();
  forget();
  word_reset();
  auth_log()->warn("auth: refresh refused, signed out");
  signed_out_notify_.notify_one();
}

// Decides whether a failed renewal costs the user the session. Only the two kinds that reject the
// sign-in itself do; a lost connection has an empty kind and, like a server error, leaves the
// session for a later try.
std::string AuthState::refresh_failed(std::optional<AuthTokens>& slot, const Refusal& refusal) {
  if (refusal.kind == "NotAuthorizedException" || refusal.kind == "UserNotFoundException") {
    refused(slot);
    return "Session expired, please sign in again";
  }
  auth_log()->warn("auth: refresh failed, keeping the session");
  return "Refresh failed";
}

// Renews the session when no more than margin seconds are left at now, and gives the id token.
// Holding refresh_lock_ throughout means one renewal runs at a time, and callers that queued
// behind it meet the new session at the check below.
std::expected<std::string, std::string> AuthState::refresh(std::int64_t margin, std::int64_t now) {
  std::lock_guard refresh_guard(refresh_lock_);
  std::string used;
  {
    std::unique_lock lock(session_mutex_);
    if (!session_) return std::unexpected(std::string("Not authenticated"));
    // Another caller may have renewed while this one waited for the lock. With margin 60, now 9950
    // and an expiry moved from 10000 to 13600, the new token is returned without a second request.
    if (now < session_->expires_at - margin) return session_->id_token;
    // Without a refresh token the session can't be renewed by any later try, so it ends here.
    if (session_->refresh_token.empty()) {
      refused(session_);
      return std::unexpected(std::string("No refresh token available"));
    }
    // Copied so that the lock can be dropped for the request and the session recognised again
    // afterwards.
    used = session_->refresh_token;
  }

  util::Json body = util::Json::object();
  body["AuthFlow"] = "REFRESH_TOKEN_AUTH";
  body["ClientId"] = config_.client_id;
  body["AuthParameters"] = util::Json{{"REFRESH_TOKEN", used}};
  const CognitoResult answer = cognito("InitiateAuth", body);

  std::unique_lock lock(session_mutex_);
  // The user may have signed out or in again during the request. The answer applies only if the
  // session still has the refresh token that was sent; otherwise a late refusal would end a new
  // session, or late tokens would bring back one that was ended.
  const bool same = session_ && session_->refresh_token == used;
  if (!answer) {
    if (same) return std::unexpected(refresh_failed(session_, answer.error()));
    return std::unexpected(std::string("Refresh failed"));
  }
  const util::Json* result = nullptr;
  if (answer->is_object()) {
    auto it = answer->find("AuthenticationResult");
    if (it != answer->end()) result = &*it;
  }
  // The answer may leave out the refresh token, in which case the one just used stays in force.
  // Expiry is counted from the time now and not from the argument, which was read before the
  // request.
  auto fresh = auth::tokens_from(result ? *result : util::Json(), used, now_unix());
  if (!fresh) return std::unexpected(std::string("Refresh failed (no tokens)"));
  if (!same) return std::unexpected(std::string("Not authenticated"));
  // The store is written only when the refresh token changed. New id and access tokens alone stay
  // in memory, and the stored refresh token can replace them after a restart.
  if (fresh->refresh_token != used) keep(*fresh);
  session_ = *fresh;
  return fresh->id_token;
}

// Renews ahead of need, from 300 s before expiry, so that token() seldom has to wait for the
// network. It doesn't load the saved sign-in, so before a load it finds no session and has nothing
// to do.
std::expected<RefreshOutcome, std::string> AuthState::refresh_if_due(std::int64_t now) {
  {
    std::shared_lock lock(session_mutex_);
    if (!session_ || now < session_->expires_at - 300) return RefreshOutcome::nothing_to_do;
  }
  auto r = refresh(300, now);
  if (!r) return std::unexpected(r.error());
  return RefreshOutcome::refreshed;
}

// A failed save is logged and otherwise ignored: the session in memory goes on working for this
// run.
void AuthState::keep(const AuthTokens& tokens) {
  if (auto r = auth::store_sign_in(config_.data_dir, *config_.secrets, tokens); !r)
    auth_log()->error("auth: couldn't save the sign-in to the store: {}", r.error());
}

void AuthState::forget() {
  if (auto r = config_.secrets->remove(); !r)
    auth_log()->error("auth: couldn't remove the sign-in from the store: {}", r.error());
  // Taking an error code keeps remove from throwing, and a token file that doesn't exist is no
  // error.
  std::error_code ec;
  std::filesystem::remove(config_.data_dir / TOKEN_FILE, ec);
}

// Reads the saved sign-in once, however many threads ask. The flag is tested before the lock to
// keep later calls cheap, and again under it because another thread may have finished the load in
// the meantime.
void AuthState::load() {
  if (loaded_.load()) return;
  std::lock_guard guard(load_mutex_);
  if (loaded_.load()) return;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::pair<AuthTokens, AuthUser>> saved;
  try {
    saved = auth::saved_sign_in(config_.data_dir, *config_.secrets);
  } catch (...) {
    saved.reset();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  auth_log()->debug("startup: saved sign-in read in {:.1f}ms", ms);
  if (saved) {
    {
      std::lock_guard lock(saved_user_mutex_);
      // A user that is already set is kept over the one from the store.
      if (!saved_user_) saved_user_ = saved->second;
    }
    std::unique_lock lock(session_mutex_);
    session_ = std::move(saved->first);
  }
  // Set last: known_signed_out() trusts this flag, and would report signed out too early if it
  // were set before the session was in place.
  loaded_.store(true);
}

// ---- identity provider ----

bool Refusal::too_many() const {
  return kind == "TooManyFailedAttemptsException" || kind == "TooManyRequestsException" ||
         kind == "LimitExceededException" || message.find("attempts") != std::string::npos;
}

std::string Refusal::words() const {
  // Tested before the wrong-code case, so a limit that is reported only in the message still gets
  // these words.
  if (too_many()) return "Too many tries";
  if (!status) return "Login request failed: no answer";
  if (kind == "CodeMismatchException") return "Wrong code";
  return fmt::format("Sign-in failed ({} {})", *status, kind);
}

HttpClient& auth::http_client() {
  // Leaked: a sign-out's revoke (or any sign-in call) still on a worker thread when the program
  // exits must not find the client destroyed by the exit's static destructors.
  static auto* client = new HttpClient([] {
    ClientOptions o;
    o.default_timeout = std::chrono::seconds(15);
    o.pooled = false;
    return o;
  }());
  return *client;
}

// Sends one operation to the identity provider. A Refusal without a status means no answer came,
// which words() and refresh_failed() treat differently from a refusal by the provider.
CognitoResult AuthState::cognito(std::string_view operation, const util::Json& body) const {
  if (!secure_) {
    auth_log()->warn("sign-in: {} got no answer: {}", operation, "the address is not https");
    return std::unexpected(Refusal{});
  }
  HttpRequest request;
  request.method = "POST";
  request.url = config_.endpoint;
  request.header("Content-Type", "application/x-amz-json-1.1");
  // The operation is chosen by this header; the address is the same for all of them.
  request.header("X-Amz-Target", fmt::format("AWSCognitoIdentityProviderService.{}", operation));
  request.body = util::to_compact(body);
  request.timeout = std::chrono::seconds(15);
  auto response = auth::http_client().send(request);
  if (!response) {
    auth_log()->warn("sign-in: {} got no answer: {}", operation, response.error().message);
    return std::unexpected(Refusal{});
  }
  // A body that isn't JSON becomes null. With a success status that null is returned as the
  // answer, and it is left to the caller to find the tokens absent.
  util::Json json = util::parse_or(response->body, util::Json());
  if (response->status >= 200 && response->status <= 299) return json;
  Refusal refusal;
  refusal.status = static_cast<std::uint16_t>(response->status);
  if (json.is_object()) {
    if (auto it = json.find("__type"); it != json.end() && it->is_string()) {
      const auto type = it->get<std::string>();
      // The type can have a prefix ending in a hash sign: "some.prefix#NotAuthorizedException"
      // gives "NotAuthorizedException", the form the comparisons elsewhere use.
      const auto hash = type.rfind('#');
      refusal.kind = hash == std::string::npos ? type : type.substr(hash + 1);
    }
    if (auto it = json.find("message"); it != json.end() && it->is_string())
      refusal.message = it->get<std::string>();
  }
  // Logs the status and kind but not the provider's message or the body.
  auth_log()->warn("sign-in: {} got {} {}", operation, status_text(response->status), refusal.kind);
  return std::unexpected(refusal);
}

// ---- token helpers ----

std::optional<AuthTokens> auth::tokens_from(const util::Json& result,
                                            const std::optional<std::string>& fallback,
                                            std::int64_t now) {
  // Gives all the tokens or none. A result that isn't an object, or lacks one of the three as
  // text, gives none, though the refresh token may come from the fallback.
  if (!result.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = result.find(key);
    if (it == result.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  AuthTokens t;
  auto id = text("IdToken");
  if (!id) return std::nullopt;
  auto access = text("AccessToken");
  if (!access) return std::nullopt;
  auto refresh = text("RefreshToken");
  if (!refresh) refresh = fallback;
  if (!refresh) return std::nullopt;
  t.id_token = std::move(*id);
  t.access_token = std::move(*access);
  t.refresh_token = std::move(*refresh);
  // One hour is assumed when the answer doesn't give a usable lifetime. With ExpiresIn 300 and now
  // 1000, the expiry is 1300 instead of 4600.
  t.expires_at = now + 3600;
  if (auto it = result.find("ExpiresIn"); it != result.end()) {
    if (it->is_number_integer()) {
      t.expires_at = now + it->get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      t.expires_at = now + static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
  }
  return t;
}

std::string auth::unreadable_json(std::string_view what, const util::ParseFailure& failure) {
  switch (failure.kind) {
    case util::ParseFailure::Kind::too_deep:
      return fmt::format("{}: not valid JSON (nested too deeply)", what);
    case util::ParseFailure::Kind::nul_byte:
      return fmt::format("{}: not valid JSON (NUL byte at byte {})", what, failure.byte);
    case util::ParseFailure::Kind::syntax:
      break;
  }
  return fmt::format("{}: not valid JSON (stopped at byte {})", what, failure.byte);
}

// Gives the JSON in the middle part of a three-part token. The first and last parts are counted
// but not read, so this says what the token claims and not whether its signature is right.
std::expected<util::Json, std::string> auth::claims(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    // The last part has no dot after it, and passing npos as the length takes all that is left.
    // Empty parts count too: "a..c" has three parts and "a.b" two.
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::unexpected(std::string("Invalid token format"));
  const auto payload = parts[1];
  // Tokens carry base64url without padding, so an equals sign is refused here with its own message
  // before decoding.
  if (payload.find('=') != std::string_view::npos)
    return std::unexpected(std::string("Failed to decode token: Invalid padding"));
  auto bytes = util::base64url_decode(payload);
  if (!bytes) return std::unexpected(fmt::format("Failed to decode token: {}", bytes.error()));
  // The claims hold the user's address: say where reading stopped, quote nothing.
  auto parsed = util::parse_located(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return std::unexpected(unreadable_json("Failed to parse token", parsed.error()));
  return std::move(*parsed);
}

// Fails only when the token can't be read. Claims that are absent or not text become empty
// strings, so callers must be ready for an empty user_id or email.
std::expected<AuthUser, std::string> auth::decode_user_from_id_token(std::string_view id_token) {
  auto c = claims(id_token);
  if (!c) return std::unexpected(c.error());
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!c->is_object()) return std::nullopt;
    auto it = c->find(key);
    if (it == c->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  AuthUser user;
  user.user_id = text("sub").value_or("");
  user.email = text("email").value_or("");
  // The user name stands in only when there is no name claim in text form; a name that is present
  // but empty is kept.
  if (auto name = text("name")) {
    user.name = *name;
  } else {
    user.name = text("cognito:username").value_or("");
  }
  return user;
}

}  // namespace quill::cloud
