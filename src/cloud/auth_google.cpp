// The hosted sign-in (Google through the identity provider's pages): the authorization-code
// flow with a PKCE proof and a random state, the deep-link callback and the token exchange.
#include <cstring>

#include <fmt/format.h>

#include "cloud/auth.h"
#include "cloud/auth_log.h"
#include "util/ascii.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/process.h"
#include "util/runtime.h"
#include "util/text.h"

namespace quill::cloud {
namespace {

auto root_log() { return util::logger("larkwell_desktop"); }

// The -1 lets form_decode test both digits before it combines them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so a "%" that comes out of an escape isn't decoded again. "%2B" gives
// 2 * 16 + 11 = 43, a plus sign, while a bare "+" gives a space. A broken or cut-off escape, as in
// "100%" or "%4", stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      // Skips the two digits; the loop's own step skips the "%".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Scheme, authority, path and query of a link such as "larkwell://auth/callback?code=1".
struct Link {
  std::string scheme;
  // Kept as written, unlike the scheme, so a comparison has to fold the case itself.
  std::string host;
  std::string path;
  // None without a "?", empty text when nothing follows it.
  std::optional<std::string> query;
};

// Splits without judging: only a link with no colon, or with nothing before it, is turned down.
// Whether the parts are the expected ones is for is_callback to say.
std::optional<Link> parse_link(std::string_view link) {
  const auto colon = link.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Link out;
  out.scheme = util::ascii_lower(link.substr(0, colon));
  std::string_view rest = link.substr(colon + 1);
  // Cut off before the query is looked for. Otherwise a "?" inside the fragment would start a
  // query, and a fragment after the query would stick to its last value.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//" the host stays empty and the whole rest is the path, so "larkwell:auth/callback"
  // doesn't pass is_callback.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    out.host = std::string(rest.substr(0, slash));
    out.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  } else {
    out.path = std::string(rest);
  }
  return out;
}

// "{scheme}://{host}{path}": what of a link from outside may reach the log.
std::string reduced_link(std::string_view link) {
  auto l = parse_link(link);
  // A fixed text, so that input which can't be split isn't copied into the log.
  if (!l) return "(not a link)";
  return fmt::format("{}://{}{}", l->scheme, l->host, l->path);
}

}  // namespace

std::string auth::percent_encode(std::string_view text) {
  std::string out;
  // The bytes must be unsigned: a byte above 127 in a signed char would be negative and wouldn't
  // format as two hex digits. "é" in UTF-8 becomes "%C3%A9", and a space becomes "%20", not "+".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool auth::is_callback(std::string_view link, std::string_view scheme) {
  auto l = parse_link(link);
  if (!l || l->scheme != util::ascii_lower(scheme)) return false;
  if (util::ascii_lower(l->host) != "auth") return false;
  std::string_view path = l->path;
  if (path.ends_with('/')) path.remove_suffix(1);
  return path == "/callback";
}

// The first matching key wins, and keys are compared after decoding. For "code", the query
// "a&code=x%20y" gives "x y". A key without "=" gives empty text, which callers can tell from
// none, the result for an absent key.
std::optional<std::string> auth::query_param(std::string_view link, std::string_view key) {
  auto l = parse_link(link);
  if (!l || !l->query) return std::nullopt;
  std::string_view q = *l->query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Moves on before the two `continue` lines below; after them, an empty pair or another key
    // would be looked at forever.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string k = form_decode(pair.substr(0, eq));
    if (k != key) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string auth::redact_emails(std::string_view text) {
  const auto words = util::whitespace_words(text);
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    if (w.find(U'@') != std::u32string::npos) {
      out += "[email]";
    } else {
      out += util::to_utf8(w);
    }
  }
  return out;
}

// The values are plain here; form_encode escapes them later. The redirect address has to be the
// one the authorize address carried, and the verifier is the text whose hash went out as the
// challenge.
std::vector<std::pair<std::string, std::string>> auth::token_form(const std::string& code,
                                                                  const std::string& verifier,
                                                                  const std::string& client_id,
                                                                  const std::string& redirect_uri) {
  return {{"grant_type", "authorization_code"},
          {"client_id", client_id},
          {"code", code},
          {"redirect_uri", redirect_uri},
          {"code_verifier", verifier}};
}

