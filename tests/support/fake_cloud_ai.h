#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/fake_cloud.h"
#include "util/json.h"

namespace quill::test {

// The cloud API's AI routes on the fake cloud, each answering a valid reply made from its
// request:
//   POST "/v1/notes/finalize" and "/v1/notes/merge": notes (title, summary from the lines or the
//        chunk notes, one highlight per chunk), "model", and a "done" entry for every to-do sent;
//   POST "/v1/notes/cleanup": every line back with its text trimmed;
//   POST "/v1/notes/ask": three forms told apart by their keys: "focus" (today's focus: the first
//        three to-dos sent), "segments" (asking a meeting: an answer naming the question and every
//        to-do id sent) and "passages" (across meetings: every passage id as "used");
//   POST "/v1/notes/polish": the text back, trimmed;
//   POST "/v1/answers": an answer with every passage id as "used";
//   POST "/v1/questions/classify": a verdict (a question when the last line ends in "?");
//   POST "/v1/screen/analyze": a problem and an answer.
// When a token is required, a request without exactly that bearer token gets 401. Scripted
// replies of the fake cloud (per path) take precedence. Every body is recorded by the fake cloud.
class FakeAi {
 public:
  explicit FakeAi(FakeCloud& cloud);

  void require_token(std::optional<std::string> token);

  // Replaces the made-up reply of one path: given the request's JSON, a status and a body, or
  // none for the usual reply. Runs on the server's threads.
  using Override =
      std::function<std::optional<std::pair<int, std::string>>(const util::Json& request)>;
  void override_path(const std::string& path, Override fn);

  // The model name the notes routes reply with.
  static constexpr const char* MODEL = "fake-notes-1";

  // Whether the request carries the required token; answers 401 when it doesn't.
  bool authorised(const httplib::Request& req, httplib::Response& res) const;

 private:
  void route(const std::string& path, util::Json (*reply)(const util::Json& request));

  FakeCloud& cloud_;
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::map<std::string, Override> overrides_;
};

}  // namespace quill::test
