#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace quill::test {

// One local HTTP server on 127.0.0.1 (ephemeral port) standing in for everything the product
// talks to over the network: the cloud API, the sign-in service and its hosted pages, and the
// downloads host. Route groups are added by the test code of each area (add_* functions in
// their own files); every request is recorded, and replies can be scripted per path.
class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "http://127.0.0.1:{port}".
  std::string base_url() const;
  int port() const { return port_; }

  // Registers handlers before or after start; the server starts in the constructor.
  httplib::Server& server() { return server_; }

  struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string header(const std::string& name) const;
  };
  // Every request received so far, in order.
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;
  void clear_requests();

  // A scripted reply, used once, for the next request to `path` (method-agnostic); it takes
  // precedence over the registered handler and answers once the request's body has been read.
  // `delay` is waited before answering; `drop` closes the connection without an answer.
  struct Scripted {
    struct Piece {
      std::chrono::milliseconds pause{0};  // waited before this piece is written
      std::string data{};
    };
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    std::map<std::string, std::string> headers{};
    std::chrono::milliseconds delay{0};
    bool drop = false;
    // The body written in these pieces instead of `body` (its length announced up front).
    std::vector<Piece> pieces{};
    // Only this many bytes of the body are written; then the connection closes.
    std::optional<std::size_t> cut_after{};
    // After the body the answer never ends (until the fake cloud stops).
    bool never_end = false;
    // Answers only once this many requests have been in flight at the same time (at most 10 s
    // of waiting), so a test can see calls overlap.
    std::size_t wait_for_in_flight = 0;
  };
  void script(const std::string& path, Scripted reply);
  // How many scripted replies for `path` are still waiting.
  std::size_t scripted_left(const std::string& path) const;

  // TCP connections accepted so far.
  std::size_t connections() const { return connections_.load(); }
  // The most requests that were being answered at the same time.
  std::size_t max_in_flight() const;

  // Stops listening: later connections to the port are refused, and answers still being
  // written end. Idempotent.
  void stop_listening();

 private:
  class CountingQueue;
  httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res);
  void answer_scripted(Scripted reply, httplib::Response& res);
  // Waits `d` (real time); false when the fake cloud is stopping.
  bool pause(std::chrono::milliseconds d);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, std::deque<Scripted>> scripted_;
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::size_t in_flight_ = 0;  // under stop_mutex_
  std::size_t max_in_flight_ = 0;
  bool listening_ = true;
};

}  // namespace quill::test
