/*
 * Sends blocking HTTP requests through a libcurl that is loaded at run time, on first use.
 * Client::send() makes a fresh easy handle, turns the client's options and the request into
 * libcurl settings, and runs the transfer on the calling thread. During the run, callbacks fill a
 * Transfer on send()'s stack, or hand the status and body pieces to the request's own callbacks,
 * which can stop it. The outcome is a Response or a TransportError whose kind tells a failed
 * connection from a late answer. Requests of a pooled client share connections, DNS results and
 * TLS sessions through a share handle guarded by mutexes.
 */
#include "net/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <curl/curl.h>

#include "util/ascii.h"
#include "util/log.h"
#include "util/perf_line.h"
#include "util/shared_library.h"

namespace quill::net {
namespace {

auto log() { return util::logger("net"); }

// Line ends are cut at the back only, where a header line from libcurl carries them.
std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// libcurl's functions that the client uses, from the library opened by the first request of any
// client (or by open_library()). libcurl from 7.84 on sets itself up safely while other threads
// run, so this need not happen before the program's threads start.
struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  // Variadic, so the compiler doesn't convert an argument to the type the option expects: a number
  // must be passed as `long` (hence `1L`) or as `curl_off_t`, whichever the option reads.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  CURLSHcode (*share_cleanup)(CURLSH*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

void resolve_curl(util::SharedLibrary& lib, Curl& c) {
  lib.resolve(c.global_init, "curl_global_init");
  lib.resolve(c.easy_init, "curl_easy_init");
  lib.resolve(c.easy_setopt, "curl_easy_setopt");
  lib.resolve(c.easy_perform, "curl_easy_perform");
  lib.resolve(c.easy_getinfo, "curl_easy_getinfo");
  lib.resolve(c.easy_strerror, "curl_easy_strerror");
  lib.resolve(c.easy_cleanup, "curl_easy_cleanup");
  lib.resolve(c.share_init, "curl_share_init");
  lib.resolve(c.share_setopt, "curl_share_setopt");
  lib.resolve(c.share_cleanup, "curl_share_cleanup");
  lib.resolve(c.slist_append, "curl_slist_append");
  lib.resolve(c.slist_free_all, "curl_slist_free_all");
}

// Opened and set up (curl_global_init, TLS included) once, by whichever thread asks first; the
// others wait for it.
const std::expected<Curl, std::string>& curl() {
  // A failure is kept as well: if the library doesn't load or set up, later calls get the same
  // error and nothing is tried again in this process.
  static const std::expected<Curl, std::string> loaded = []() -> std::expected<Curl, std::string> {
    auto table = util::load_functions<Curl>("libcurl", "libcurl.so.4", resolve_curl);
    if (!table) return table;
    if (table->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return std::unexpected(std::string("libcurl could not set up TLS"));
    return table;
  }();
  return loaded;
}

// The state of one send(). libcurl's callbacks get a pointer to it, so it has to stay in place
// until easy_perform returns.
struct Transfer {
  const Curl* lib = nullptr;
  const Request* request = nullptr;
  CURL* handle = nullptr;
  Response response;
  bool status_sent = false;
  // Set when a callback of the request says no. It lets send() tell that apart from a write error
  // of libcurl's own, since both end with a failed code.
  bool refused = false;

  // Hands the status to the request's callback once; false when the callback refused it.
  bool send_status() {
    if (status_sent) return true;
    // Set before the callback runs, so the request sees one status even when the body comes in
    // many pieces.
    status_sent = true;
    long status = 0;
    lib->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    if (request->on_status && !request->on_status(response.status)) {
      refused = true;
      return false;
    }
    return true;
  }
};

// Sends the status ahead of the first body bytes, so a receiver can turn down a response by its
// status before seeing its content. With an `on_body` callback the pieces go there and
// `response.body` stays empty. Returning `n` tells libcurl that all bytes were taken; the error
// value ends the transfer.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->send_status()) return CURL_WRITEFUNC_ERROR;
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

// Gets one header line per call, line end included. "Content-Type: text/html" is stored as
// "content-type" and "text/html"; a repeated name gets an entry of its own. The blank line that
// closes the head has no colon and is passed over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 100 Continue or a followed redirect) replaces the previous
    // one's headers.
    t->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(util::ascii_lower(trim_ascii(line.substr(0, colon))),
                                     trim_ascii(line.substr(colon + 1)));
  }
  return n;
}

// A result other than 0 makes libcurl abort the transfer. `refused` stays false then, so a stop
// through the flag is reported with kind `other` but not as refused by the receiver.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stop && t->request->stop->load() ? 1 : 0;
}

