// The knowledge document commands through the dispatcher, over a real "knowledge.db" and
// "notes.db": status moves, deleting a document from both stores, and the import's size bound.
#include "commands/knowledge_commands.h"

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/store_fixture.h"
#include "knowledge/import.h"
#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "shell/file_drop.h"
#include "support/eventually.h"

namespace quill::commands {
namespace {

using knowledge::Kb;
using store::NotesStore;
using util::Json;

// Adds a knowledge base to the meeting store fixture. The helpers write and read rows with plain
// SQL under the store's lock, so a test can set up states directly and check what a command left
// behind without going through other commands.
class KnowledgeCommands : public testing::StoreCommands {
 protected:
  // The base runs first, since the database goes into its home directory and its app. The app and
  // the fixture share one store, so tests see what the commands change.
  void SetUp() override {
    StoreCommands::SetUp();
    auto opened = Kb::open((cmd.home.path() / "knowledge.db").string());
    ASSERT_TRUE(opened.has_value());
    kb = store::make_shared_store(std::move(*opened));
    cmd.app().manage(kb);
  }
  // A knowledge model that never loads (no embedder here), registered with the other objects.
  std::shared_ptr<knowledge::Model> manage_model_without_embedder() {
    auto model = std::make_shared<knowledge::Model>(
        cmd.home.path() / "models",
        [](const std::filesystem::path&)
            -> std::expected<std::shared_ptr<knowledge::Embedder>, std::string> {
          return std::unexpected("no model here");
        });
    cmd.app().manage(model);
    cmd.register_shared_objects();
    // The caller's copy counts: the tests below expect exactly two owners, this one and the app,
    // once indexing has let go.
    return model;
  }
  std::int64_t document(const std::string& status) {
    return kb->with([&](Kb& k) {
      // EXPECT and not ASSERT, because this lambda returns a value and a failed ASSERT returns
      // none.
      EXPECT_TRUE(k.connection().execute(
          "INSERT INTO documents (name, status, added_at) VALUES ('d', ?1, 1)", status));
      return k.connection().last_insert_rowid();
    });
  }
  // A passage of `doc` with its full-text row and a question.
  void passage(std::int64_t doc, const std::string& text) {
    kb->with([&](Kb& k) {
      auto& c = k.connection();
      ASSERT_TRUE(c.execute("INSERT INTO chunks (doc_id) VALUES (?1)", doc));
      // Read before the next insert, which would change the last row id. The full-text row gets
      // the same id as its passage, the link that delete_document follows.
      const auto id = c.last_insert_rowid();
      ASSERT_TRUE(c.execute("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)", id, text));
      ASSERT_TRUE(c.execute("INSERT INTO questions (chunk_id, doc_id, text) VALUES (?1, ?2, 'q')",
                            id, doc));
    });
  }
  std::int64_t count(const std::string& sql) {
    return kb->with([&](Kb& k) { return *k.connection().query_value<std::int64_t>(sql); });
  }
  std::string status(std::int64_t doc) {
    return kb->with([&](Kb& k) {
      return *k.connection().query_value<std::string>("SELECT status FROM documents WHERE id = ?1",
                                                      doc);
    });
  }
  // The outer result is the query's success and is dereferenced; the inner optional is empty when
  // the column is NULL.
  std::optional<std::string> answer_docs(std::int64_t note) {
    return with([&](NotesStore& s) {
      return *s.connection().query_value<std::optional<std::string>>(
          "SELECT answer_docs FROM notes WHERE id = ?1", note);
    });
  }
  // `docs` is stored as raw text, so a test can also put in a list that isn't valid JSON.
  std::int64_t meeting_with_docs(const char* docs) {
    return with([&](NotesStore& s) {
      auto id = *s.create_note("m", 1'741'132'800'000);
      EXPECT_TRUE(s.connection().execute("UPDATE notes SET answer_docs = ?2 WHERE id = ?1", id,
                                         std::string(docs)));
      return id;
    });
  }

