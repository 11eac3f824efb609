/*
 * Maps the cloud client's options onto the general HTTP client once, at construction; requests
 * then go straight through that client. The remaining functions are pure text helpers that keep no
 * state, so they need no set-up and no order of calls. One of them decides from the text of an
 * address alone, without a name lookup, whether it may carry a secret.
 */
#include "cloud/http.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "util/ascii.h"

namespace quill::cloud {
namespace {

// Takes the options by value so the header list can be moved on instead of copied. API tuning is
// switched on here for every cloud client and is not a choice of the caller.
net::Options net_options(ClientOptions options) {
  net::Options out;
  out.default_headers = std::move(options.default_headers);
  out.connect_timeout = options.connect_timeout;
  out.default_timeout = options.default_timeout;
  out.pooled = options.pooled;
  out.time_connections = options.time_connections;
  out.api_tuning = true;
  return out;
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) : client_(net_options(std::move(options))) {}

std::string status_text(int status) {
  std::string_view reason;
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 204:
      reason = "No Content";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  // A status outside the table left the reason empty, so 299 gives "299" with no trailing space.
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

// Keys and values are escaped separately, so a "&" or "=" inside them can't be taken for a
// separator: the pair ("a b", "c&d") becomes "a+b=c%26d".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto enc = [](std::string_view s) {
    std::string out;
    // Bytes are read as unsigned because std::isalnum is undefined for negative values. Text
    // outside ASCII is escaped byte by byte, so a two-byte UTF-8 letter gives two %XX groups.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair adds at least its "=", so an empty `out` marks the first pair even when its key
    // and value are both empty.
    if (!out.empty()) out.push_back('&');
    out += enc(k);
    out.push_back('=');
    out += enc(v);
  }
  return out;
}

bool secure_address(std::string_view url, bool allow_loopback_http) {
  std::string_view rest;
  bool https = false;
  if (url.starts_with("https://")) {
    https = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  // Without a path, query or fragment `end` is npos, and substr then takes all of `rest` as the
  // authority.
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // This test stands before the https shortcut, so an empty host or user-info is refused for both
  // schemes. In "localhost:80@other" the real host is "other", which a cut at the first colon
  // would miss.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (https) return true;
  if (!allow_loopback_http) return false;
  std::string_view host = authority;
  // An IPv6 literal contains colons itself, so its end is the bracket and not the first colon:
  // "[::1]:8080" is cut to "[::1]", "localhost:8080" to "localhost".
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // Host names ignore case. The comparison is exact, so a longer name that merely starts with
  // "localhost" is refused.
  const std::string h = util::ascii_lower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

}  // namespace quill::cloud
