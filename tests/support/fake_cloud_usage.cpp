/*
 * Takes in word counts and keeps those it answered with a 2xx status. The handler and the methods
 * share one state through s_, guarded by its mutex. A request passes the hold, then the token
 * check, then the body check, before the set status decides whether it is recorded.
 */
#include "support/fake_cloud_usage.h"

#include "util/json.h"

namespace quill::test {

FakeUsage::FakeUsage(FakeCloud& cloud) {
  cloud.server().Post(
      "/v1/usage/words", [s = s_](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(s->mutex);
        if (s->holding) {
          ++s->held;
          // Waiting gives up the lock, so held() and release() can run. Token and status are read
          // afterwards, so changes made during the hold apply to the held request.
          s->cv.wait(lock, [&] { return !s->holding; });
          --s->held;
        }
        if (s->token && req.get_header_value("Authorization") != "Bearer " + *s->token) {
          res.status = 401;
          res.set_content(R"({"message":"Unauthorized"})", "application/json");
          return;
        }
        auto body = util::parse_or(req.body, util::Json());
        if (!body.is_object() || !body.contains("words") || !body["words"].is_number_unsigned()) {
          res.status = 400;
          res.set_content(R"({"message":"words missing"})", "application/json");
          return;
        }
        res.status = s->status;
        // A report of 5 words refused with 500 and then accepted with 200 adds 5 to total(), not
        // 10.
        if (s->status >= 200 && s->status <= 299)
          s->reports.push_back(body["words"].get<std::uint64_t>());
        res.set_content("{}", "application/json");
      });
}

// Lets held requests finish instead of leaving their threads waiting.
FakeUsage::~FakeUsage() { release(); }

void FakeUsage::require_token(std::optional<std::string> token) {
  std::lock_guard lock(s_->mutex);
  s_->token = std::move(token);
}

void FakeUsage::set_status(int status) {
  std::lock_guard lock(s_->mutex);
  s_->status = status;
}

void FakeUsage::hold() {
  std::lock_guard lock(s_->mutex);
  s_->holding = true;
}

void FakeUsage::release() {
  {
    std::lock_guard lock(s_->mutex);
    s_->holding = false;
  }
  s_->cv.notify_all();
}

std::size_t FakeUsage::held() const {
  std::lock_guard lock(s_->mutex);
  return s_->held;
}

std::vector<std::uint64_t> FakeUsage::reports() const {
  std::lock_guard lock(s_->mutex);
  return s_->reports;
}

std::uint64_t FakeUsage::total() const {
  std::lock_guard lock(s_->mutex);
  std::uint64_t sum = 0;
  for (auto n : s_->reports) sum += n;
  return sum;
}

}  // namespace quill::test
