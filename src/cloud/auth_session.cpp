// Sign-out with the revoke of the refresh token, and the background upkeep of the session.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "cloud/api.h"
#include "cloud/auth.h"
#include "cloud/auth_log.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::cloud {
// Ends the session here and leaves the revoke to the returned job, so the caller can run it on
// another thread. The token is copied out before the reset, since afterwards nothing holds it.
SignOutJob AuthState::sign_out() {
  // Without this, a sign-in still waiting unread in the store would be forgotten without being
  // revoked.
  load();
  std::optional<std::string> refresh_token;
  {
    std::shared_lock lock(session_mutex_);
    if (session_) refresh_token = session_->refresh_token;
  }
  {
    std::unique_lock lock(session_mutex_);
    session_.reset();
  }
  forget();
  word_reset();
  return SignOutJob{std::move(refresh_token), revoke_url(), config_.client_id,
                    config_.allow_loopback_http};
}

// Reports only to the log, as the local sign-out is already done. A missing or empty token sends
// nothing, and just a 2xx answer counts as 1.
void auth::revoke(const SignOutJob& job) {
  int revoked = 0;
  if (job.refresh_token && !job.refresh_token->empty()) {
    if (!secure_address(job.revoke_url, job.allow_loopback_http)) {
      auth_log()->warn("auth: revoke got no answer");
    } else {
      HttpRequest request;
      request.method = "POST";
      request.url = job.revoke_url;
      request.header("Content-Type", "application/x-www-form-urlencoded");
      request.body = form_encode({{"token", *job.refresh_token}, {"client_id", job.client_id}});
      request.timeout = std::chrono::seconds(5);
      auto response = http_client().send(request);
      if (!response) {
        auth_log()->warn("auth: revoke got no answer");
      } else if (response->status >= 200 && response->status <= 299) {
        revoked = 1;
      } else {
        auth_log()->warn("auth: revoke got {}", status_text(response->status));
      }
    }
  }
  auth_log()->info("auth: sign-out, {} refresh token(s) revoked", revoked);
}

// Repeated failures from 30 s give 60, 120, 240 and then stay at 240; one success returns to 30.
std::chrono::seconds auth::next_upkeep_delay(std::chrono::seconds delay, bool failed) {
  constexpr std::chrono::seconds base{30};
  if (!failed) return base;
  return std::min(delay * 2, base * 8);
}

void auth::session_upkeep(AuthState& auth, const Api& api, std::stop_token stop) {
  // Ends the timed wait below at once on a stop, which could otherwise go unnoticed for up to 240
  // s.
  std::stop_callback wake(stop, [&auth] { auth.upkeep_wake().notify_one(); });
  auth.load();
  if (stop.stop_requested()) return;
  if (auth.session() || auth.session_busy()) {
    // The warm-up and the first check run side by side; both outcomes are ignored (a warm-up
    // that could not start too). The warm-up is joined when `warm` goes out of scope.
    auto warm = util::spawn_thread("session-warm-up", 0, [&api] { api.warm_up(); });
    (void)auth.refresh_if_due(auth.now_unix());
  }
  std::chrono::seconds delay{30};
  util::Clock& clock = auth.clock();
  while (!stop.stop_requested()) {
    auth.upkeep_wake().notified_until(clock.deadline_after(delay), clock);
    if (stop.stop_requested()) break;
    auto outcome = auth.refresh_if_due(auth.now_unix());
    // Having nothing to refresh is a success too, so it also resets the delay.
    delay = next_upkeep_delay(delay, !outcome.has_value());
  }
}

void auth::warm_up_after_sign_in(AuthState& auth, const Api& api, std::stop_token stop) {
  std::stop_callback wake(stop, [&auth] { auth.warm_up_wake().notify_one(); });
  while (!stop.stop_requested()) {
    // A stop uses the same notification as a sign-in, so the flag is checked again before warming
    // up.
    auth.warm_up_wake().notified();
    if (stop.stop_requested()) break;
    api.warm_up();
  }
}

}  // namespace quill::cloud