std::string AuthState::start_login(bool reset_linked) {
  // Only a fresh start clears the mark. The restart after a linked account passes false, so a
  // second "linked" answer ends the sign-in instead of starting it over and over.
  if (reset_linked) linked_retry_.store(false);
  const auto verifier = util::base64url_encode(util::random_bytes(32));
  // The hash is taken over the verifier's text, not over the 32 random bytes, because the provider
  // repeats it on the text that the exchange posts.
  const auto digest = util::sha256(std::string_view(verifier));
  const auto challenge = util::base64url_encode(std::span<const std::uint8_t>(digest));
  const auto state = util::base64url_encode(util::random_bytes(16));
  const auto redirect = auth::percent_encode(config_.redirect_uri);
  // Only the redirect address is escaped. The challenge and the state are base64url already, and
  // the client id goes in as it is, so it must not hold characters with a meaning in a query.
  const auto url = fmt::format(
      "{}/oauth2/authorize?response_type=code&client_id={}&redirect_uri={}&scope=openid+email+"
      "profile&code_challenge={}&code_challenge_method=S256&state={}&identity_provider=Google",
      config_.hosted_base, config_.client_id, redirect, challenge, state);
  std::unique_lock lock(pending_login_mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    // Replaces a sign-in that was still waiting. A callback from the earlier browser page then
    // fails the state comparison and is ignored.
    pending_login_ = PendingLogin{verifier, state};
  } else {
    auth_log()->warn("pkce lock contention during start_login");
  }
  return url;
}

std::optional<PendingLogin> AuthState::pending_login() const {
  std::shared_lock lock(pending_login_mutex_);
  return pending_login_;
}

CallbackOutcome AuthState::callback(std::string_view link) {
  // Any web page or program may open a link of the scheme, with any code, error and text in it.
  // Only the state of the sign-in that waits, which only the sign-in pages were given, makes a
  // link its answer; any other changes nothing and shows nothing, and its log line names where
  // it pointed, never what it carried.
  const std::string where = reduced_link(link);
  const auto code = auth::query_param(link, "code");
  const auto state = auth::query_param(link, "state");
  // Stays false only when the lock was busy: with the lock held, each path either returns or sets
  // it.
  bool checked = false;
  {
    // The block ends before the calls to drop_pending_login below, which need the same mutex
    // exclusively and couldn't get it while this shared lock is held.
    std::shared_lock lock(pending_login_mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (!pending_login_) {
        auth_log()->warn("sign-in: callback with no sign-in started, ignored: {}", where);
        return {CallbackOutcome::Kind::ignored, {}, {}, {}};
      }
      if (!state) {
        auth_log()->warn("sign-in: callback without the waiting sign-in's state, ignored: {}",
                         where);
        return {CallbackOutcome::Kind::ignored, {}, {}, {}};
      }
      if (pending_login_->state != *state) {
        auth_log()->warn(
            "sign-in: callback of another sign-in than the one waiting (state mismatch), ignored: "
            "{}",
            where);
        return {CallbackOutcome::Kind::ignored, {}, {}, {}};
      }
      checked = true;
    }
  }
  // A code goes to the exchange, which checks the state again under its lock (this look never
  // waits, and a busy lock is no answer).
  if (code && state) return {CallbackOutcome::Kind::exchange, *code, *state, {}};
  // Past this check `state` is known to hold a value, which the `*state` uses below rely on.
  if (!checked) {
    auth_log()->warn("sign-in: callback while the sign-in was being changed, ignored: {}", where);
    return {CallbackOutcome::Kind::ignored, {}, {}, {}};
  }
  // The waiting sign-in's own answer, without a code: it ends here.
  auto error = auth::query_param(link, "error");
  if (!error) {
    auth_log()->warn("sign-in: missing code or state in callback");
    drop_pending_login(*state);
    return {CallbackOutcome::Kind::refuse, {}, {}, "Missing code or state in callback"};
  }
  // Both texts come out of the link and may name an account, so addresses are masked before the
  // log line. The description is only logged and searched, not shown to the user.
  const auto shown_error = auth::redact_emails(*error);
  const auto description =
      auth::redact_emails(auth::query_param(link, "error_description").value_or(""));
  auth_log()->warn("sign-in: Google came back with {}: {}", shown_error, description);
  if (util::to_lower(description).find("accounts have been linked") != std::string::npos) {
    // exchange returns the earlier value: the first "linked" answer finds false and starts again,
    // the next finds true and is refused. The waiting sign-in isn't dropped for a restart, since
    // start_login puts a new one in its place.
    if (!linked_retry_.exchange(true)) return {CallbackOutcome::Kind::relink, {}, {}, {}};
    drop_pending_login(*state);
    return {CallbackOutcome::Kind::refuse, {}, {}, "Google sign-in didn't finish"};
  }
  // Before both returns, since a cancelled sign-in is as finished as a refused one. Cancelling has
  // an outcome of its own so that the interface needn't show an error.
  drop_pending_login(*state);
  if (*error == "access_denied") return {CallbackOutcome::Kind::cancelled, {}, {}, {}};
  return {CallbackOutcome::Kind::refuse, {}, {}, auth::sign_in_error_text(*error)};
}

