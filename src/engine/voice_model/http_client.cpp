#include "engine/voice_model/http_client.h"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace quill::engine::voice_model {

struct HttpClient::Pool {
  Options options;
  std::mutex mutex;
  std::vector<CURL*> idle;  // kept for their open connections

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(mutex);
    idle.push_back(h);
  }
};

namespace {

std::once_flag curl_once;
bool curl_ok = false;

struct Transfer {
  const HttpClient::Stream* stream = nullptr;
  CURL* handle = nullptr;
  const std::atomic<bool>* stop = nullptr;
  bool status_sent = false;
  bool handler_refused = false;
  long status = 0;

  bool send_status() {
    if (status_sent) return true;
    status_sent = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (stream->on_status && !stream->on_status(status)) {
      handler_refused = true;
      return false;
    }
    return true;
  }
};

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t->send_status()) return CURL_WRITEFUNC_ERROR;
  if (t->stream->on_data && !t->stream->on_data(std::string_view(data, len))) {
    t->handler_refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop && t->stop->load() ? 1 : 0;
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::make(Options options) {
  std::call_once(curl_once, [] { curl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!curl_ok) return std::unexpected(std::string("the HTTP library could not start"));
  auto pool = std::make_shared<Pool>();
  pool->options = options;
  return HttpClient(std::move(pool));
}

HttpClient HttpClient::with_stop(StopFlag stop) const {
  HttpClient copy(pool_);
  copy.stop_ = std::move(stop);
  return copy;
}

std::expected<long, std::string> HttpClient::get_stream(const std::string& url,
                                                        const std::vector<std::string>& headers,
                                                        const Stream& stream) const {
  if (stopped()) return std::unexpected(fmt::format("request cancelled ({})", url));
  CURL* h = pool_->take();
  if (!h) return std::unexpected(std::string("the HTTP library could not make a request"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.stream = &stream;
  t.handle = h;
  t.stop = stop_.get();
  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(pool_->options.connect_timeout.count()));
  // "Time between reads": fail when less than one byte arrives in the whole read window.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(pool_->options.read_timeout.count() / 1000)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK && !t.status_sent && !t.send_status()) code = CURLE_WRITE_ERROR;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  long status = t.status;
  if (code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  pool_->give_back(h);

  if (code != CURLE_OK) {
    if (t.handler_refused) return std::unexpected(std::string("stopped by the receiver"));
    std::string what = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
    return std::unexpected(fmt::format("{} ({})", what, url));
  }
  return status;
}

std::expected<std::string, std::string> HttpClient::get(const std::string& url) const {
  std::string body;
  Stream stream;
  stream.on_data = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto status = get_stream(url, {}, stream);
  if (!status) return std::unexpected(status.error());
  return body;
}

}  // namespace quill::engine::voice_model
