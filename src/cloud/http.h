// The HTTPS client of the cloud code over libcurl: one shared connection cache per client (so
// connections, TLS sessions and HTTP/2 streams are reused across threads), per-request time-outs,
// optional streamed bodies, and no redirects ever followed, so nothing in a reply can send a
// request to another host.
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

namespace quill::cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Whole-request time-out; none waits for ever (the connect time-out still applies).
  std::optional<std::chrono::milliseconds> timeout;
  // When set, the body is handed over piece by piece instead of being collected; returning false
  // aborts the transfer.
  std::function<bool(std::string_view)> on_body;

  HttpRequest& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // The value of the first header of that name (ASCII case-insensitive), or empty.
  std::string header_value(std::string_view name) const;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // names lower-cased
  std::string body;
  std::string header(std::string_view name) const;
};

// Why no response came.
enum class TransportKind {
  connect,  // no connection could be made (name look-up, refused, unreachable, connect time-out)
  timeout,  // connected, but the whole request took longer than its time-out
  other,    // TLS, protocol or any other failure, or the caller aborted a streamed body
};

struct TransportError {
  TransportKind kind = TransportKind::other;
  std::string message;  // the client's own description; never holds a header or a body
};

using HttpResult = std::expected<HttpResponse, TransportError>;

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

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks until the transfer ends. Safe to call from many threads at once.
  HttpResult send(const HttpRequest& request) const;

  // False when libcurl could not set up the shared connection cache.
  bool ok() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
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
