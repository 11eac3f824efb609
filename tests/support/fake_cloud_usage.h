#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud.h"

namespace quill::test {

// The dictated-word report on the fake cloud: POST "/v1/usage/words" with {"words": n}. Counts
// are kept only from answers of success; a request without exactly the required bearer token
// gets 401. Answers can be held back until release(), so a test decides when a send ends.
class FakeUsage {
 public:
  explicit FakeUsage(FakeCloud& cloud);
  // Releases every held answer, so no handler of the server stays blocked.
  ~FakeUsage();

  void require_token(std::optional<std::string> token);
  // The status of later answers (200 until set).
  void set_status(int status);
  // From now on answers wait until release().
  void hold();
  // Lets every held answer go, and later ones answer at once.
  void release();
  // Requests that have arrived and wait in hold().
  std::size_t held() const;

  // The counts of the reports answered with success, in order; and their sum.
  std::vector<std::uint64_t> reports() const;
  std::uint64_t total() const;

 private:
  // Shared with the route's handler, which may still be finishing an answer when this goes.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::string> token;
    int status = 200;
    bool holding = false;
    std::size_t held = 0;
    std::vector<std::uint64_t> reports;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace quill::test
