// The two search commands through the dispatcher: binding order and refusals, and the bodies'
// replies as the interface receives them.
#include "commands/search_arms.h"

#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "knowledge/kb.h"
#include "knowledge/model.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

// Starts without any shared objects registered, so a test can see the refusals first and add the
// stores itself when it needs them.
class SearchCommands : public ::testing::Test {
 protected:
  // An ASSERT in this helper leaves only the helper; the calling test runs on and fails at its own
  // checks.
  void register_knowledge() {
    auto kb = knowledge::Kb::open(":memory:");
    ASSERT_TRUE(kb);
    // Rows go straight into the tables, without an import. The full-text rowid must equal the
    // chunk's id, 7, and doc_id the document's id, 1, for the hit to find its section, page and
    // source name.
    ASSERT_TRUE(kb->connection().execute_batch(
        "INSERT INTO documents (id, name, status, added_at) VALUES (1, 'plan.md', 'ready', 1);"
        "INSERT INTO chunks (id, doc_id, section, page) VALUES (7, 1, 'Goals', 2);"
        "INSERT INTO chunks_fts (rowid, text) VALUES (7, 'the roadmap for spring');"));
    env.app().manage(store::make_shared_store(std::move(*kb)));
    // The folder holds no model, so the expected score is made of keyword parts alone.
    env.app().manage(std::make_shared<knowledge::Model>(env.home.path() / "no-models"));
  }

  CommandApp env;
};

TEST_F(SearchCommands, BindingRefusalsInDeclarationOrder) {
  struct Case {
    const char* command;
    Json args;
    std::string answer;
  };
  // No store is registered, yet the rows with bad arguments report the argument: those are bound
  // first. Only when the arguments are right does the missing `kb`, the first shared object, come
  // up.
  const Case cases[] = {
      {"kb_search", {{"k", 5}}, "command kb_search missing required key query"},
      {"kb_search", {{"query", "x"}}, "command kb_search missing required key k"},
      {"kb_search",
       {{"query", "x"}, {"k", -1}},
       "invalid args `k` for command `kb_search`: invalid value: integer `-1`, expected u64"},
      {"kb_search",
       {{"query", "x"}, {"k", 1}, {"projectId", "7"}},
       "invalid args `projectId` for command `kb_search`: invalid type: string \"7\", expected "
       "i64"},
      {"kb_search",
       {{"query", "x"}, {"k", 1}},
       "state `kb` of command `kb_search` is not registered"},
      {"search_everything", Json::object(), "command search_everything missing required key query"},
      {"search_everything",
       {{"query", "x"}},
       "state `kb` of command `search_everything` is not registered"},
  };
  for (const auto& c : cases) {
    auto r = env.call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.answer);
  }
}

TEST_F(SearchCommands, RepliesAsTheInterfaceReadsThem) {
  register_knowledge();
  // Adds the notes and history stores, which the searches bind besides the knowledge base.
  env.register_shared_objects();
  auto hits = env.call("kb_search", {{"query", "Roadmap"}, {"k", 5}, {"projectId", nullptr}});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  // First keyword hit holding the one term: 1/61 for the rank and 1/61 for the coverage.
  EXPECT_EQ(util::to_compact((*hits)[0]),
            R"({"id":7,"source":"plan.md","text":"the roadmap for spring","section":"Goals",)"
            R"("page":2,"score":)" +
                Json(2.0 / 61).dump() + R"(,"noteId":null,"startMs":null})");

  // An unknown project is refused, not answered with an empty list.
  auto gone = env.call("kb_search", {{"query", "roadmap"}, {"k", 5}, {"projectId", 99}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "That project no longer exists.");

  // The spaces around the query don't stop the match. The other groups are present but empty,
  // since only a document was stored.
  auto everything = env.call("search_everything", {{"query", " roadmap "}});
  ASSERT_TRUE(everything) << everything.error();
  EXPECT_EQ((*everything)["documents"].size(), 1u);
  EXPECT_TRUE((*everything)["meetings"].empty());
  EXPECT_TRUE((*everything)["todos"].empty());
  EXPECT_TRUE((*everything)["dictations"].empty());
}

}  // namespace
}  // namespace quill::commands
