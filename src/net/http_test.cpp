#include "net/http.h"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fresh_process.h"
#include "util/log.h"
#include "util/shared_library.h"

namespace quill::net {
namespace {

// A local server answering GET /ping with "pong", for as long as it lives.
class PingServer {
 public:
  PingServer() {
    server_.Get("/ping", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("pong", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PingServer() {
    server_.stop();
    serving_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ping"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

// What a request answered, as "<status> <body>" or "failed: <why>".
std::string answer(Client& client, const std::string& url) {
  Request request;
  request.url = url;
  auto response = client.send(request);
  return response ? std::to_string(response->status) + " " + response->body
                  : "failed: " + response.error().message;
}

// libcurl is opened by open_library() or by the first request. Clients made and used on many
// threads at once, while none has opened it yet, all wait for the one that does and then work.
TEST(Client, ClientsMadeWhileTheLibraryIsStillOpeningWaitForItAndWork) {
  test::in_fresh_process([] {
    std::vector<std::string> got(6);
    {
      PingServer server;
      std::vector<std::thread> senders;
      for (std::size_t i = 0; i < got.size(); ++i)
        senders.emplace_back([&, i] {
          Options options;
          options.pooled = i % 2 == 0;
          Client client(options);
          got[i] = client.ok() ? answer(client, server.url()) : "client not ok";
        });
      for (auto& t : senders) t.join();
    }
    if (!open_library()) return std::string("opening it again failed");
    std::string wrong;
    for (std::size_t i = 0; i < got.size(); ++i)
      wrong += test::expect_text("sender " + std::to_string(i), got[i], "200 pong");
    return wrong;
  });
}

bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("/libcurl.so") != std::string::npos;
}

// A client maps libcurl (and its TLS libraries) with its first request, not when it is made: the
// program makes its clients at start and may send nothing for a long time.
TEST(Client, MapsTheLibraryOnlyWithItsFirstRequest) {
  test::in_fresh_process([] {
    PingServer server;
    Options options;
    options.pooled = true;
    Client client(options);
    std::string wrong;
    if (libcurl_mapped()) wrong = "libcurl was mapped once the client was made\n";
    wrong += test::expect_text("response", answer(client, server.url()), "200 pong");
    if (!libcurl_mapped()) wrong += "libcurl was not mapped after the request\n";
    return wrong;
  });
}

// Without libcurl no client can start: each says so in the log, and a request fails with the
// loader's text instead of ending the process.
TEST(Client, WithoutTheLibraryAClientIsNotOkAndARequestSaysWhy) {
  test::in_fresh_process([] {
    util::hide_shared_library_for_tests("libcurl.so.4");
    util::LogCapture logs;
    const std::string missing =
        "libcurl isn't available: libcurl.so.4: cannot open shared object file: hidden by the "
        "test";
    auto opened = open_library();
    if (opened) return std::string("the library opened");
    if (auto wrong = test::expect_text("open", opened.error(), missing); !wrong.empty())
      return wrong;
    Client client(Options{});
    if (client.ok()) return std::string("the client is ok");
    Request request;
    request.url = "http://127.0.0.1:9/";
    auto response = client.send(request);
    if (response) return std::string("a request went out");
    if (!logs.contains("net: " + missing)) {
      std::string seen;
      for (const auto& line : logs.lines()) seen += line + "\n";
      return "the log lacks the reason:\n" + seen;
    }
    return test::expect_text("error", response.error().message, missing);
  });
}

}  // namespace
}  // namespace quill::net