void AuthState::drop_pending_login(std::string_view state) {
  std::unique_lock lock(pending_login_mutex_, std::try_to_lock);
  // The state is compared again because a new start_login may have replaced the record since
  // callback looked; that newer sign-in must stay. A busy lock leaves everything as it is.
  if (lock.owns_lock() && pending_login_ && pending_login_->state == state) pending_login_.reset();
}

std::string auth::sign_in_error_text(std::string_view error) {
  // The error codes of the authorization answer (RFC 6749, 4.1.2.1), in Quill's own words: a
  // detail the interface ends with its own sentence ("Try again or use email.").
  constexpr std::string_view lead = "Google sign-in didn't finish: ";
  if (error == "temporarily_unavailable") return fmt::format("{}the sign-in service is busy", lead);
  if (error == "server_error") return fmt::format("{}the sign-in service had a problem", lead);
  if (error == "invalid_request" || error == "unauthorized_client" ||
      error == "unsupported_response_type" || error == "invalid_scope" ||
      error == "invalid_client" || error == "invalid_grant")
    return fmt::format("{}the sign-in service turned down Quill's request", lead);
  // An unknown code gets a general phrase and isn't quoted, since a link can carry any text in
  // that place.
  return fmt::format("{}the sign-in service reported an error", lead);
}

std::expected<AuthUser, std::string> AuthState::adopt(const AuthTokens& tokens) {
  // Ends the one-time read of the saved sign-in before the new session is put in place.
  load();
  auto user = auth::decode_user_from_id_token(tokens.id_token);
  // Returns before anything is kept: an ID token that can't be decoded leaves the stored sign-in
  // and the session in memory unchanged.
  if (!user) return std::unexpected(user.error());
  keep(tokens);
  {
    // Held for the assignment alone, after keep has returned, so readers of the session don't wait
    // for the credential store.
    std::unique_lock lock(session_mutex_);
    session_ = tokens;
  }
  word_reset();
  // Comes after the assignment, so the task it wakes finds the new tokens.
  warm_up_wake_.notify_one();
  return user;
}

// Waits for the lock, unlike callback's look, because this is the check that decides.
std::expected<PendingLogin, std::string> AuthState::take_pending_login(std::string_view state) {
  std::unique_lock lock(pending_login_mutex_);
  if (!pending_login_) return std::unexpected(std::string("No pending login"));
  // Compared before anything is taken: a callback of another sign-in leaves this one waiting.
  if (pending_login_->state != state)
    return std::unexpected(std::string("State mismatch — possible CSRF"));
  // Emptied and returned under one exclusive lock, so of two callbacks with the same state only
  // one gets the verifier.
  return std::exchange(pending_login_, std::nullopt).value();
}

std::expected<AuthUser, std::string> AuthState::exchange(const std::string& code,
                                                         const std::string& state) {
  auto pending = take_pending_login(state);
  if (!pending) return std::unexpected(pending.error());
  return exchange(code, *pending);
}

