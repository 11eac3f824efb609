/*
 * Adapts net::Client to the downloads: headers given as lines, callbacks grouped in a Stream, and
 * failures returned as text. make builds the underlying client, and the copies from with_stop
 * share it while carrying a stop flag of their own. get_stream performs the request; get calls it
 * with a receiver that gathers the chunks into one string.
 */
#include "engine/voice_model/http_client.h"

#include <fmt/format.h>

#include "engine/voice_model/state.h"

namespace quill::engine::voice_model {

std::expected<HttpClient, std::string> HttpClient::make(Options options) {
  net::Options o;
  o.connect_timeout = options.connect_timeout;
  o.read_timeout = options.read_timeout;
  o.max_redirects = 5;
  o.fail_on_error_status = true;
  auto client = std::make_shared<net::Client>(std::move(o));
  if (!client->ok()) return std::unexpected(std::string("the HTTP library could not start"));
  return HttpClient(std::move(client));
}

HttpClient HttpClient::with_stop(StopFlag stop) const {
  // Built from client_ alone, so a stop flag this object already has is replaced, not combined
  // with the new one.
  HttpClient copy(client_);
  copy.stop_ = std::move(stop);
  return copy;
}

std::expected<long, std::string> HttpClient::get_stream(const std::string& url,
                                                        const std::vector<std::string>& headers,
                                                        const Stream& stream) const {
  // A flag that is already set ends the call before a request is built; once the request is
  // running, request.stop carries the same flag.
  if (stopped()) return std::unexpected(fmt::format("request cancelled ({})", url));
  net::Request request;
  request.url = url;
  for (const auto& line : headers) {
    // Splits at the first colon, so later ones stay in the value: "Range: bytes=40-" gives the
    // name "Range" and the value "bytes=40-". A line without a colon is skipped.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view value(line);
    value.remove_prefix(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.header(line.substr(0, colon), std::string(value));
  }
  if (stream.on_status) request.on_status = [&](int status) { return stream.on_status(status); };
  // Without a receiver the body is dropped, not collected.
  request.on_body = [&](std::string_view chunk) {
    return stream.on_data ? stream.on_data(chunk) : true;
  };
  request.stop = stop_;
  auto response = client_->send(request);
  if (!response) {
    const auto& error = response.error();
    // Tested before the kind of error, because a receiver that returned false says nothing about
    // the host.
    if (error.refused_by_receiver) return std::unexpected(std::string("stopped by the receiver"));
    // The user is told only where it failed (state.h); the details stay for the log.
    if (error.kind == net::TransportKind::connect)
      return std::unexpected(fmt::format("{}: {} ({})", HOST_UNREACHABLE, error.message, url));
    if (error.kind == net::TransportKind::timeout)
      return std::unexpected(fmt::format("{}: {} ({})", HOST_SILENT, error.message, url));
    return std::unexpected(fmt::format("{} ({})", error.message, url));
  }
  return static_cast<long>(response->status);
}

std::expected<std::string, std::string> HttpClient::get(const std::string& url) const {
  std::string body;
  Stream stream;
  stream.on_data = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto status = get_stream(url, {}, stream);
  // Chunks gathered before a failure are dropped with `body`, so a caller gets the whole text or
  // an error.
  if (!status) return std::unexpected(status.error());
  return body;
}

}  // namespace quill::engine::voice_model
