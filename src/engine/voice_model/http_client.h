// The downloads host's own HTTP client (apart from the cloud API client), set up on the
// application's HTTP client: a connect time-out, a time allowed between reads and no limit on a
// whole request, so large model files can take as long as they need while a stalled connection
// still fails; redirects followed (five at most), error statuses are failures.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace quill::engine::voice_model {

using StopFlag = net::StopFlag;

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds read_timeout{30'000};
  };

  static std::expected<HttpClient, std::string> make(Options options);
  static std::expected<HttpClient, std::string> make() { return make(Options{}); }

  // A copy sharing this client's connections whose requests end as soon as `stop` is set.
  HttpClient with_stop(StopFlag stop) const;
  bool stopped() const { return stop_ && stop_->load(); }

  // The whole body of a GET; any transport failure or a status that is not a success is an
  // error text.
  std::expected<std::string, std::string> get(const std::string& url) const;

  struct Stream {
    // Called once with the status before the first byte of the body (or at the end for an empty
    // body). Returning false ends the request.
    std::function<bool(long status)> on_status;
    // Each chunk as it arrives; returning false ends the request.
    std::function<bool(std::string_view chunk)> on_data;
  };
  // A GET whose body goes to `stream`; returns the status. An error status never reaches the
  // stream.
  std::expected<long, std::string> get_stream(const std::string& url,
                                              const std::vector<std::string>& headers,
                                              const Stream& stream) const;

 private:
  explicit HttpClient(std::shared_ptr<net::Client> client) : client_(std::move(client)) {}
  std::shared_ptr<net::Client> client_;
  StopFlag stop_;
};

}  // namespace quill::engine::voice_model
