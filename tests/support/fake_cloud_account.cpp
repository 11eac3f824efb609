/*
 * Registers two POST handlers on the fake cloud's HTTP server and keeps what they receive for
 * tests to read back. The constructor does all the wiring, and each handler captures this object,
 * so the object must still exist whenever the server runs one. Handlers append under the mutex,
 * and the accessors lock the same mutex and return copies, so a test can read while requests
 * arrive.
 */
#include "support/fake_cloud_account.h"

#include <chrono>

#include "util/crypto.h"

namespace quill::test {

namespace {

// The claims of a token "header.payload.signature" (the signature is not checked).
util::Json claims_of(const std::string& bearer) {
  // For "aa.bb.cc" the dots are at 2 and 5, so the decoded part is "bb". Fewer than two dots, bad
  // base64url or bad JSON all give a null value, which the caller refuses.
  const auto first = bearer.find('.');
  const auto second = first == std::string::npos ? first : bearer.find('.', first + 1);
  if (second == std::string::npos) return util::Json();
  auto payload = util::base64url_decode(bearer.substr(first + 1, second - first - 1));
  if (!payload) return util::Json();
  return util::parse_or(std::string(payload->begin(), payload->end()), util::Json());
}

}  // namespace

FakeAccount::FakeAccount(FakeCloud& cloud, std::function<std::int64_t()> now)
    : cloud_(cloud), now_(std::move(now)) {
  if (!now_)
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  auto& s = cloud_.server();
  s.Post("/v1/feedback", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    feedback_.push_back(util::parse_or(req.body, util::Json()));
    res.set_content(R"({"ok":true})", "application/json");
  });
  s.Post("/v1/account/delete", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    if (!header.starts_with("Bearer ")) {
      res.status = 401;
      res.set_content(R"({"error":"Unauthorized"})", "application/json");
      return;
    }
    auto claims = claims_of(header.substr(7));
    const auto at = claims.is_object() ? claims.find("auth_time") : claims.end();
    // Tests run left to right, so the iterator is read only for an object that has the key. An age
    // of exactly 540 still passes; 541 is refused.
    if (!claims.is_object() || at == claims.end() || !at->is_number_integer() ||
        now_() - at->get<std::int64_t>() > 540) {
      res.status = 403;
      res.set_content(R"({"error":"SIGN_IN_AGAIN"})", "application/json");
      return;
    }
    std::lock_guard lock(mutex_);
    deleted_.push_back(claims.value("sub", ""));
    res.set_content(R"({"deleted":true})", "application/json");
  });
}

std::vector<util::Json> FakeAccount::feedback() const {
  std::lock_guard lock(mutex_);
  return feedback_;
}

std::vector<std::string> FakeAccount::deleted() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

}  // namespace quill::test
