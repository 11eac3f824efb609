#include "cloud/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/log.h"
#include "util/perf_line.h"

namespace quill::cloud {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// libcurl wants curl_global_init before the first handle; the application does it at start, and
// calling it again here is harmless (it counts) and keeps tests and tools working on their own.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool aborted_by_caller = false;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->aborted_by_caller = true;
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 100 Continue, say) replaces the previous one's headers.
    t->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(lower(trim_ascii(line.substr(0, colon))),
                                     trim_ascii(line.substr(colon + 1)));
  }
  return n;
}

TransportKind kind_of(CURLcode code, long connects, curl_off_t connect_us) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransportKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      // A time-out before any connection was made is a connection that could not be made.
      return (connects == 0 && connect_us == 0) ? TransportKind::connect : TransportKind::timeout;
    default:
      return TransportKind::other;
  }
}

}  // namespace

std::string HttpRequest::header_value(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

std::string HttpResponse::header(std::string_view name) const {
  const auto key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return {};
}

struct HttpClient::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  if (impl_->options.pooled) {
    impl_->share = curl_share_init();
    if (impl_->share) {
      curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
      curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
}

HttpClient::~HttpClient() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

bool HttpClient::ok() const { return !impl_->options.pooled || impl_->share != nullptr; }

HttpResult HttpClient::send(const HttpRequest& request) const {
  const auto& opt = impl_->options;
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(TransportError{TransportKind::other, "no HTTP handle"});

  Transfer transfer;
  transfer.request = &request;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 300L);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 4L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (impl_->share) curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
  if (opt.connect_timeout)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(opt.connect_timeout->count()));
  if (auto t = request.timeout ? request.timeout : opt.default_timeout)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, t->count())));

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  curl_slist* header_list = nullptr;
  auto add_header = [&](const std::string& k, const std::string& v) {
    header_list = curl_slist_append(header_list, (k + ": " + v).c_str());
  };
  for (const auto& [k, v] : opt.default_headers) {
    if (request.header_value(k).empty()) add_header(k, v);
  }
  for (const auto& [k, v] : request.headers) add_header(k, v);
  // No "Expect: 100-continue" round trip for larger bodies.
  header_list = curl_slist_append(header_list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);

  long connects = 0;
  curl_off_t connect_us = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us);
  if (opt.time_connections) {
    if (connects > 0) {
      perf::net_connect(std::chrono::microseconds(connect_us), true);
    } else if (code != CURLE_OK && kind_of(code, connects, connect_us) == TransportKind::connect) {
      // A new connection was attempted and failed; a reused pooled one gives no line.
      curl_off_t total_us = 0;
      curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total_us);
      perf::net_connect(std::chrono::microseconds(total_us), false);
    }
  }

  HttpResult result;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    result = std::move(transfer.response);
  } else {
    TransportError error;
    error.kind = kind_of(code, connects, connect_us);
    if (transfer.aborted_by_caller) {
      error.kind = TransportKind::other;
      error.message = "the transfer was stopped";
    } else {
      error.message = errbuf[0] ? std::string(errbuf.data()) : curl_easy_strerror(code);
    }
    result = std::unexpected(std::move(error));
  }
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  return result;
}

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
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto enc = [](std::string_view s) {
    std::string out;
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
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (https) return true;
  if (!allow_loopback_http) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  const std::string h = lower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

}  // namespace quill::cloud
