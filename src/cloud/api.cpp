/*
 * Talks to the cloud API over HTTP and turns each outcome into JSON or a CloudError. A request is
 * built only for the configured base or screen address, gets its token only after the address is
 * checked again, and is sent only while Cloud is on. The switch is read both when a request is
 * built and before each send, so turning it off also stops resends. The last two functions flip
 * that switch with its side effects and choose its value at program start.
 */
#include "cloud/api.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "quill/build_settings.h"
#include "util/log.h"
#include "util/test_switch.h"

namespace quill::cloud {
namespace {

auto log() { return util::logger("cloud"); }

// Only a failed connection counts as offline; other transport failures, such as a connection lost
// later, are reported as server trouble.
CloudError transport_error(const TransportError& e) {
  CloudError out;
  out.kind = e.kind == TransportKind::connect ? CloudErrorKind::offline : CloudErrorKind::server;
  out.detail = e.message;
  return out;
}

}  // namespace

std::string client_header_value() { return fmt::format("desktop/{}", build::APP_VERSION); }

// Only bad_reply shows its detail, which call() sets to the request path. Rate limiting and server
// errors share one text, so their detail is for callers and logs.
std::string CloudError::user_text() const {
  switch (kind) {
    case CloudErrorKind::offline:
      return std::string(TEXT_OFFLINE);
    case CloudErrorKind::cloud_off:
      return std::string(TEXT_CLOUD_OFF);
    case CloudErrorKind::session_ended:
      return std::string(TEXT_SESSION_ENDED);
    case CloudErrorKind::bad_reply:
      return fmt::format("bad reply from {}", detail);
    case CloudErrorKind::rate_limited:
    case CloudErrorKind::server:
      return std::string(TEXT_SERVER);
  }
  return std::string(TEXT_SERVER);
}

// There is no error return: if the configured address is refused, the reason is logged and the
// program aborts.
Api Api::create() {
  ApiConfig config{build::API_BASE_URL, build::SCREEN_STREAM_URL, false};
  // The test switch's stand-in cloud on this machine (util/test_switch.h).
  if (auto cloud = util::test_switch::cloud()) config = {*cloud, *cloud + "/v1/screen", true};
  auto api = with(std::move(config));
  if (!api) {
    log()->error("cloud: {}", api.error());
    std::fputs("failed to build HTTP client\n", stderr);
    std::abort();
  }
  return std::move(*api);
}

// Checks only the base address. The screen address is checked in authorize(), before a token is
// attached to a request for it.
std::expected<Api, std::string> Api::with(ApiConfig config) {
  if (!secure_address(config.base, config.allow_loopback_http))
    return std::unexpected(fmt::format("the API address {} is not https", config.base));
  ClientOptions options;
  options.default_headers.emplace_back(std::string(CLIENT_HEADER), client_header_value());
  options.connect_timeout = std::chrono::seconds(10);
  options.pooled = true;
  options.time_connections = true;
  // The client and configuration sit in one shared state, which is filled before the Api is made.
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  // The HTTP library starts with the first request: one that can't be had fails each call with
  // its reason, and the rest of the program runs on.
  state->client = std::make_shared<HttpClient>(std::move(options));
  return Api(std::move(state));
}

// Accepts a path starting with a slash, which is joined to the base, or exactly the screen
// address. Gives nullopt for anything else and whenever Cloud is off.
std::optional<HttpRequest> Api::post_llm(std::string_view path) const {
  if (!cloud_enabled()) return std::nullopt;
  HttpRequest request;
  request.method = "POST";
  if (!path.empty() && path.front() == '/') {
    // The empty check keeps an empty path from matching a screen address that is not set.
    request.url = base() + std::string(path);
  } else if (!screen_url().empty() && path == screen_url()) {
    request.url = std::string(path);
  } else {
    return std::nullopt;
  }
  return request;
}

bool Api::own_address(std::string_view url) const {
  const auto& b = base();
  if (url == b) return true;
  // A slash must follow the base, otherwise a longer host name that merely begins with the same
  // text would pass as the API. A base that itself ends in a slash is handled on the next line.
  if (url.starts_with(b) && url.size() > b.size() && url[b.size()] == '/' && b.back() != '/')
    return true;
  if (b.back() == '/' && url.starts_with(b)) return true;
  return !screen_url().empty() && url == screen_url();
}

// The token goes only to the API's own address over an accepted scheme; on refusal the request is
// left unchanged.
std::expected<void, std::string> Api::authorize(HttpRequest& request,
                                                std::string_view token) const {
  if (!own_address(request.url) || !secure_address(request.url, state_->config.allow_loopback_http))
    return std::unexpected(std::string("the request does not go to the API"));
  request.header("Authorization", fmt::format("Bearer {}", token));
  return {};
}

HttpResult Api::send(const HttpRequest& request) const {
  if (!cloud_enabled())
    return std::unexpected(TransportError{TransportKind::other, "Cloud is switched off"});
  // Checked here too because callers may pass a request that did not come from post_llm().
  if (!own_address(request.url))
    return std::unexpected(TransportError{TransportKind::other, "not an address of the API"});
  return state_->client->send(request);
}

// Opens a connection ahead of the first real call, using the pooled client. The outcome is
// ignored, as a failure will show up in that call.
void Api::warm_up() const {
  if (!cloud_enabled()) return;
  HttpRequest request;
  request.method = "HEAD";
  request.url = base();
  request.timeout = std::chrono::seconds(10);
  (void)state_->client->send(request);
}

// Builds the request, sends it with resends and sorts the reply by status. The caller gets parsed
// JSON or a CloudError and never has to look at raw responses.
std::expected<util::Json, CloudError> Api::call(const ApiCall& c, util::Clock& clock) const {
  auto built = post_llm(c.path);
  // post_llm() also accepts the screen address, which this JSON call does not serve. Such a path
  // is refused with cloud_off, the same kind as when Cloud is off.
  if (!built || c.path.empty() || c.path.front() != '/') {
    CloudError e;
    e.kind = CloudErrorKind::cloud_off;
    return std::unexpected(e);
  }
  HttpRequest request = std::move(*built);
  request.method = c.method;
  request.timeout = c.timeout;
  for (const auto& h : c.headers) request.headers.push_back(h);
  if (!c.token.empty()) {
    if (auto ok = authorize(request, c.token); !ok) {
      CloudError e;
      e.kind = CloudErrorKind::cloud_off;
      e.detail = ok.error();
      return std::unexpected(e);
    }
  }
  if (c.body) {
    request.body = util::to_compact(*c.body);
    request.header("Content-Type", "application/json");
  }

  // Runs once per attempt. The switch is tested here although send() tests it as well, because a
  // refusal from send() would be mapped to a server error instead of cloud_off.
  auto once = [&]() -> std::expected<HttpResponse, CloudError> {
    if (!cloud_enabled()) {
      CloudError e;
      e.kind = CloudErrorKind::cloud_off;
      return std::unexpected(e);
    }
    auto r = send(request);
    if (!r) return std::unexpected(transport_error(r.error()));
    return std::move(*r);
  };

  auto response = send_with_resend(once, clock);
  if (!response) return std::unexpected(response.error());
  const int status = response->status;
  // Error replies are parsed leniently: a body that is not JSON becomes a null value and the
  // status is still reported.
  auto reply_json = [&] { return util::parse_or(response->body, util::Json()); };
  switch (status_rung(status)) {
    case StatusRung::session_ended:
      log()->warn("cloud: {} from {}", status_text(status), c.path);
      return std::unexpected(
          CloudError{CloudErrorKind::session_ended, status, status_text(status), reply_json()});
    case StatusRung::error_status:
      return std::unexpected(
          CloudError{status == 429 ? CloudErrorKind::rate_limited : CloudErrorKind::server, status,
                     fmt::format("HTTP status {}", status_text(status)), reply_json()});
    case StatusRung::success:
      break;
  }
  // An empty body is accepted only if the caller allowed it; otherwise it fails the strict parse
  // below and becomes bad_reply.
  if (response->body.empty() && c.empty_ok) return util::Json();
  auto parsed = util::parse_strict(response->body);
  if (!parsed) {
    return std::unexpected(CloudError{CloudErrorKind::bad_reply, status, c.path, util::Json()});
  }
  return std::move(*parsed);
}

// 401 and 403 must be tested before the general 400 limit. Everything below 400 is success, so a
// 302 would go on to have its body parsed.
StatusRung status_rung(int status) {
  if (status == 401 || status == 403) return StatusRung::session_ended;
  if (status >= 400) return StatusRung::error_status;
  return StatusRung::success;
}

// The swap returns the previous value, so setting the same state twice runs no effects. It also
// comes first, so the effects already see the new state, for instance when queued notes are sent.
void set_cloud_enabled(const Api& api, bool enabled, const CloudSwitchEffects& effects) {
  if (api.swap_cloud(enabled) == enabled) return;
  log()->info("cloud: {}", enabled ? "enabled" : "disabled");
  if (effects.save_setting) {
    // A failed save is only logged; the switch keeps its new value for this run.
    if (auto saved = effects.save_setting(enabled); !saved)
      log()->warn("cloud: setting not saved: {}", saved.error());
  }
  if (enabled) {
    if (effects.process_queued_notes) effects.process_queued_notes();
  } else if (effects.notes_cloud_changed) {
    effects.notes_cloud_changed();
  }
  if (effects.set_tray_check) effects.set_tray_check(enabled);
  if (effects.emit) effects.emit("cloud-changed", util::Json{{"enabled", enabled}});
}

// No settings text at all means on, while text that can't be read or is not a JSON object means
// off.
bool cloud_start_value(
    const std::optional<std::expected<std::string, std::string>>& settings_text) {
  if (!settings_text) return true;
  bool readable = settings_text->has_value();
  util::Json settings;
  if (readable) {
    settings = util::parse_or(**settings_text, util::Json());
    readable = settings.is_object();
  }
  if (!readable) {
    log()->warn("cloud: settings.json unreadable, Cloud starts disabled");
    return false;
  }
  // A value that is not a boolean is treated as missing: with cloudEnabled "no" and cloudCleanup
  // false, the second key decides and the result is false. With neither usable, Cloud starts on.
  if (auto it = settings.find("cloudEnabled"); it != settings.end() && it->is_boolean())
    return it->get<bool>();
  if (auto it = settings.find("cloudCleanup"); it != settings.end() && it->is_boolean())
    return it->get<bool>();
  return true;
}

}  // namespace quill::cloud