// The pending sign-in has been taken out by now and isn't put back on failure, so after an error
// the user has to start again with a new verifier and state.
std::expected<AuthUser, std::string> AuthState::exchange(const std::string& code,
                                                         const PendingLogin& pending) {
  // Checked before the request is built, because its body carries the code and the verifier.
  if (!secure_)
    return std::unexpected(std::string("Token exchange failed: the address is not https"));

  HttpRequest request;
  request.method = "POST";
  request.url = config_.hosted_base + "/oauth2/token";
  request.header("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_encode(
      auth::token_form(code, pending.verifier, config_.client_id, config_.redirect_uri));
  request.timeout = std::chrono::seconds(15);
  auto response = auth::http_client().send(request);
  if (!response)
    return std::unexpected(fmt::format("Token exchange failed: {}", response.error().message));
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("Token exchange failed ({}): {}",
                                       status_text(response->status), response->body));
  // The body holds the tokens: a failure names at most the byte where reading stopped, never
  // the bytes around it, as this text reaches the log and the interface.
  auto parsed = util::parse_located(response->body);
  if (!parsed) return std::unexpected(auth::unreadable_json("Token exchange failed", parsed.error()));
  const util::Json& body = *parsed;
  // A missing field and one that isn't text both become empty text. The check for the refresh
  // token below relies on this, and an empty ID token is left for adopt to decode.
  auto text = [&](const char* key) {
    if (!body.is_object()) return std::string();
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The lifetime used when the reply has none or has one that isn't a whole number, for instance
  // the text "3599".
  std::int64_t expires_in = 3600;
  if (body.is_object()) {
    if (auto it = body.find("expires_in"); it != body.end()) {
      if (it->is_number_integer()) {
        expires_in = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        expires_in = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
    }
  }
  // The lifetime becomes a point in time here. Received at 1700000000 with 3600, the token ends at
  // 1700003600, and token() refreshes it once less than 60 s remain, from 1700003541 on.
  AuthTokens tokens{text("id_token"), text("access_token"), text("refresh_token"),
                    now_unix() + expires_in};
  // Without a refresh token the session would end silently within the hour.
  if (tokens.refresh_token.empty())
    return std::unexpected(std::string("Sign-in failed (no refresh token)"));
  return adopt(tokens);
}

std::expected<void, std::string> auth::open_in_browser(const std::string& url) {
  // Reaped on a thread of its own: the caller doesn't wait for the browser.
  return util::spawn_detached({"xdg-open", url});
}

std::expected<void, std::string> auth::open_google(AuthState& auth, bool reset_linked,
                                                   const BrowserOpener& opener) {
  // Before the browser opens, so that the record is there when the answer comes back. If opening
  // fails the record stays, and the next start replaces it.
  const auto url = auth.start_login(reset_linked);
  auto opened = opener ? opener(url) : open_in_browser(url);
  if (!opened) {
    auth_log()->warn("sign-in: {}", opened.error());
    return std::unexpected(fmt::format("Failed to open browser: {}", opened.error()));
  }
  return {};
}

// Takes the pending sign-in out itself instead of passing the state to exchange. That keeps two
// failures apart: a callback that isn't the waiting one stays silent, while a failed exchange is
// reported as "auth-error".
void auth::sign_in_exchange(AuthState& auth, const std::string& code, const std::string& state,
                            const SignInUi& ui) {
  // A callback that raced another one past AuthState::callback's look: ignored as it would
  // have been there, without a word to the interface.
  auto pending = auth.take_pending_login(state);
  if (!pending) {
    root_log()->warn("sign-in: {}; the callback is ignored", pending.error());
    return;
  }
  root_log()->info("sign-in: token exchange started");
  auto user = auth.exchange(code, *pending);
  if (user) {
    root_log()->info("sign-in: signed in");
    // The payload is a JSON string that holds the user's JSON text, not an object, so the receiver
    // has to parse it once more.
    if (ui.emit) ui.emit("auth-success", util::Json(util::to_compact(user->to_json())));
    if (ui.focus_main) ui.focus_main();
  } else {
    root_log()->warn("sign-in: {}", user.error());
    if (ui.emit) ui.emit("auth-error", util::Json(user.error()));
  }
}

void auth::sign_in_callback(AuthState& auth, std::string_view link, const SignInUi& ui) {
  root_log()->info("sign-in: callback received");
  auto outcome = auth.callback(link);
  switch (outcome.kind) {
    case CallbackOutcome::Kind::exchange: {
      // The code, the state and `ui` are copied because this call may have returned before the
      // task runs. `auth` is held by reference and must outlive the task.
      auto task = [&auth, code = outcome.code, state = outcome.state, ui] {
        sign_in_exchange(auth, code, state, ui);
      };
      // The exchange can wait up to 15 s for the reply, so it is handed to another task and the
      // link's handler returns at once.
      if (ui.spawn) {
        ui.spawn(std::move(task));
      } else {
        util::runtime().spawn_blocking(std::move(task));
      }
      break;
    }
    case CallbackOutcome::Kind::relink: {
      root_log()->info("sign-in: Google linked to the email account, starting Google again");
      // Sent before the browser is opened, so that an error from opening it arrives after this
      // event and not before.
      if (ui.emit) ui.emit("auth-linked", util::Json());
      if (auto opened = open_google(auth, false, ui.open_browser); !opened && ui.emit)
        ui.emit("auth-error", util::Json(opened.error()));
      break;
    }
    case CallbackOutcome::Kind::cancelled:
      if (ui.emit) ui.emit("auth-cancelled", util::Json());
      break;
    case CallbackOutcome::Kind::refuse:
      if (ui.emit) ui.emit("auth-error", util::Json(outcome.text));
      break;
    // Nothing reaches the interface; callback has already logged the reason.
    case CallbackOutcome::Kind::ignored:
      break;
  }
}

}  // namespace quill::cloud
