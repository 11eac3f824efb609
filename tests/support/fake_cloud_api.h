#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_cloud.h"
#include "util/json.h"

namespace quill::test {

// The cloud API's share pages and warm-up on the fake cloud: POST and GET "/v1/shares",
// PUT and DELETE "/v1/shares/{id}", and HEAD on "/". When a bearer token is required, a request
// without exactly that token gets 401.
class FakeApi {
 public:
  explicit FakeApi(FakeCloud& cloud);

  void require_token(std::optional<std::string> token);

  struct Page {
    util::Json draft;
    util::Json views = 0;  // any JSON: tests give odd values
  };
  // Adds a page as if published earlier; returns its id.
  std::string add_page(util::Json draft = util::Json::object(), util::Json views = 0);
  std::optional<Page> page(const std::string& id) const;
  void remove_page(const std::string& id);
  std::size_t page_count() const;
  // Every page by id.
  std::map<std::string, Page> pages() const;
  // A page's view count from now on (false when there is no such page).
  bool set_views(const std::string& id, util::Json views);
  // The next created page gets this id (tests give ids that must not reach a path).
  void set_next_id(std::optional<std::string> id);

 private:
  bool authorised(const httplib::Request& req, httplib::Response& res) const;
  std::string url_of(const std::string& id) const;

  FakeCloud& cloud_;
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::map<std::string, Page> pages_;
  std::optional<std::string> next_id_;
  int counter_ = 0;
};

}  // namespace quill::test
