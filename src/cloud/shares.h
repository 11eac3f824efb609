// Shared meeting pages: publishing a meeting's summary as a web page, reading how often it was
// viewed, withdrawing it, and withdrawing the pages of deleted meetings in the background.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/api.h"
#include "util/json.h"

namespace quill::cloud {

// What the interface sends to publish a page; all four fields are required.
struct Draft {
  std::string title;
  std::string date;
  std::string notes;
  std::string name;
  static std::expected<Draft, std::string> from_json(const util::Json& value);
};

// A meeting's page as the meeting store keeps it.
struct Share {
  std::string id;
  std::string url;
  bool operator==(const Share&) const = default;
};

// The meeting store's share rows (one per note) and its queue of pages to withdraw. Every call is
// one statement or one read under the store's lock; none is held across a network request.
class ShareRecords {
 public:
  virtual ~ShareRecords() = default;
  virtual std::expected<std::optional<Share>, std::string> share(std::int64_t note_id) = 0;
  virtual std::expected<void, std::string> set_share(std::int64_t note_id, const Share& share) = 0;
  virtual std::expected<void, std::string> delete_share(std::int64_t note_id) = 0;
  virtual std::expected<std::vector<std::string>, std::string> pending_revokes() = 0;
  virtual std::expected<void, std::string> remove_revoke(const std::string& share_id) = 0;
};

// The signed-in user's bearer token (AuthState::token).
using TokenSource = std::function<std::expected<std::string, std::string>()>;

struct ShareFailure {
  int status = 0;    // 0 when no usable answer came
  util::Json reply;  // the answer's JSON, or the error object made here
};

namespace shares {

// {"title", "date", "notes", "name"} in this order.
util::Json body(const Draft& draft);
// {"code": "server", "error": the store error's text}.
util::Json db(const std::string& store_error);
// The error object for a failed call: the reply when it carries a text "code"; else "network"
// for no answer, "signedOut" for 401 and 403, "server" for anything else.
util::Json refusal(int status, const util::Json& reply);
// Whether a page id can go into a request path as it is: 1 to 128 ASCII letters, digits, "-"
// and "_". Anything else from the server is refused rather than trusted to stay in its segment.
bool plain_id(std::string_view id);

// One authorised request under the API base with a 15 s time-out.
std::expected<util::Json, ShareFailure> call(const Api& api, const TokenSource& token,
                                             std::string_view method, const std::string& path,
                                             const std::optional<util::Json>& body);

// The commands; their errors are the error objects ({"code": ...}).
std::expected<util::Json, util::Json> publish(const Api& api, const TokenSource& token,
                                              ShareRecords& store, std::int64_t note_id,
                                              const Draft& draft);
// `drain` is started first (drain_in_background in the product; may be empty).
std::expected<util::Json, util::Json> status(const Api& api, const TokenSource& token,
                                             ShareRecords& store, std::int64_t note_id,
                                             const std::function<void()>& drain);
std::expected<util::Json, util::Json> revoke(const Api& api, const TokenSource& token,
                                             ShareRecords& store, std::int64_t note_id);

// Withdraws the queued pages in order, stopping at the first failure.
void revoke_queued(const Api& api, const TokenSource& token, ShareRecords& store);
// revoke_queued as a detached task on the runtime's blocking pool.
void drain_in_background(Api api, TokenSource token, std::shared_ptr<ShareRecords> store);

}  // namespace shares
}  // namespace quill::cloud
