// The one HTTP client of the application, over libcurl. Callers differ in what they need (the
// cloud API wants pooled HTTP/2 with whole-request time-outs and never follows a redirect; model
// downloads follow redirects, fail on error statuses and only mind a stalled connection), so
// those differences are options of a client or of a request, and everything else is shared:
// one connection cache per client, safe to use from many threads, streamed bodies, a stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Opens libcurl and sets it up (TLS included), once for the process; later calls give the first
// one's outcome. A client opens it itself when nobody did; safe from many threads at once.
std::expected<void, std::string> open_library();

// Set from another thread to end a request as soon as the transfer notices (within a second).
using StopFlag = std::shared_ptr<const std::atomic<bool>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Whole-request time-out; none waits for ever (the connect time-out still applies).
  std::optional<std::chrono::milliseconds> timeout;
  // Called once with the status before the first byte of the body is handed over (or at the end
  // for an empty body). Returning false ends the request.
  std::function<bool(int status)> on_status;
  // When set, the body is handed over piece by piece instead of being collected; returning false
  // ends the transfer.
  std::function<bool(std::string_view)> on_body;
  StopFlag stop;

  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // The value of the first header of that name (ASCII case-insensitive), or empty.
  std::string header_value(std::string_view name) const;
};

struct Response {
  int status = 0;
  Headers headers;  // names lower-cased
  std::string body;
  std::string header(std::string_view name) const;
};

// Why no response came.
enum class TransportKind {
  connect,  // no connection could be made (name look-up, refused, unreachable, connect time-out)
  timeout,  // connected, but the request took longer than its time-out
  other,    // TLS, protocol or any other failure, or the request was ended by its caller
};

struct TransportError {
  TransportKind kind = TransportKind::other;
  std::string message;  // the client's own description; never holds a header or a body
  // The request's own callbacks ended it (on_status or on_body returned false).
  bool refused_by_receiver = false;
};

using Result = std::expected<Response, TransportError>;

struct Options {
  Headers default_headers;  // sent unless a request sets a header of the same name
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Whole-request time-out for requests that set none.
  std::optional<std::chrono::milliseconds> default_timeout;
  // Fails a request when no byte arrived for this long (rounded to whole seconds, at least one).
  std::optional<std::chrono::milliseconds> read_timeout;
  // Share one connection cache (and name look-ups and TLS sessions) between every request.
  bool pooled = true;
  // Write a "net_connect" performance line for each new connection.
  bool time_connections = false;
  // Redirects followed (http and https only); 0 hands a redirect back as the response.
  long max_redirects = 0;
  // A status of 400 or more ends the request as a transport failure with libcurl's text; the
  // body of such an answer never reaches on_body.
  bool fail_on_error_status = false;
  // HTTP/2 over TLS where offered, compressed bodies, TCP keep-alive probes and pooled
  // connections dropped after 300 s: for a long-lived client of one API.
  bool api_tuning = false;
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks until the transfer ends. Safe to call from many threads at once.
  Result send(const Request& request) const;

  // False when libcurl could not start or could not set up the shared connection cache.
  bool ok() const;
  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quill::net
