#include "support/fake_cloud.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace quill::test {

namespace {
// The request being answered on this server thread.
thread_local std::size_t recording_index = SIZE_MAX;
// A scripted reply taken for the request being read on this server thread.
thread_local std::optional<FakeCloud::Scripted> pending_reply;
// Requests with a scripted reply are routed here, so their body is read before the answer (an
// answer written before the body was read would leave it on a kept-alive connection).
constexpr const char* SCRIPTED_ROUTE = "/__fake_cloud_scripted__";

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

// The server's thread pool, counting the connections handed to it (one task per accepted
// socket). Enough threads for many overlapping calls and answers that never end.
class FakeCloud::CountingQueue : public httplib::TaskQueue {
  // cpp-httplib 0.11 (Debian 12) takes a task without a word; later ones (Debian 13's 0.18) say
  // whether they took it.
  using Taken = decltype(std::declval<httplib::TaskQueue&>().enqueue(std::function<void()>{}));

 public:
  explicit CountingQueue(std::atomic<std::size_t>& count) : count_(count), pool_(32) {}
  Taken enqueue(std::function<void()> fn) override {
    ++count_;
    return pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::atomic<std::size_t>& count_;
  httplib::ThreadPool pool_;
};

FakeCloud::FakeCloud() {
  server_.new_task_queue = [this] { return new CountingQueue(connections_); };
  // Idle kept-alive connections hold a server thread; stopping waits for them.
  server_.set_keep_alive_timeout(1);
  const httplib::Server::Handler scripted = [this](const httplib::Request&,
                                                   httplib::Response& res) {
    if (!pending_reply) return;
    auto reply = std::move(*pending_reply);
    pending_reply.reset();
    answer_scripted(std::move(reply), res);
  };
  server_.Get(SCRIPTED_ROUTE, scripted);
  server_.Post(SCRIPTED_ROUTE, scripted);
  server_.Put(SCRIPTED_ROUTE, scripted);
  server_.Patch(SCRIPTED_ROUTE, scripted);
  server_.Delete(SCRIPTED_ROUTE, scripted);
  server_.Options(SCRIPTED_ROUTE, scripted);
  server_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return pre_route(req, res); });
  // The body is read only after pre-routing, so the recorded request gets it after its handler
  // ran and before the answer is written.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    {
      std::lock_guard lock(stop_mutex_);
      if (in_flight_ > 0) --in_flight_;
    }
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
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeCloud::stop_listening() {
  // Answers still being written (slow or endless ones) end too, so the server's threads can.
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::size_t FakeCloud::max_in_flight() const {
  std::lock_guard lock(stop_mutex_);
  return max_in_flight_;
}

bool FakeCloud::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

httplib::Server::HandlerResponse FakeCloud::pre_route(const httplib::Request& req,
                                                      httplib::Response&) {
  std::optional<Scripted> reply;
  {
    std::lock_guard lock(stop_mutex_);
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  stop_cv_.notify_all();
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
  pending_reply = std::move(reply);
  // The recorded request keeps the real path; only the routing sees the scripted one.
  const_cast<httplib::Request&>(req).path = SCRIPTED_ROUTE;
  return httplib::Server::HandlerResponse::Unhandled;
}

void FakeCloud::answer_scripted(Scripted reply, httplib::Response& res) {
  if (reply.wait_for_in_flight > 0) {
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return stopping_ || max_in_flight_ >= reply.wait_for_in_flight; });
  }
  if (reply.delay.count() > 0 && !pause(reply.delay)) return;
  if (reply.drop) {
    // A chunked reply whose first chunk never comes: the connection closes mid-answer and the
    // caller sees a transport failure.
    res.status = 200;
    res.set_chunked_content_provider("application/json",
                                     [](std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.pieces.empty() && !reply.cut_after && !reply.never_end) {
    res.set_content(reply.body, reply.content_type);
    return;
  }
  if (reply.pieces.empty()) reply.pieces.push_back({std::chrono::milliseconds(0), reply.body});
  std::size_t total = 0;
  for (const auto& p : reply.pieces) total += p.data.size();
  // What is really written: the pieces, up to the cut.
  std::size_t limit = std::min(total, reply.cut_after.value_or(total));
  std::vector<Scripted::Piece> written;
  for (auto& p : reply.pieces) {
    if (limit == 0) break;
    if (p.data.size() > limit) p.data.resize(limit);
    limit -= p.data.size();
    if (!p.data.empty() || p.pause.count() > 0) written.push_back(std::move(p));
  }
  // A body that never ends announces one byte more than it ever writes.
  const std::size_t announced = total + (reply.never_end ? 1 : 0);
  auto next = std::make_shared<std::size_t>(0);
  auto pieces = std::make_shared<std::vector<Scripted::Piece>>(std::move(written));
  const bool never_end = reply.never_end;
  res.set_content_provider(
      announced, reply.content_type,
      [this, next, pieces, never_end](std::size_t, std::size_t, httplib::DataSink& sink) {
        while (*next < pieces->size()) {
          const auto& p = (*pieces)[(*next)++];
          if (!pause(p.pause)) return false;
          if (p.data.empty()) continue;
          return sink.write(p.data.data(), p.data.size());
        }
        if (never_end) {
          while (pause(std::chrono::milliseconds(50))) {
          }
        }
        // Ending before the announced length closes the connection.
        return false;
      });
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
