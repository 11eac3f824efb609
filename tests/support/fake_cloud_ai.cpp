/*
 * Answers each AI route with a reply computed from the request alone, so tests can predict it. The
 * constructor binds every path to a plain function. The handler made by route() checks the token,
 * then that the body is a JSON object, then any override, and only then calls that function. The
 * token and the overrides are shared between test and server threads and are guarded by one mutex.
 */
#include "support/fake_cloud_ai.h"

#include <fmt/format.h>

#include "support/spawn.h"

namespace quill::test {
namespace {

using util::Json;

// Returns a reference into the request, so the request must outlive the result. A missing key or a
// value that is not an array gives the shared empty array, which lets callers loop without checks.
const Json& list(const Json& request, const char* key) {
  static const Json empty = Json::array();
  auto it = request.find(key);
  return it != request.end() && it->is_array() ? *it : empty;
}

Json notes_reply(std::string title, Json summary, Json highlights, const Json& todos) {
  Json r = Json::object();
  r["title"] = std::move(title);
  r["type"] = "meeting";
  r["summary"] = std::move(summary);
  r["decisions"] = Json::array();
  r["action_items"] = Json::array();
  r["open_questions"] = Json::array();
  r["highlights"] = std::move(highlights);
  r["model"] = FakeAi::MODEL;
  Json done = Json::array();
  for (const auto& t : todos)
    if (t.is_object() && t.contains("id"))
      done.push_back(Json{{"id", t["id"]}, {"reason", "mentioned"}, {"at_ms", nullptr}});
  r["done"] = std::move(done);
  return r;
}

// Segments "Hi" (start_ms 500) and "Bye" give the title "Hi", the summary ["Hi","Bye"] and one
// highlight at 500.
Json finalize(const Json& request) {
  Json summary = Json::array();
  Json highlights = Json::array();
  const auto& segments = list(request, "segments");
  for (const auto& s : segments) summary.push_back(s.value("text", ""));
  // front() is undefined on an empty array, so both this and the title check first; without
  // segments the title is empty and there is no highlight.
  if (!segments.empty())
    highlights.push_back(
        Json{{"at_ms", segments.front().value("start_ms", 0)}, {"text", "start of chunk"}});
  std::string title = segments.empty() ? "" : segments.front().value("text", "");
  return notes_reply(title, summary, highlights, list(request, "todos"));
}

// Joins the chunk notes in the order sent. The title is the first one that is not empty, and
// "done" stays empty because no to-dos are passed on.
Json merge(const Json& request) {
  Json summary = Json::array();
  Json highlights = Json::array();
  std::string title;
  for (const auto& n : list(request, "notes")) {
    if (title.empty()) title = n.value("title", "");
    for (const auto& s : list(n, "summary")) summary.push_back(s);
    for (const auto& h : list(n, "highlights")) highlights.push_back(h);
  }
  return notes_reply(title, summary, highlights, Json::array());
}

Json cleanup(const Json& request) {
  Json lines = Json::array();
  for (const auto& s : list(request, "segments"))
    lines.push_back(Json{{"id", s.value("id", 0)}, {"text", trimmed(s.value("text", ""))}});
  return Json{{"lines", lines}};
}

// Ids are returned as strings whatever type was sent: 12 becomes "12" and "a" stays "a". Passages
// without an id are left out.
Json passage_ids(const Json& request) {
  Json used = Json::array();
  for (const auto& p : list(request, "passages"))
    if (p.contains("id")) used.push_back(p["id"].is_string() ? p["id"] : Json(p["id"].dump()));
  return used;
}

// The presence of a key picks the form, whatever its value. "focus" is tested first, so a request
// with both "focus" and "segments" gets the focus reply.
Json ask(const Json& request) {
  if (request.contains("focus")) {
    Json picks = Json::array();
    for (const auto& t : list(request, "todos")) {
      if (picks.size() == 3) break;
      picks.push_back(Json{{"id", t.value("id", 0)}, {"reason", "due soon"}});
    }
    return Json{{"focus", picks}};
  }
  const std::string question = request.value("question", "");
  if (request.contains("segments")) {
    Json ids = Json::array();
    for (const auto& t : list(request, "todos")) ids.push_back(t.value("id", 0));
    // The question "Who?" with two segments gives "Answer to: Who? (2 lines)", so a test can see
    // that both reached the server.
    return Json{{"answer", fmt::format("Answer to: {} ({} lines)", question,
                                       list(request, "segments").size())},
                {"todos", ids}};
  }
  return Json{{"answer", fmt::format("Answer to: {}", question)}, {"used", passage_ids(request)}};
}

Json polish(const Json& request) { return Json{{"text", trimmed(request.value("text", ""))}}; }

Json answers(const Json& request) {
  return Json{{"answer", fmt::format("Answer to: {}", request.value("question", ""))},
              {"used", passage_ids(request)}};
}

// Looks only at the very last character of the last line: "Ready?" gives true and 0.95, while
// "Ready." or an empty list gives false and 0.1.
Json classify(const Json& request) {
  const auto& recent = list(request, "recent");
  const std::string last = recent.empty() ? "" : recent.back().value("text", "");
  const bool question = !last.empty() && last.back() == '?';
  return Json{{"question", question}, {"asks", question ? 0.95 : 0.1}, {"kind", "direct"}};
}

// Takes a request it does not use because route() needs this signature.
Json screen(const Json&) {
  return Json{{"problem", "What is on the screen"}, {"formattedAnswer", "A screen answer."}};
}

}  // namespace

FakeAi::FakeAi(FakeCloud& cloud) : cloud_(cloud) {
  route("/v1/notes/finalize", &finalize);
  route("/v1/notes/merge", &merge);
  route("/v1/notes/cleanup", &cleanup);
  route("/v1/notes/ask", &ask);
  route("/v1/notes/polish", &polish);
  route("/v1/answers", &answers);
  route("/v1/questions/classify", &classify);
  route("/v1/screen/analyze", &screen);
}

// The lambda runs long after this call returns, so it copies the path and the function pointer.
void FakeAi::route(const std::string& path, Json (*reply)(const Json& request)) {
  cloud_.server().Post(path, [this, path, reply](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    const Json request = util::parse_or(req.body, Json());
    if (!request.is_object()) {
      res.status = 400;
      res.set_content(R"({"message":"the body is not a JSON object"})", "application/json");
      return;
    }
    // The override is copied under the lock but called after its release. The mutex is not
    // recursive, so an override that calls require_token() or override_path() would otherwise
    // deadlock.
    Override custom;
    {
      std::lock_guard lock(mutex_);
      if (auto it = overrides_.find(path); it != overrides_.end()) custom = it->second;
    }
    if (custom) {
      // An override that returns no value falls through to the usual reply, so it can change some
      // requests on a path and leave others alone.
      if (auto answer = custom(request)) {
        res.status = answer->first;
        res.set_content(answer->second, "application/json");
        return;
      }
    }
    res.set_content(util::to_compact(reply(request)), "application/json");
  });
}

// A later call for the same path replaces the earlier one, and an empty function brings the usual
// reply back.
void FakeAi::override_path(const std::string& path, Override fn) {
  std::lock_guard lock(mutex_);
  overrides_[path] = std::move(fn);
}

// Compares the whole header, so a missing one fails too. On false the response is already filled
// in and the caller must just return.
bool FakeAi::authorised(const httplib::Request& req, httplib::Response& res) const {
  std::lock_guard lock(mutex_);
  if (!token_) return true;
  if (req.get_header_value("Authorization") == "Bearer " + *token_) return true;
  res.status = 401;
  res.set_content(R"({"message":"Unauthorized"})", "application/json");
  return false;
}

void FakeAi::require_token(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

}  // namespace quill::test