  store::StoreHandle<Kb> kb;
};

// Each command moves one starting status and leaves the others alone, yet answers null in all
// cases. Each case gets a new document, so no case depends on an earlier one.
TEST_F(KnowledgeCommands, ArchiveAndRestoreMoveOnlyTheirOwnStatus) {
  struct Case {
    const char* command;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"kb_archive", "ready", "archived"},    {"kb_archive", "indexing", "indexing"},
      {"kb_archive", "failed", "failed"},     {"kb_archive", "archived", "archived"},
      {"kb_restore", "archived", "ready"},    {"kb_restore", "ready", "ready"},
      {"kb_restore", "indexing", "indexing"},
  };
  for (const auto& c : cases) {
    const auto doc = document(c.from);
    auto r = call(c.command, {{"id", doc}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(status(doc), c.to) << c.command << " on " << c.from;
  }
  // An unknown id is answered like a move that changed nothing.
  EXPECT_EQ(*call("kb_archive", {{"id", 9999}}), nullptr);
}

TEST_F(KnowledgeCommands, DeleteRemovesTheDocumentEverywhere) {
  const auto keep = document("ready");
  const auto gone = document("ready");
  passage(keep, "kept words");
  passage(gone, "zebracorn secret passage");
  passage(gone, "another zebracorn");
  // With ids 1 and 2 the list goes from "[1, 2]" to "[1]": the deleted id is taken out and the
  // other stays.
  const auto a = meeting_with_docs(("[" + std::to_string(keep) + ", " + std::to_string(gone) + "]").c_str());
  // The array is never closed. The delete must still succeed and must not rewrite this text.
  const auto broken = meeting_with_docs(("[" + std::to_string(gone) + ",").c_str());
  const auto project = *with([](NotesStore& s) { return s.create_project("P", "", 1); });
  with([&](NotesStore& s) {
    ASSERT_TRUE(s.connection().execute("INSERT INTO project_documents VALUES (?1, ?2), (?1, ?3)",
                                       project, keep, gone));
  });

  auto r = call("kb_delete", {{"id", gone}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(answer_docs(a), "[" + std::to_string(keep) + "]");
  EXPECT_EQ(answer_docs(broken), "[" + std::to_string(gone) + ",");  // malformed: left alone
  EXPECT_EQ(*call("project_documents", {{"projectId", project}}), Json::array({keep}));
  // `gone` had two passages and `keep` one, so one row left in each table shows that the delete
  // went by document and didn't empty the tables.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 1);
  // Both directions are needed: the deleted word no longer matches, while the kept one still does,
  // so the index wasn't simply cleared.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'zebracorn'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'kept'"), 1);

  // The deleted text doesn't stay behind in the file.
  kb->with([](Kb& k) {
    // Moves the write-ahead log into the main file and empties it. Without this the log could
    // still hold the pages written when the passages were inserted, and the search below would
    // find them there.
    ASSERT_TRUE(k.connection().execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
  });
  for (const char* name : {"knowledge.db", "knowledge.db-wal"}) {
    std::ifstream in(cmd.home.path() / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("zebracorn"), std::string::npos) << name;
  }

  EXPECT_EQ(*call("kb_delete", {{"id", 9999}}), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
}

// If the delete kept the meeting store's lock while waiting for the knowledge base's, try_lock
// below would keep failing until the ten seconds ran out.
TEST_F(KnowledgeCommands, DeleteNeverHoldsBothLocks) {
  const auto doc = document("ready");
  const auto note = meeting_with_docs(("[" + std::to_string(doc) + "]").c_str());
  // Taken before the thread starts, so the delete is sure to stop at its second half.
  std::unique_lock kb_lock(kb->mutex());
  std::thread deleter([&] { EXPECT_TRUE(call("kb_delete", {{"id", doc}}).has_value()); });
  // The meeting store's half finishes while the knowledge base's lock is still taken here, and
  // the meeting store's lock is free again before that second half can run.
  const bool store_half_done = test::eventually([&] {
    // A failed try means the deleter is using the store, so the check is simply repeated. After a
    // success this thread holds the mutex and must unlock it by hand before returning.
    if (!notes->mutex().try_lock()) return false;
    auto docs = *notes->locked().connection().query_value<std::optional<std::string>>(
        "SELECT answer_docs FROM notes WHERE id = ?1", note);
    notes->mutex().unlock();
    return docs == "[]";
  }, std::chrono::seconds(10));
  // Must come before the join: the deleter is waiting for this lock and would never end.
  kb_lock.unlock();
  deleter.join();
  EXPECT_TRUE(store_half_done);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
}

// Checks both sides of the size bound in one call, and that a file over it doesn't keep the others
// from being added.
TEST_F(KnowledgeCommands, ImportRefusesOnlyTheFileOverTheBound) {
  record("knowledge-changed");
  auto model = manage_model_without_embedder();
  // Sparse files: their size is what counts, not their bytes on disk.
  auto sparse = [&](const char* name, off_t size) {
    const auto path = cmd.home.path() / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path.string();
  };
  // 10 * 1024 * 1024 is 10'485'760, the largest size accepted; one byte more is refused.
  const auto exact = sparse("exact.txt", 10'485'760);
  const auto over = sparse("over.txt", 10'485'761);
  const auto small = cmd.home.path() / "notes.md";
  std::ofstream(small) << "# Plan\n\nShip the zebracorn release on Friday.\n";
  const std::vector<std::string> paths{exact, over, small.string()};
  // Only paths the file dialog handed out may be imported.
  auto chosen = std::make_shared<knowledge::ChosenPaths>();
  for (const auto& p : paths) chosen->add(p);
  // Registered before the call, so that chosen_paths() finds this set and doesn't make an empty
  // one, with which no path would count as chosen.
  cmd.app().manage(chosen);

  auto r = call("kb_import", {{"paths", paths}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json::array({"over.txt is over 10 MB, so it wasn't added. Split it or save a "
                             "smaller copy."}));
  // The file of exactly the bound and the small one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 2);
  // Indexing goes on after the reply. With no embedder the documents can't be indexed, but they
  // must still leave the 'indexing' status.
  EXPECT_TRUE(test::eventually(
      [&] { return count("SELECT COUNT(*) FROM documents WHERE status = 'indexing'") == 0; },
      std::chrono::seconds(20)));
  EXPECT_EQ(*call("kb_indexing"), false);
  // The indexing thread is done once it has let go of the model (here and in the registry only).
  EXPECT_TRUE(test::eventually([&] { return model.use_count() == 2; }, std::chrono::seconds(20)));
  // Counted after the indexing thread has let go of the model, so that its events are in.
  EXPECT_EQ(events("knowledge-changed").size(), 2u);
}

// All three files exist, so what sets them apart is where their paths came from: the main window,
// another window, or nowhere.
TEST_F(KnowledgeCommands, OnlyPathsDroppedOnTheMainWindowAreImported) {
  record("knowledge-changed");
  auto model = manage_model_without_embedder();
  // No set of chosen paths is registered here. The drop handler creates it, and the import must
  // then find that same set.
  allow_dropped_files(cmd.app());
  // Listening has to start before the drop, or the page's event would be missed.
  ASSERT_TRUE(cmd.app().listen_as("main", "drag://drop"));
  auto file = [&](const char* name) {
    const auto path = cmd.home.path() / name;
    std::ofstream(path) << "# Plan\n\nShip the release on Friday.\n";
    return path.string();
  };
  const auto dropped = file("dropped.md");
  const auto on_overlay = file("on-overlay.md");
  const auto made_up = file("made-up.md");  // exists, but nobody dropped or picked it

  shell::files_dropped(cmd.app(), "main", {dropped}, {120, 80});
  shell::files_dropped(cmd.app(), "quicktodo", {on_overlay}, {0, 0});
  // The page hears of the drop with the native paths.
  std::vector<Json> heard;
  for (const auto& e : cmd.app().received("main"))
    if (e.event == "drag://drop") heard.push_back(e.payload);
  // One event for two drops: the one on the other window isn't reported to the main page.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], (Json{{"paths", {dropped}}, {"position", {{"x", 120}, {"y", 80}}}}));

  auto r = call("kb_import", {{"paths", {dropped, on_overlay, made_up}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json::array({"on-overlay.md wasn't chosen in Quill, so it wasn't added.",
                             "made-up.md wasn't chosen in Quill, so it wasn't added."}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE name = 'dropped.md'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_TRUE(test::eventually(
      [&] { return count("SELECT COUNT(*) FROM documents WHERE status = 'indexing'") == 0; },
      std::chrono::seconds(20)));
  EXPECT_TRUE(test::eventually([&] { return model.use_count() == 2; }, std::chrono::seconds(20)));
}

// The paths and the knowledge base bind first and are there; the model was never registered, so it
// is the one named, even though the list of paths is empty.
TEST_F(KnowledgeCommands, ImportNeedsItsSharedObjects) {
  auto r = call("kb_import", {{"paths", Json::array()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "state `model` of command `kb_import` is not registered");
}

}  // namespace
}  // namespace quill::commands
