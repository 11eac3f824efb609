/*
 * Keeps share pages in a map by id and serves create, list, replace and delete over HTTP. Tests
 * reach the same map directly through the other methods, to prepare pages or see what a request
 * did. One mutex guards the map, the token, the preset id and the counter. Handlers capture this
 * object, so it must still exist when the server calls them.
 */
#include "support/fake_cloud_api.h"

#include <fmt/format.h>

namespace quill::test {

FakeApi::FakeApi(FakeCloud& cloud) : cloud_(cloud) {
  auto& s = cloud_.server();
  // The warm-up: a HEAD on the bare base address (httplib answers HEAD through GET handlers).
  s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.Post("/v1/shares", [this](const httplib::Request& req, httplib::Response& res) {
    // authorised() takes the mutex itself, so each handler must call it before locking; the other
    // order would deadlock on this non-recursive mutex.
    if (!authorised(req, res)) return;
    std::lock_guard lock(mutex_);
    // A preset id serves one creation and does not advance the counter. After set_next_id("a/b")
    // on a new object, two creations get "a/b" and "pg1".
    std::string id = next_id_ ? *next_id_ : fmt::format("pg{}", ++counter_);
    next_id_.reset();
    // An id already in use has its page overwritten and its views put back to 0. A body that is
    // not JSON is stored as null.
    pages_[id] = Page{util::parse_or(req.body, util::Json()), 0};
    res.status = 201;
    res.set_content(util::to_compact(util::Json{{"id", id}, {"url", url_of(id)}}),
                    "application/json");
  });
  s.Get("/v1/shares", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    std::lock_guard lock(mutex_);
    util::Json list = util::Json::array();
    // The map sorts ids as text, so "pg10" is listed before "pg2", not in order of creation.
    for (const auto& [id, page] : pages_)
      list.push_back(util::Json{{"id", id}, {"url", url_of(id)}, {"views", page.views}});
    res.set_content(util::to_compact(util::Json{{"shares", list}}), "application/json");
  });
  // The pattern takes exactly one path segment as the id, so an id containing a slash does not
  // match.
  s.Put(R"(/v1/shares/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    std::lock_guard lock(mutex_);
    auto it = pages_.find(req.matches[1]);
    if (it == pages_.end()) {
      res.status = 404;
      res.set_content(R"({"error":"not found"})", "application/json");
      return;
    }
    // Only the draft is replaced; the id, address and views stay as they were.
    it->second.draft = util::parse_or(req.body, util::Json());
    res.set_content(util::to_compact(util::Json{{"id", it->first}, {"url", url_of(it->first)}}),
                    "application/json");
  });
  s.Delete(R"(/v1/shares/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    std::lock_guard lock(mutex_);
    // erase() returns how many pages it removed, so deleting the same id twice gives 204 and then
    // 404.
    if (pages_.erase(req.matches[1]) == 0) {
      res.status = 404;
      return;
    }
    res.status = 204;
  });
}

bool FakeApi::authorised(const httplib::Request& req, httplib::Response& res) const {
  std::lock_guard lock(mutex_);
  if (!token_) return true;
  if (req.get_header_value("Authorization") == "Bearer " + *token_) return true;
  res.status = 401;
  res.set_content(R"({"message":"Unauthorized"})", "application/json");
  return false;
}

std::string FakeApi::url_of(const std::string& id) const {
  return fmt::format("https://share.example/{}", id);
}

// An empty optional turns the check off again. The change applies from the next request.
void FakeApi::require_token(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}
// Shares the counter with the POST handler, so generated ids do not repeat, but leaves a preset id
// waiting for the next POST.
std::string FakeApi::add_page(util::Json draft, util::Json views) {
  std::lock_guard lock(mutex_);
  const auto id = fmt::format("pg{}", ++counter_);
  pages_[id] = Page{std::move(draft), std::move(views)};
  return id;
}
// Returns a copy, so later requests don't alter what the test holds.
std::optional<FakeApi::Page> FakeApi::page(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(id);
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}
void FakeApi::remove_page(const std::string& id) {
  std::lock_guard lock(mutex_);
  pages_.erase(id);
}
std::size_t FakeApi::page_count() const {
  std::lock_guard lock(mutex_);
  return pages_.size();
}
std::map<std::string, FakeApi::Page> FakeApi::pages() const {
  std::lock_guard lock(mutex_);
  return pages_;
}
bool FakeApi::set_views(const std::string& id, util::Json views) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(id);
  if (it == pages_.end()) return false;
  it->second.views = std::move(views);
  return true;
}
void FakeApi::set_next_id(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  next_id_ = std::move(id);
}

}  // namespace quill::test
