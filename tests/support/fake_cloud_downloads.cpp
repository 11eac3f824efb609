/*
 * Keeps files in memory and serves them over HTTP with scripted errors, delays, cut connections
 * and range answers. Each request goes through take(), which under one lock counts it and copies
 * out the body, the next queued fault and the hold size; the handler then works from that copy
 * without the lock. An answer held part-way waits in wait_release() until release() erases the
 * hold. Test and server threads share the maps through mutex_, and cv_ signals both that an answer
 * began waiting and that a hold ended. The routes keep a reference to the host, so it must outlive
 * them.
 */
#include "support/fake_cloud_downloads.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace quill::test {

void DownloadsHost::put(const std::string& name, std::string body) {
  std::lock_guard lock(mutex_);
  files_[name] = std::move(body);
}

void DownloadsHost::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  files_.erase(name);
}

std::optional<std::string> DownloadsHost::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void DownloadsHost::set_honour_range(bool honour) {
  std::lock_guard lock(mutex_);
  honour_range_ = honour;
}

// Faults queue up per name and each request uses one. After fail_next(name, 503) and
// truncate_next(name, 100), the first request gets 503, the second loses its connection after 100
// bytes and the third is served normally.
void DownloadsHost::fault_next(const std::string& name, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[name].push_back(fault);
}

void DownloadsHost::hold(const std::string& name, std::size_t held_bytes) {
  std::lock_guard lock(mutex_);
  held_[name] = held_bytes;
}

void DownloadsHost::release(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(name);
  }
  // Waiters for every name share cv_, so all are woken and each checks its own name again.
  cv_.notify_all();
}

bool DownloadsHost::wait_held(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return waiting_[name] > 0; });
}

std::size_t DownloadsHost::served(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = served_.find(name);
  return it == served_.end() ? 0 : it->second;
}

// The fault is used up and the request counted even when no file has that name. The hold size is
// only read, so it applies to later requests too until release().
DownloadsHost::Answer DownloadsHost::take(const std::string& name) {
  std::lock_guard lock(mutex_);
  Answer a;
  ++served_[name];
  if (auto it = files_.find(name); it != files_.end()) a.body = it->second;
  a.honour_range = honour_range_;
  if (auto it = faults_.find(name); it != faults_.end() && !it->second.empty()) {
    a.fault = it->second.front();
    it->second.pop_front();
  }
  if (auto it = held_.find(name); it != held_.end()) a.held_bytes = it->second;
  return a;
}

void DownloadsHost::wait_release(const std::string& name) {
  std::unique_lock lock(mutex_);
  ++waiting_[name];
  cv_.notify_all();
  // Waiting gives up the mutex, which lets release() in. If the hold was already erased between
  // take() and this call, the condition is true at once and nothing blocks.
  cv_.wait(lock, [&] { return !held_.contains(name); });
  --waiting_[name];
}

namespace {

// "bytes=N-" only: what the product sends.
std::optional<std::size_t> range_start(const httplib::Request& req) {
  if (!req.has_header("Range")) return std::nullopt;
  std::string value = req.get_header_value("Range");
  const std::string prefix = "bytes=";
  if (value.rfind(prefix, 0) != 0 || value.empty() || value.back() != '-') return std::nullopt;
  std::string digits = value.substr(prefix.size(), value.size() - prefix.size() - 1);
  // "bytes=100-" gives 100. "bytes=0-99", "bytes=-5" and "bytes=-" give none, so such a request is
  // answered with the whole body.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return static_cast<std::size_t>(std::strtoull(digits.c_str(), nullptr, 10));
}

}  // namespace

void add_downloads_routes(FakeCloud& cloud, DownloadsHost& host) {
  cloud.server().Get(R"(/models/(.+))", [&host](const httplib::Request& req,
                                                httplib::Response& res) {
    const std::string name = req.matches[1];
    // The server library would cut the body to the requested range on its own; this host
    // decides itself whether to honour a range.
    const_cast<httplib::Request&>(req).ranges.clear();
    auto answer = host.take(name);
    if (answer.fault && answer.fault->delay.count() > 0)
      std::this_thread::sleep_for(answer.fault->delay);
    // A scripted status wins over a missing file. A fault with only a delay falls through and is
    // answered as usual, just later.
    if (answer.fault && answer.fault->status != 0) {
      res.status = answer.fault->status;
      res.set_content("scripted failure", "text/plain");
      return;
    }
    if (!answer.body) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    std::string body = *answer.body;
    const std::size_t whole = body.size();
    res.status = 200;
    if (auto start = range_start(req); start && answer.honour_range) {
      // For a 10-byte file, "bytes=4-" gets 206 with "bytes 4-9/10" and 6 bytes, while "bytes=10-"
      // is already past the end and gets 416.
      if (*start >= whole) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(whole));
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                          std::to_string(whole - 1) + "/" + std::to_string(whole));
      body = body.substr(*start);
    }
    // Both limits count from the start of what is sent, after any range was applied: a cut at 3 on
    // a range from 4 sends bytes 4 to 6 of the file.
    std::optional<std::size_t> cut = answer.fault ? answer.fault->cut_at : std::nullopt;
    std::optional<std::size_t> held = answer.held_bytes;
    if (!cut && !held) {
      res.set_content(body, "application/octet-stream");
      return;
    }
    // Streams the body so that the connection can stop or pause part-way.
    auto shared = std::make_shared<std::string>(std::move(body));
    // The full size is announced up front, so a client can tell that a shorter body was broken
    // off. The provider runs after this handler has returned, which is why it shares ownership of
    // the body.
    res.set_content_provider(shared->size(), "application/octet-stream",
                             [shared, cut, held, name, &host](
                                 std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::size_t end = offset + length;
                               if (held && offset < *held) {
                                 sink.write(shared->data() + offset, std::min(end, *held) - offset);
                                 host.wait_release(name);
                                 return false;  // the held answer ends like a dropped connection
                               }
                               if (cut) {
                                 // A cut at 0 drops the connection before any body byte.
                                 if (offset >= *cut) return false;
                                 sink.write(shared->data() + offset, std::min(end, *cut) - offset);
                                 return false;
                               }
                               sink.write(shared->data() + offset, length);
                               return true;
                             });
  });
}

}  // namespace quill::test
