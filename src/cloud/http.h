// The HTTPS client of the cloud code: the application's HTTP client with one shared connection
// cache per client (so connections, TLS sessions and HTTP/2 streams are reused across threads),
// per-request time-outs, optional streamed bodies, and no redirects ever followed, so nothing in a
// reply can send a request to another host.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"

namespace quill::cloud {

using Headers = net::Headers;
using HttpRequest = net::Request;
using HttpResponse = net::Response;
using TransportKind = net::TransportKind;
using TransportError = net::TransportError;
using HttpResult = net::Result;

struct ClientOptions {
  Headers default_headers;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Applied when a request sets none.
  std::optional<std::chrono::milliseconds> default_timeout;
  // Share one connection cache between every request of this client.
  bool pooled = true;
  // Write a "net_connect" performance line for each new connection.
  bool time_connections = false;
};

// The application's HTTP client set up for the cloud: HTTP/2 where offered, compressed bodies,
// keep-alive probes, idle connections dropped after 300 s, redirects never followed.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks until the transfer ends. Safe to call from many threads at once.
  HttpResult send(const HttpRequest& request) const { return client_.send(request); }

  // False when libcurl could not set up the shared connection cache.
  bool ok() const { return client_.ok(); }

 private:
  net::Client client_;
};

// "400 Bad Request": the status number and its standard reason phrase (just the number when the
// status has none).
std::string status_text(int status);

// application/x-www-form-urlencoded of the pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Whether `url` may carry a secret: https to any host, or plain http to a loopback address when
// `allow_loopback_http` (tests inject such addresses). Refuses user-info in the authority.
bool secure_address(std::string_view url, bool allow_loopback_http);

}  // namespace quill::cloud
