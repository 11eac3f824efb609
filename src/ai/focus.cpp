// Today's focus: the cloud picks at most three of the user's own open to-dos; the picks replace
// the open focus suggestions in the store.
#include <set>

#include "ai/answers.h"
#include "ai/notes_finalize.h"
#include "shell/shell.h"
#include "util/clock.h"
#include "util/text.h"

namespace quill::ai::notes_finalize {
namespace {

using util::Json;

using answers::ASK_PATH;
constexpr std::string_view CHANGED_EVENT = "todo_suggestions_changed";

// The reply of the ask endpoint. One pick without a whole-number id or a reason refuses the entire
// reply, which leaves the stored picks untouched.
struct Focus {
  std::vector<store::FocusPick> picks;

  static std::expected<Focus, std::string> read(std::string_view body) {
    auto o = util::parse_strict_object(body, "struct Focus");
    if (!o) return std::unexpected(o.error());
    auto list = o->require<std::vector<Json>>("focus");
    if (!list) return std::unexpected(list.error());
    Focus out;
    for (auto& element : *list) {
      auto pick = util::StrictObject::from_json(std::move(element), "struct Pick");
      if (!pick) return std::unexpected(pick.error());
      auto id = pick->require<std::int64_t>("id");
      if (!id) return std::unexpected(id.error());
      auto reason = pick->require<std::string>("reason");
      if (!reason) return std::unexpected(reason.error());
      out.picks.push_back({*id, std::move(*reason)});
    }
    return out;
  }
};

// The user's own: the owner, trimmed of white space, is "me" in any ASCII letter case.
bool mine(std::string_view owner) {
  const std::string t = util::trim(owner);
  return t.size() == 2 && (t[0] == 'm' || t[0] == 'M') && (t[1] == 'e' || t[1] == 'E');
}

// Falls back to an empty string if the time has no local date; the request is sent all the same.
std::string today(const util::Clock& clock) {
  const auto ms = util::now_ms_since_epoch(clock);
  return local_date(ms).value_or("");
}

// Replaces the stored picks only after a usable answer: each failure returns before set_focus.
// Without any own to-dos there is no request, but set_focus still runs with an empty list and
// clears the picks of earlier refreshes.
std::expected<void, std::string> pick_and_store(const NotesStoreHandle& store,
                                                const Backend& backend) {
  auto listed = store->with([](store::NotesStore& s) { return s.askable_todos(); });
  if (!listed) return std::unexpected(listed.error().text());
  std::vector<store::TodoItem> own;
  // The store lists the to-dos of everyone that may be sent; those of other owners are dropped
  // here and never leave the machine through this request.
  for (auto& t : *listed)
    if (mine(t.owner)) own.push_back(std::move(t));
  const Json todos = to_send(std::move(own));

  std::vector<store::FocusPick> picks;
  if (!todos.empty()) {
    Json body = Json::object();
    body["focus"] = true;
    body["today"] = today(backend.settings().clock_or_system());
    body["todos"] = todos;
    // Note id 0, since the question spans all meetings and belongs to none.
    auto reply = backend.post<Focus>(ASK_PATH, 0, body);
    if (!reply) {
      const auto& e = reply.error();
      switch (e.kind) {
        case LlmError::Kind::CloudOff:
          return std::unexpected(std::string("Cloud is disabled"));
        case LlmError::Kind::Offline:
          return std::unexpected(std::string("offline"));
        case LlmError::Kind::Other:
          return std::unexpected(e.text);
      }
    }
    // Only to-dos that were sent count, and at most three of them.
    std::set<std::int64_t> sent;
    // Taken from the JSON that goes out, so a pick can't name a to-do that the cloud wasn't shown.
    for (const auto& t : todos) sent.insert(t.at("id").get<std::int64_t>());
    for (auto& p : reply->picks) {
      // Unsent ids don't use up a place: with picks 4, 9, 6, 7, 2 and 9 unsent, the result is 4,
      // 6, 7. The order of the reply is kept.
      if (picks.size() == FOCUS_PICKS) break;
      if (sent.contains(p.id)) picks.push_back(std::move(p));
    }
  }
  // The store was not held during the request, so a to-do may have changed meanwhile.
  auto stored = store->with([&](store::NotesStore& s) { return s.set_focus(picks); });
  if (!stored) return std::unexpected(stored.error().text());
  return {};
}

}  // namespace

// Without a backend, for example when not signed in, it returns before the event, as nothing can
// have changed.
std::expected<void, std::string> refresh_focus(shell::App& app) {
  auto b = backend(app);
  if (!b) return std::unexpected(std::move(b.error()));
  std::expected<void, std::string> result;
  if (auto store = app.state<store::SharedStore<store::NotesStore>>())
    result = pick_and_store(store, *b);
  else
    result = std::unexpected(std::string("The meeting store is not open"));
  // Told after every refresh that got this far, failed or not.
  app.emit(CHANGED_EVENT, Json());
  return result;
}

// The same refresh for callers that expect a JSON value: null on success, the same error text
// otherwise.
std::expected<Json, std::string> refresh_todo_focus(shell::App& app) {
  auto done = refresh_focus(app);
  if (!done) return std::unexpected(std::move(done.error()));
  return Json();
}

}  // namespace quill::ai::notes_finalize
