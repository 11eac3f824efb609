// The set-up shared by the answer tests: a knowledge base that hands out chosen passages, and
// meetings with lines in the meeting store.
#pragma once

#include <map>
#include <mutex>
#include <tuple>

#include "ai/answers.h"
#include "ai/test_fixture.h"

namespace quill::ai::testing {

// Search hits chosen per scope (at most k of them), a document list, and a failure to report.
class FakeKb : public KnowledgeBase {
 public:
  // Holds its own strings, because search receives views that need not outlive the call.
  struct Call {
    std::string query;
    std::string keywords;
    std::size_t k = 0;
    SearchScope scope = SearchScope::All;
  };

  std::expected<std::vector<knowledge::Document>, std::string> list() override {
    // list and search share this lock, but the tests touch the fields without it, so they set them
    // before an ask and read them after it.
    std::lock_guard lock(mutex);
    if (list_error) return std::unexpected(*list_error);
    return documents;
  }
  std::expected<std::vector<Passage>, std::string> search(std::string_view query,
                                                          std::string_view keywords, std::size_t k,
                                                          SearchScope scope) override {
    std::lock_guard lock(mutex);
    // Recorded before the error check, so a failed search still shows up in calls.
    calls.push_back({std::string(query), std::string(keywords), k, scope});
    if (search_error) return std::unexpected(*search_error);
    // Copies the hits, so the cut below leaves the stored list whole for the next search. A scope
    // with no chosen hits gets an empty list, which reads as "nothing found" and not as a failure.
    auto found = hits[scope];
    // Cuts from the end, so the order in hits is the ranking: seven hits with k = 5 give the first
    // five.
    if (found.size() > k) found.resize(k);
    return found;
  }

  std::mutex mutex;
  std::vector<knowledge::Document> documents;
  std::map<SearchScope, std::vector<Passage>> hits;
  // While one of these errors is set, every matching call fails with it; a test goes on by calling
  // reset().
  std::optional<std::string> list_error;
  std::optional<std::string> search_error;
  std::vector<Call> calls;
};

// The failure text of an outcome, or a marker when it succeeded.
template <class T>
std::string failure(const std::expected<T, std::string>& outcome) {
  // The marker lets a comparison fail with readable text when the call succeeded, since error()
  // may not be read then.
  return outcome ? std::string("(succeeded)") : outcome.error();
}

inline Passage doc_passage(std::int64_t id, std::string source, std::string text) {
  Passage p;
  p.id = id;
  p.source = std::move(source);
  p.text = std::move(text);
  return p;
}

inline Passage meeting_passage(std::int64_t id, std::int64_t note_id, std::string source,
                               std::string text, std::optional<std::int64_t> start_ms = {}) {
  Passage p = doc_passage(id, std::move(source), std::move(text));
  p.note_id = note_id;
  p.start_ms = start_ms;
  return p;
}

inline knowledge::Document ready_doc(std::int64_t id, std::string name) {
  knowledge::Document d;
  d.id = id;
  d.name = std::move(name);
  d.status = knowledge::DocStatus::Ready;
  return d;
}

// One line: stream, start, end, text.
using TestLine = std::tuple<std::string, std::int64_t, std::int64_t, std::string>;

class AnswersTest : public AiTest {
 protected:
  // The cast registers the fake under the interface type. kb stays a shared owner, so a test can
  // change the hits after the app has it.
  AnswersTest() { app->manage(std::static_pointer_cast<KnowledgeBase>(kb)); }

  // Passing no mode leaves the cleanup mode unset, which is a different state from "local_only".
  std::int64_t meeting(const std::vector<TestLine>& lines,
                       std::optional<std::string> mode = "cloud") {
    return with_store([&](store::NotesStore& s) {
      auto id = s.create_note("Weekly", 1'773'014'400'000);
      EXPECT_TRUE(id.has_value());
      if (mode) {
        EXPECT_TRUE(s.set_cleanup_mode(*id, *mode).has_value());
      }
      for (const auto& [stream, start, end, text] : lines) {
        store::NewLine l;
        l.stream = stream;
        l.raw_text = text;
        l.start_ms = start;
        l.end_ms = end;
        EXPECT_TRUE(s.add_segment(*id, l).has_value());
      }
      return *id;
    });
  }

  std::vector<store::StoredAnswer> saved(std::int64_t note_id) {
    auto a = with_store([&](store::NotesStore& s) { return s.answers(note_id); });
    EXPECT_TRUE(a.has_value());
    // A failed read has already been reported above, so an empty list lets the test carry on
    // without touching a missing value.
    return a ? *a : std::vector<store::StoredAnswer>{};
  }

  // Gives the newest request's body, or an empty string when the path was not called.
  std::string last_body(const std::string& path) {
    auto r = fake.requests_to(path);
    return r.empty() ? std::string() : r.back().body;
  }

  std::shared_ptr<FakeKb> kb = std::make_shared<FakeKb>();
};

}  // namespace quill::ai::testing
