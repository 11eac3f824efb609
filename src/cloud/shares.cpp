/*
 * Publishes, checks and withdraws the web page of a note, keeping a local share row in step with
 * the server. The commands read the row first, send requests through one shared call path, and
 * change the row only after the server's answer justifies it. Failures travel as a status plus a
 * reply and are turned into error objects for the interface. Pages of deleted notes wait in a
 * queue, which is worked through separately and stops at the first failed request.
 */
#include "cloud/shares.h"

#include <fmt/format.h>

#include "util/log.h"
#include "util/runtime.h"

namespace quill::cloud {
namespace {

auto shares_log() { return util::logger("shares"); }

util::Json code(std::string_view c) { return util::Json{{"code", std::string(c)}}; }

// The id goes into the path unescaped, so callers must have passed it through plain_id first.
std::string share_path(const std::string& id) { return fmt::format("/v1/shares/{}", id); }

}  // namespace

std::expected<Draft, std::string> Draft::from_json(const util::Json& value) {
  auto obj = util::StrictObject::from_json(value, "struct Draft");
  if (!obj) return std::unexpected(obj.error());
  Draft d;
  // Fields are read in this order and the first one that fails decides the error text; the partly
  // filled draft is then dropped.
  for (auto [key, field] : {std::pair{"title", &d.title}, std::pair{"date", &d.date},
                            std::pair{"notes", &d.notes}, std::pair{"name", &d.name}}) {
    auto v = obj->require<std::string>(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return d;
}

util::Json shares::body(const Draft& draft) {
  util::Json j = util::Json::object();
  j["title"] = draft.title;
  j["date"] = draft.date;
  j["notes"] = draft.notes;
  j["name"] = draft.name;
  return j;
}

util::Json shares::db(const std::string& store_error) {
  return util::Json{{"code", "server"}, {"error", store_error}};
}

// A text "code" from the server wins over the status: a 500 carrying {"code":"quota"} is passed on
// whole, extra fields included. A code that is not text is ignored, so a 404 with {"code":5}
// becomes "server".
util::Json shares::refusal(int status, const util::Json& reply) {
  if (reply.is_object()) {
    auto it = reply.find("code");
    if (it != reply.end() && it->is_string()) return reply;
  }
  if (status == 0) return code("network");
  if (status == 401 || status == 403) return code("signedOut");
  return code("server");
}

// Neither "." nor "%" is allowed, so ".." and an escaped slash such as "a%2Fb" fail as well as a
// plain "/". The ranges are spelled out so that the result doesn't depend on the locale.
bool shares::plain_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Status 0 in the failure means that no HTTP answer was received; the reply then holds the error
// object or null. Any other status is the server's own.
std::expected<util::Json, ShareFailure> shares::call(const Api& api, const TokenSource& token,
                                                     std::string_view method,
                                                     const std::string& path,
                                                     const std::optional<util::Json>& body) {
  // An empty token source counts as signed out. The token is fetched before the cloud switch is
  // checked, so a signed-out user sees "signedOut" even while the cloud is off.
  auto bearer = token ? token() : std::expected<std::string, std::string>(std::unexpected(""));
  if (!bearer) return std::unexpected(ShareFailure{0, code("signedOut")});
  if (!api.cloud_enabled()) return std::unexpected(ShareFailure{0, code("cloudOff")});
  HttpRequest request;
  request.method = std::string(method);
  request.url = api.base() + path;
  request.timeout = std::chrono::seconds(15);
  if (auto ok = api.authorize(request, *bearer); !ok)
    return std::unexpected(ShareFailure{0, code("network")});
  if (body) {
    request.body = util::to_compact(*body);
    request.header("Content-Type", "application/json");
  }
  auto response = api.send(request);
  if (!response) {
    // The switch is read again because the cloud may have been turned off while the request was
    // running; the failure is then reported as that and not as a network fault.
    if (!api.cloud_enabled()) return std::unexpected(ShareFailure{0, code("cloudOff")});
    // Status 0 with a null reply is what refusal() turns into "network".
    return std::unexpected(ShareFailure{0, util::Json()});
  }
  // A body that isn't JSON becomes null and is no failure by itself. A 2xx answer therefore
  // succeeds with any body, and callers that need fields must check the shape.
  util::Json reply = util::parse_or(response->body, util::Json());
  if (response->status >= 200 && response->status <= 299) return reply;
  return std::unexpected(ShareFailure{response->status, std::move(reply)});
}

// Replaces the page under its old address when a usable row exists, and otherwise creates one and
// records it. The result has null views in both cases, since neither answer is read for a count.
std::expected<util::Json, util::Json> shares::publish(const Api& api, const TokenSource& token,
                                                      ShareRecords& store, std::int64_t note_id,
                                                      const Draft& draft) {
  auto existing = store.share(note_id);
  if (!existing) return std::unexpected(db(existing.error()));
  if (*existing) {
    // Refers into `existing`, which outlives every use of it here.
    const Share& share = **existing;
    if (plain_id(share.id)) {
      auto put = call(api, token, "PUT", share_path(share.id), body(draft));
      if (put) return util::Json{{"url", share.url}, {"views", nullptr}};
      // Only a 404 proves the page gone. After any other failure the row stays, so the next
      // attempt updates the same page and the link already handed out keeps working.
      if (put.error().status != 404)
        return std::unexpected(refusal(put.error().status, put.error().reply));
    }
    // The page is gone on the server (or its id can't be addressed): publish a new one.
    if (auto deleted = store.delete_share(note_id); !deleted)
      return std::unexpected(db(deleted.error()));
  }
  auto created = call(api, token, "POST", "/v1/shares", body(draft));
  if (!created) return std::unexpected(refusal(created.error().status, created.error().reply));
  const util::Json& reply = *created;
  if (!reply.is_object()) return std::unexpected(code("server"));
  auto id = reply.find("id");
  auto url = reply.find("url");
  // Both iterators are compared with end() before they are dereferenced; the order of these tests
  // matters.
  if (id == reply.end() || url == reply.end() || !id->is_string() || !url->is_string())
    return std::unexpected(code("server"));
  Share fresh{id->get<std::string>(), url->get<std::string>()};
  // Checked before storing, because the id is later placed in the paths of PUT and DELETE
  // requests.
  if (!plain_id(fresh.id)) {
    shares_log()->warn("shares: the server gave a page id that can't be used in a path");
    return std::unexpected(code("server"));
  }
  if (auto stored = store.set_share(note_id, fresh); !stored)
    return std::unexpected(db(stored.error()));
  return util::Json{{"url", fresh.url}, {"views", nullptr}};
}

// Only a readable list can show that the page is gone. Offline, signed out or given an odd answer,
// it returns the stored link with null views and leaves the row alone.
std::expected<util::Json, util::Json> shares::status(const Api& api, const TokenSource& token,
                                                     ShareRecords& store, std::int64_t note_id,
                                                     const std::function<void()>& drain) {
  if (drain) drain();
  auto existing = store.share(note_id);
  if (!existing) return std::unexpected(db(existing.error()));
  if (!*existing) return util::Json();
  const Share share = **existing;
  const util::Json fallback{{"url", share.url}, {"views", nullptr}};
  auto listed = call(api, token, "GET", "/v1/shares", std::nullopt);
  if (!listed || !listed->is_object()) return fallback;
  auto list = listed->find("shares");
  if (list == listed->end() || !list->is_array()) return fallback;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string() || id->get<std::string>() != share.id) continue;
    // Stays null unless the count is a whole number of zero or more: 12 is reported as 12, while
    // -1, 1.5 and "12" all give null.
    util::Json views;
    if (auto v = element.find("views"); v != element.end()) {
      if (v->is_number_unsigned()) {
        views = v->get<std::uint64_t>();
      } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        views = v->get<std::int64_t>();
      }
    }
    return util::Json{{"url", share.url}, {"views", views}};
  }
  // The list was read in full without this id, so the page no longer exists: the row is forgotten
  // and null tells the caller that nothing is shared.
  if (auto deleted = store.delete_share(note_id); !deleted)
    return std::unexpected(db(deleted.error()));
  return util::Json();
}