// Sorts a failure by how far the request got. A time-out with all three figures at 0 is `connect`;
// the same time-out with 200 request bytes sent is `timeout`, even when no new connection was
// counted.
TransportKind kind_of(CURLcode code, long connects, curl_off_t connect_us, long request_bytes) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransportKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      // A time-out before any connection was made is a connection that could not be made. A
      // reused connection counts no connect and may report no connect time, but the request
      // went out on it: that is a late answer.
      return (connects == 0 && connect_us == 0 && request_bytes == 0) ? TransportKind::connect
                                                                      : TransportKind::timeout;
    default:
      return TransportKind::other;
  }
}

}  // namespace

// Lets a caller take the cost of loading, and learn of a failure, ahead of the first request.
std::expected<void, std::string> open_library() {
  const auto& c = curl();
  if (!c) return std::unexpected(c.error());
  return {};
}

// A missing header and one with an empty value look the same to the caller; send() relies on this
// when it decides whether a default applies.
std::string Request::header_value(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::ascii_equal_ci(k, name)) return v;
  return {};
}

// Lowers just the name asked for, because on_header stored the others in lower case. Of several
// headers with the same name, the first is returned.
std::string Response::header(std::string_view name) const {
  const auto key = util::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return {};
}

struct Client::Impl {
  Options options;
  // libcurl and the shared connection cache come with the first request (or ok()), not with the
  // client: a program that makes clients at start and no request until much later maps neither
  // libcurl nor its TLS libraries meanwhile.
  std::once_flag start_once;
  bool started = false;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the kind libcurl passes in, so a transfer
  // using the DNS cache doesn't hold up one that takes a connection.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The library's table, once started; the reason it could not start otherwise.
  const std::expected<Curl, std::string>& start() {
    const auto& c = curl();
    // Loading happens once per process in curl(); this part runs once per client, so each client
    // logs a failure once and a pooled one gets its own share handle.
    std::call_once(start_once, [&] {
      started = c.has_value();
      if (!c) log()->error("net: {}", c.error());
      if (!started || !options.pooled) return;
      share = c->share_init();
      // Without a share handle requests still go out, just without the common cache; ok() is what
      // reports this for a pooled client.
      if (!share) return;
      c->share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      c->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      // libcurl keeps this address and passes it to lock() and unlock(), so the Impl must not
      // move. It lives on the heap behind the client's pointer for that reason.
      c->share_setopt(share, CURLSHOPT_USERDATA, this);
      c->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      c->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      c->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return c;
  }

  // The access kind is ignored: shared and exclusive requests both take the plain mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

// A share handle exists only if the library loaded, so the table can be used without a check.
// Requests of this client must have ended, since libcurl won't free a share that is still in use.
Client::~Client() {
  if (impl_->share) curl()->share_cleanup(impl_->share);
}

// Starts the library if nothing has yet, so the first call can take as long as loading does.
bool Client::ok() const {
  impl_->start();
  return impl_->started && (!impl_->options.pooled || impl_->share != nullptr);
}

const Options& Client::options() const { return impl_->options; }

// Threads can send through one client at the same time: handle, transfer state and header list
// belong to the call, and the common cache is locked.
Result Client::send(const Request& request) const {
  const auto& opt = impl_->options;
  const auto& lib = impl_->start();
  if (!lib) return std::unexpected(TransportError{TransportKind::other, lib.error()});
  const Curl& c = *lib;
  CURL* curl = c.easy_init();
  if (!curl) return std::unexpected(TransportError{TransportKind::other, "no HTTP handle"});

  Transfer transfer;
  transfer.lib = &c;
  transfer.request = &request;
  transfer.handle = curl;
  // Zeroed, so an empty first character later means that libcurl left no message. It has to
  // outlive the handle's use of it.
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  c.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (opt.max_redirects > 0) {
    c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(curl, CURLOPT_MAXREDIRS, opt.max_redirects);
    // Redirects have a protocol list of their own; this keeps a Location header from leading to
    // another scheme.
    c.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Keeps libcurl from using signals for time-outs, which would disturb other threads of the
  // program.
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf.data());
  // A status of 400 or above then ends as a TransportError instead of a Response with that status.
  if (opt.fail_on_error_status) c.easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  if (opt.api_tuning) {
    c.easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    c.easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    c.easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
    c.easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
    c.easy_setopt(curl, CURLOPT_MAXAGE_CONN, 300L);
    c.easy_setopt(curl, CURLOPT_MAXCONNECTS, 4L);
    c.easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  }
  if (impl_->share) c.easy_setopt(curl, CURLOPT_SHARE, impl_->share);
  if (opt.connect_timeout)
    c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout->count()));
  // The request's own time-out wins over the client's default. It is raised to at least 1 ms
  // because libcurl reads 0 as no limit at all.
  if (auto t = request.timeout ? request.timeout : opt.default_timeout)
    c.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, t->count())));
  if (opt.read_timeout) {
    // Fails when less than one byte arrives in the whole window.
    c.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl counts this window in whole seconds: 2500 ms becomes 2, and 400 ms would become 0,
    // which turns the check off, so 1 is the least.
    c.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                  std::max(1L, static_cast<long>(opt.read_timeout->count() / 1000)));
  }

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "HEAD") {
    c.easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    c.easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    // Changes just the method word; a PUT with a body still sends it through the POST fields
    // below.
    c.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (request.body) {
    // libcurl doesn't copy these bytes, so the request must keep its body until the transfer ends.
    // The size is given explicitly so that a body with zero bytes in it goes out whole.
    c.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (method == "POST") {
    // Without a stated empty body, libcurl would ask its read callback for the POST data.
    c.easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  curl_slist* header_list = nullptr;
  auto add_header = [&](const std::string& k, const std::string& v) {
    // The append copies the text, so the joined temporary may go away at once.
    header_list = c.slist_append(header_list, (k + ": " + v).c_str());
  };
  for (const auto& [k, v] : opt.default_headers) {
    // A default gives way to a request header of the same name in any letter case, provided that
    // one has a value.
    if (request.header_value(k).empty()) add_header(k, v);
  }
  for (const auto& [k, v] : request.headers) add_header(k, v);
  // No "Expect: 100-continue" round trip for larger bodies.
  header_list = c.slist_append(header_list, "Expect:");
  c.easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  c.easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  c.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // libcurl calls the progress function only while NOPROGRESS is 0, so a request without a stop
  // flag is spared the calls.
  if (request.stop) {
    c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    c.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }

  CURLcode code = c.easy_perform(curl);
  // An empty body never reached on_write: the status goes to the caller now.
  if (code == CURLE_OK && !transfer.status_sent && !transfer.send_status())
    code = CURLE_WRITE_ERROR;

  // These figures must be read before the handle is cleaned up. They serve both the connection
  // timing and the choice of error kind.
  long connects = 0;
  curl_off_t connect_us = 0;
  c.easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  c.easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us);
  long request_bytes = 0;
  c.easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_bytes);
  if (opt.time_connections) {
    if (connects > 0) {
      perf::net_connect(std::chrono::microseconds(connect_us), true);
    } else if (code != CURLE_OK &&
               kind_of(code, connects, connect_us, request_bytes) == TransportKind::connect) {
      // A new connection was attempted and failed; a reused pooled one gives no line.
      curl_off_t total_us = 0;
      c.easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total_us);
      perf::net_connect(std::chrono::microseconds(total_us), false);
    }
  }

  Result result;
  if (code == CURLE_OK) {
    long status = 0;
    c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    result = std::move(transfer.response);
  } else {
    TransportError error;
    error.kind = kind_of(code, connects, connect_us, request_bytes);
    // A refusal overrides what the code would say and gets a fixed message, since libcurl's text
    // would speak of a write error the caller itself caused.
    if (transfer.refused) {
      error.kind = TransportKind::other;
      error.refused_by_receiver = true;
      error.message = "the transfer was stopped";
    } else {
      error.message = errbuf[0] ? std::string(errbuf.data()) : c.easy_strerror(code);
    }
    result = std::unexpected(std::move(error));
  }
  // The handle refers to the list without owning it, so the reference is dropped before the list
  // is freed.
  c.easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  c.slist_free_all(header_list);
  c.easy_cleanup(curl);
  return result;
}

}  // namespace quill::net
