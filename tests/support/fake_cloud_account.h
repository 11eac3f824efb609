#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud.h"
#include "util/json.h"

namespace quill::test {

// The account routes of the cloud API on the fake cloud: POST "/v1/feedback" (kept, 200) and
// POST "/v1/account/delete". Like the real service, the deletion reads the bearer token's
// "auth_time" and refuses a sign-in older than 540 s (by `now`, Unix seconds) with 403 and
// {"error": "SIGN_IN_AGAIN"}; a request without a bearer token gets 401.
class FakeAccount {
 public:
  explicit FakeAccount(FakeCloud& cloud, std::function<std::int64_t()> now = {});

  std::vector<util::Json> feedback() const;
  // The "sub" of every account deleted, in order.
  std::vector<std::string> deleted() const;

 private:
  FakeCloud& cloud_;
  std::function<std::int64_t()> now_;
  mutable std::mutex mutex_;
  std::vector<util::Json> feedback_;
  std::vector<std::string> deleted_;
};

}  // namespace quill::test