// Without a row there is nothing to withdraw, and null is returned without a request.
std::expected<util::Json, util::Json> shares::revoke(const Api& api, const TokenSource& token,
                                                     ShareRecords& store, std::int64_t note_id) {
  auto existing = store.share(note_id);
  if (!existing) return std::unexpected(db(existing.error()));
  if (!*existing) return util::Json();
  const Share share = **existing;
  if (!plain_id(share.id)) {
    shares_log()->warn("shares: a stored page id can't be used in a path");
    return std::unexpected(code("server"));
  }
  // The server goes first. If the row were deleted before a failing request, the id needed for
  // another attempt would be lost.
  auto deleted = call(api, token, "DELETE", share_path(share.id), std::nullopt);
  if (!deleted) return std::unexpected(refusal(deleted.error().status, deleted.error().reply));
  if (auto removed = store.delete_share(note_id); !removed)
    return std::unexpected(db(removed.error()));
  return util::Json();
}

void shares::revoke_queued(const Api& api, const TokenSource& token, ShareRecords& store) {
  // This is a separate list of ids, so entries can leave the stored queue while the loop runs.
  auto queued = store.pending_revokes();
  if (!queued) return;
  for (const auto& id : *queued) {
    if (!plain_id(id)) {
      // It can never be addressed, and keeping it would block every id behind it.
      shares_log()->warn("shares: dropped a queued page id that can't be used in a path");
      (void)store.remove_revoke(id);
      continue;
    }
    auto deleted = call(api, token, "DELETE", share_path(id), std::nullopt);
    // This id and those after it stay queued for the next run; an id leaves the queue only once
    // its DELETE has succeeded.
    if (!deleted) return;
    (void)store.remove_revoke(id);
  }
}

// Everything is taken by value and moved into the task, because it may run after the caller has
// returned. The shared pointer keeps the store alive until then.
void shares::drain_in_background(Api api, TokenSource token, std::shared_ptr<ShareRecords> store) {
  util::runtime().spawn_blocking([api = std::move(api), token = std::move(token),
                                  store = std::move(store)] { revoke_queued(api, token, *store); });
}

}  // namespace quill::cloud
