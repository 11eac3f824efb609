// The one client of the cloud API: the pooled HTTPS client with the client header, the API and
// screen-stream addresses, and the Cloud switch. Copies are cheap and share the pool and the
// switch, so turning Cloud off stops every copy at once.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/http.h"
#include "util/clock.h"
#include "util/json.h"

namespace quill::cloud {

inline constexpr std::string_view CLIENT_HEADER = "x-larkwell-client";
// "desktop/" followed by the application version.
std::string client_header_value();

struct ApiConfig {
  std::string base;        // request paths are appended as they are
  std::string screen_url;  // may be empty
  // Tests point the client at a local server over plain http; the product never does.
  bool allow_loopback_http = false;
};

// Why an API call failed, in the classes the user is told about.
enum class CloudErrorKind {
  offline,        // no connection could be made
  cloud_off,      // Cloud is switched off (or the path is not one the client accepts); nothing sent
  session_ended,  // 401 or 403
  rate_limited,   // 429 again after the one wait and resend
  bad_reply,      // the answer's body can't be read
  server,         // any other error status, a time-out or another transport failure
};

struct CloudError {
  CloudErrorKind kind = CloudErrorKind::server;
  int status = 0;      // 0 when no answer came
  std::string detail;  // the client's description (or the path for a bad reply); never a token
  util::Json reply;    // the answer's JSON when an error status came with one, else null

  // The fixed sentence shown to the user for this class.
  std::string user_text() const;
};

inline constexpr std::string_view TEXT_OFFLINE =
    "No internet connection. Try again when you're connected.";
inline constexpr std::string_view TEXT_SESSION_ENDED =
    "Your session ended. Sign in again, then try again.";
inline constexpr std::string_view TEXT_SERVER = "Our servers had a problem. Try again in a minute.";
inline constexpr std::string_view TEXT_CLOUD_OFF = "Cloud is disabled";

// How long a call waits after a 429 answer before its one resend.
inline constexpr std::chrono::seconds RATE_LIMIT_WAIT{10};

// Sends through `send_once` (a callable giving std::expected<HttpResponse, E>); when the answer
// has the status 429, waits RATE_LIMIT_WAIT by `clock` and sends once more. The second answer is
// final, whatever it is. Each caller keeps its own failure classes and log lines.
template <class SendOnce>
auto send_with_resend(SendOnce&& send_once, util::Clock& clock) -> decltype(send_once()) {
  auto answer = send_once();
  if (answer && answer->status == 429) {
    clock.sleep_for(RATE_LIMIT_WAIT);
    answer = send_once();
  }
  return answer;
}

// The rungs of the status ladder every API caller tells apart.
enum class StatusRung {
  success,        // below 400
  session_ended,  // 401 or 403
  error_status,   // any other status of 400 or more (a second 429 included)
};
StatusRung status_rung(int status);

struct ApiCall {
  std::string method = "POST";
  std::string path;  // begins with "/"
  std::optional<util::Json> body;
  std::string token;  // bearer token; empty sends no authorisation
  std::chrono::milliseconds timeout{30'000};
  Headers headers;
  // A success answer with an empty body reads as null instead of a bad reply.
  bool empty_ok = false;
};

class Api {
 public:
  // The product's client, from the build-time settings. A client that can't be built (an
  // address that is not https) ends the process with "failed to build HTTP client".
  static Api create();
  // A client for the given addresses; an error when an address could leak a token (anything but
  // https, or plain http to a loopback address when the config allows it).
  static std::expected<Api, std::string> with(ApiConfig config);

  const std::string& base() const { return state_->config.base; }
  const std::string& screen_url() const { return state_->config.screen_url; }

  bool cloud_enabled() const { return state_->cloud.load(); }
  // Sets the switch and gives its previous value (one atomic swap).
  bool swap_cloud(bool enabled) const { return state_->cloud.exchange(enabled); }

  // A POST to `base` + path (path beginning with "/") or to the screen address given exactly;
  // none while Cloud is off or for any other path. Carries the client header (added when sent).
  std::optional<HttpRequest> post_llm(std::string_view path) const;

  // Adds "Authorization: Bearer {token}" when the request goes to this API's own addresses; a
  // request to anywhere else is refused with an error (and the token is not added).
  std::expected<void, std::string> authorize(HttpRequest& request, std::string_view token) const;

  // Sends a request to this API through the pooled client. Refused (a transport failure of kind
  // other, nothing sent) while Cloud is off or for an address that is not this API's.
  HttpResult send(const HttpRequest& request) const;

  // One HEAD to the bare base address with a 10 s time-out, so the pool holds a connection that
  // has finished its TLS handshake. Nothing is sent while Cloud is off; the outcome is ignored.
  void warm_up() const;

  // One authorised JSON call with the failure classes: 429 is answered by one wait of 10 s by
  // `clock` and one resend.
  std::expected<util::Json, CloudError> call(const ApiCall& call,
                                             util::Clock& clock = util::system_clock()) const;

 private:
  struct State {
    ApiConfig config;
    std::shared_ptr<HttpClient> client;
    std::atomic<bool> cloud{false};
  };
  explicit Api(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool own_address(std::string_view url) const;
  std::shared_ptr<State> state_;
};

// What turning Cloud on or off does beyond the switch; each hook may be empty (not registered).
struct CloudSwitchEffects {
  // Saves "cloudEnabled" in the settings store; an error text when it can't.
  std::function<std::expected<void, std::string>(bool enabled)> save_setting;
  std::function<void()> process_queued_notes;  // Cloud turned on
  std::function<void()> notes_cloud_changed;   // Cloud turned off: tell the meeting controller
  std::function<void(bool enabled)> set_tray_check;
  std::function<void(std::string_view event, const util::Json& payload)> emit;
};

// Turns the switch on or off; with the value it already holds nothing at all happens.
void set_cloud_enabled(const Api& api, bool enabled, const CloudSwitchEffects& effects);

// The switch's start value from the content of "settings.json" (none when the file is missing,
// an error text when it can't be read): "cloudEnabled", else the older "cloudCleanup", else on;
// off for an unreadable file or one that isn't a JSON object.
bool cloud_start_value(const std::optional<std::expected<std::string, std::string>>& settings_text);

}  // namespace quill::cloud
