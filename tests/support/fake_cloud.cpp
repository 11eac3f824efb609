#include "support/fake_cloud.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace quill::test {

namespace {
// The request being answered on this server thread.
thread_local std::size_t recording_index = SIZE_MAX;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

std::string FakeCloud::Request::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

FakeCloud::FakeCloud() {
  server_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return pre_route(req, res); });
  // The body is read only after pre-routing, so the recorded request gets it after its handler
  // ran and before the answer is written (scripted replies answer before the body is read:
  // theirs stays empty).
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    if (recording_index == SIZE_MAX || req.body.empty()) return;
    std::lock_guard lock(mutex_);
    if (recording_index < requests_.size()) requests_[recording_index].body = req.body;
    recording_index = SIZE_MAX;
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake cloud: could not bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

httplib::Server::HandlerResponse FakeCloud::pre_route(const httplib::Request& req,
                                                      httplib::Response& res) {
  std::optional<Scripted> reply;
  {
    std::lock_guard lock(mutex_);
    Request r{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
    requests_.push_back(std::move(r));
    recording_index = requests_.size() - 1;
    auto it = scripted_.find(req.path);
    if (it != scripted_.end() && !it->second.empty()) {
      reply = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (!reply) return httplib::Server::HandlerResponse::Unhandled;
  if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
  if (reply->drop) {
    // A chunked reply whose first chunk never comes: the connection closes mid-answer and the
    // caller sees a transport failure.
    res.status = 200;
    res.set_chunked_content_provider("application/json",
                                     [](std::size_t, httplib::DataSink&) { return false; });
    return httplib::Server::HandlerResponse::Handled;
  }
  res.status = reply->status;
  for (const auto& [k, v] : reply->headers) res.set_header(k, v);
  res.set_content(reply->body, reply->content_type);
  return httplib::Server::HandlerResponse::Handled;
}

std::vector<FakeCloud::Request> FakeCloud::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeCloud::Request> FakeCloud::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeCloud::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeCloud::script(const std::string& path, Scripted reply) {
  std::lock_guard lock(mutex_);
  scripted_[path].push_back(std::move(reply));
}

std::size_t FakeCloud::scripted_left(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = scripted_.find(path);
  return it == scripted_.end() ? 0 : it->second.size();
}

}  // namespace quill::test
