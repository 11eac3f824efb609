#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  // precedence over the registered handler. `delay` is waited before answering; `drop` closes
  // the connection without an answer.
  struct Scripted {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds delay{0};
    bool drop = false;
  };
  void script(const std::string& path, Scripted reply);
  // How many scripted replies for `path` are still waiting.
  std::size_t scripted_left(const std::string& path) const;

 private:
  httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, std::deque<Scripted>> scripted_;
};

}  // namespace quill::test
