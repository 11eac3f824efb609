#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_cloud.h"

namespace quill::test {

// The downloads host's files and scripted misbehaviour, served under "/models/" by
// add_downloads_routes(). Names are what follows "/models/": "models-manifest.json",
// "models-manifest.json.sig" or "{model id}/{path}".
class DownloadsHost {
 public:
  void put(const std::string& name, std::string body);
  void remove(const std::string& name);
  std::optional<std::string> get(const std::string& name) const;

  // While false, a "Range" request is answered 200 with the whole body.
  void set_honour_range(bool honour);

  // One-shot misbehaviour of the next answer for `name`, in the order queued.
  struct Fault {
    int status = 0;                     // an error status to answer with (0: none)
    std::optional<std::size_t> cut_at;  // send this many body bytes, then drop the connection
    std::chrono::milliseconds delay{0};
  };
  void fault_next(const std::string& name, Fault fault);
  void fail_next(const std::string& name, int status) { fault_next(name, {status, {}, {}}); }
  void truncate_next(const std::string& name, std::size_t bytes) {
    fault_next(name, {0, bytes, {}});
  }

  // While held, answers for `name` wait (after sending `held_bytes` body bytes) until released.
  void hold(const std::string& name, std::size_t held_bytes = 0);
  void release(const std::string& name);
  // Blocks (real time, at most `timeout`) until a request for `name` is waiting in hold.
  bool wait_held(const std::string& name,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Answers given for `name` so far (faults included).
  std::size_t served(const std::string& name) const;

  // For the route handler.
  struct Answer {
    std::optional<std::string> body;
    bool honour_range = true;
    std::optional<Fault> fault;
    std::optional<std::size_t> held_bytes;
  };
  Answer take(const std::string& name);
  void wait_release(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::map<std::string, std::size_t> held_;
  std::map<std::string, int> waiting_;
  std::map<std::string, std::size_t> served_;
  bool honour_range_ = true;
};

// GET "/models/{name}": 404 when absent; a "Range: bytes=N-" request gets 206 with
// "Content-Range" when ranges are honoured (416 past the end).
void add_downloads_routes(FakeCloud& cloud, DownloadsHost& host);

}  // namespace quill::test
