// delete_all over real stores: the order of the steps with one store lock at a time, where each
// failure stops, the declined corrections as best effort, the refusal while a recording runs or
// starts, and the shared pages revoked at the cloud afterwards.
#include "commands/delete_all.h"

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "ai/note_files.h"
#include "cloud/store_shares.h"
#include "cloud/test_fixture.h"
#include "commands/general.h"
#include "commands/maintenance.h"
#include "commands/test_app.h"
#include "support/eventually.h"
#include "util/files.h"

namespace quill::commands {
namespace {

namespace fs = std::filesystem;
using testing::CommandApp;
using util::Json;

// Takes the store's lock for the query, so it must not be called from inside the same store's
// with. The statement has to yield one integer.
template <class S>
std::int64_t count(store::SharedStore<S>& s, const std::string& sql) {
  return s.with([&](S& store) { return *store.connection().template query_value<std::int64_t>(sql); });
}

// The stores with a little of everything in them, and counters of the revocation drains.
struct Filled {
  // Registers the shared objects itself, so a test that needs its own drainer or cloud objects
  // registers them on the app before building this.
  explicit Filled(CommandApp& env) : env(env) {
    env.register_shared_objects();
    notes = env.notes();
    history = env.app().state<store::SharedStore<history::History>>();
    kb = env.app().state<store::SharedStore<knowledge::Kb>>();
    audio = env.app().state<audio_store::AudioStore>()->folder();
    declined = env.local_data() / "dictionary-declined";
    dictionary = env.local_data() / "dictionary";
    (void)notes->with([](store::NotesStore& s) { return s.create_note("Standup", 1); });
    (void)history->with([](history::History& h) {
      return h.save({.at = 1,
                     .text = "hello there",
                     .app_name = std::nullopt,
                     .bundle_id = std::nullopt,
                     .words = 2,
                     .speaking_ms = 900,
                     .latency_ms = std::nullopt,
                     .heard = std::nullopt});
    });
    // Plain SQL puts one row in each of the three counted tables. The ids of 1 rely on the tables
    // being empty before. The meta row is the one that must survive the wipe.
    kb->with([](knowledge::Kb& k) {
      ASSERT_TRUE(k.connection().execute_batch(
          "INSERT INTO documents (name, status, added_at) VALUES ('a.pdf', 'ready', 1);"
          "INSERT INTO chunks (doc_id) VALUES (1);"
          "INSERT INTO chunks_fts (rowid, text) VALUES (1, 'hello');"
          "INSERT OR REPLACE INTO meta (key, value) VALUES ('test', 'kept');"));
    });
    fs::create_directories(audio);
    std::ofstream(audio / "1.wav") << "RIFF";
    std::ofstream(declined) << "teh\n";
    std::ofstream(dictionary) << "Quill\n";
  }

  std::int64_t meetings() { return count(*notes, "SELECT count(*) FROM notes"); }
  std::int64_t dictations() { return count(*history, "SELECT count(*) FROM dictations"); }
  // Sums the three tables: 3 after filling, and 0 only when all of them are empty.
  std::int64_t documents() {
    return count(*kb, "SELECT count(*) FROM documents") + count(*kb, "SELECT count(*) FROM chunks") +
           count(*kb, "SELECT count(*) FROM chunks_fts");
  }

  // A reference, so the app has to outlive this object.
  CommandApp& env;
  store::StoreHandle<store::NotesStore> notes;
  std::shared_ptr<store::SharedStore<history::History>> history;
  std::shared_ptr<store::SharedStore<knowledge::Kb>> kb;
  fs::path audio, declined, dictionary;
};

class DeleteAll : public ::testing::Test {
 protected:
  void SetUp() override {
    // The drainer only counts here, so these tests see whether a drain was started without needing
    // a cloud.
    env.app().manage(std::make_shared<ai::notes_finalize::ShareDrainer>(
        ai::notes_finalize::ShareDrainer{[this] { ++drains; }}));
  }
  // The busy check isn't tied to an app, so one left set would make the next test's wipe refuse.
  void TearDown() override { set_busy_check(nullptr); }
  CommandApp env;
  std::atomic<int> drains{0};
};

TEST_F(DeleteAll, EmptiesEveryStoreButKeepsTheDictionaryAndTheModelIdentity) {
  Filled f(env);
  EXPECT_EQ(env.call("delete_all").value(), Json());
  EXPECT_EQ(f.meetings(), 0);
  EXPECT_EQ(f.dictations(), 0);
  EXPECT_EQ(f.documents(), 0);
  EXPECT_EQ(count(*f.kb, "SELECT count(*) FROM meta WHERE key = 'test'"), 1);
  EXPECT_FALSE(fs::exists(f.audio));
  EXPECT_FALSE(fs::exists(f.declined));
  // The custom dictionary lies in the same folder as the declined file and must come through with
  // its content unchanged.
  EXPECT_EQ(*util::read_file(f.dictionary), "Quill\n");
  EXPECT_EQ(drains.load(), 1);
  // Nothing left to delete is no error either.
  EXPECT_EQ(env.call("delete_all").value(), Json());
}

// Every statement of the wipe is watched: which store runs it, and whether the other stores'
// locks are free meanwhile (tried from another thread). A recording start asked for during the
// wipe is answered too.
struct Watch {
  struct Seen {
    std::string store;
    bool others_free;
  };
  std::vector<Seen> seen;
  std::vector<std::mutex*> mutexes;
  std::map<sqlite3*, std::string> names;
  std::function<void()> during;

  // The trace callbacks hold a pointer to this object, so they are switched off before it goes. It
  // must be destroyed while the connections are still open, hence declared after Filled.
  ~Watch() {
    for (const auto& [db, name] : names) sqlite3_trace_v2(db, 0, nullptr, nullptr);
  }

  // SQLite calls this on the thread that runs the statement, as the statement starts, so the wipe
  // stands still until it returns and the lock of the running store is held meanwhile.
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    auto* w = static_cast<Watch*>(self);
    sqlite3* db = sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt));
    const std::string& name = w->names[db];
    // A separate thread is needed because trying a std::mutex that the calling thread already owns
    // is undefined.
    auto free = std::async(std::launch::async, [&] {
      int free_count = 0;
      for (auto* m : w->mutexes)
        if (m->try_lock()) {
          ++free_count;
          m->unlock();
        }
      return free_count;
    });
    // With three stores watched, the running one's lock is taken and the other two must be free,
    // which gives 2. A second lock held at the same time would give 1. The count is only right
    // when exactly three stores are watched.
    w->seen.push_back({name, free.get() == 2});
    // Emptied before it is called, so it runs once, at the first statement seen, and not again for
    // statements it may cause itself.
    if (w->during) std::exchange(w->during, nullptr)();
    return 0;
  }
  template <class S>
  void watch(store::SharedStore<S>& s, const std::string& name) {
    mutexes.push_back(&s.mutex());
    // The trace is set under the store's lock, so no other user of the store is running a
    // statement on the connection meanwhile.
    s.with([&](S& store) {
      sqlite3* db = store.connection().handle();
      names[db] = name;
      sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Watch::on_statement, this);
    });
  }
};

TEST_F(DeleteAll, WipesHistoryThenKnowledgeThenMeetingsHoldingOneLockAtATime) {
  Filled f(env);
  Watch w;
  w.watch(*f.history, "history");
  w.watch(*f.kb, "kb");
  w.watch(*f.notes, "notes");
  std::optional<std::pair<bool, Json>> start;
  // Waits for the answer inside the wipe's first statement. The start therefore has to be refused
  // at once: if it waited for the wipe to end, both would hang.
  w.during = [&] { start = env.direct("start_notes_recording", {{"localOnly", false}}).wait(); };
  ASSERT_EQ(env.call("delete_all").value(), Json());

  std::vector<std::string> order;
  for (const auto& s : w.seen) {
    EXPECT_TRUE(s.others_free) << s.store;
    // Repeated statements of one store fold into one entry: history, history, kb, notes becomes
    // history, kb, notes. Going back to an earlier store would add a further entry and fail the
    // comparison.
    if (order.empty() || order.back() != s.store) order.push_back(s.store);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"history", "kb", "notes"}));
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(*start, std::make_pair(false, Json(std::string(MAINTENANCE_RUNNING))));
  // Once the wipe is over a start goes to the meeting controller again.
  EXPECT_TRUE(begin_recording_start().has_value());
}

TEST_F(DeleteAll, RefusedWhileARecordingRunsOrStarts) {
  Filled f(env);
  set_busy_check([] { return true; });
  EXPECT_EQ(env.call("delete_all").error(), "Stop the recording first");
  // Cleared so that the next refusal can come only from the pending start.
  set_busy_check(nullptr);
  {
    // Holds the start open until the end of the block, so the wipe meets a recording that is
    // starting but not yet running.
    auto starting = begin_recording_start();
    ASSERT_TRUE(starting.has_value());
    EXPECT_EQ(env.call("delete_all").error(), "Stop the recording first");
  }
  EXPECT_EQ(f.meetings(), 1);
  EXPECT_EQ(f.dictations(), 1);
  EXPECT_EQ(f.documents(), 3);
  EXPECT_TRUE(fs::exists(f.audio / "1.wav"));
  EXPECT_TRUE(fs::exists(f.declined));
  // The refusal comes before the first step, so not even the drain for older shares is started.
  EXPECT_EQ(drains.load(), 0);
}

TEST_F(DeleteAll, AFailureStopsWhereItHappens) {
  struct Case {
    const char* broken;  // the store whose table goes missing
    const char* sql;
    const char* error;
    bool history_wiped, kb_wiped, drained;
  };
  // Dropping one table makes that store's delete fail with SQLite's own message. In the kb case
  // the questions come before the documents in the batch, so the document row is still there and
  // the sum isn't 0. Only the notes case drains, as the other two return before that point.
  const Case cases[] = {
      {"history", "DROP TABLE daily", "no such table: daily", false, false, false},
      {"kb", "DROP TABLE questions", "no such table: questions", true, false, false},
      {"notes", "DROP TABLE todo_events", "no such table: todo_events", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broken);
    // A fresh app for each case, since the one before has lost a table and part of its data.
    CommandApp app;
    int drained = 0;
    app.app().manage(std::make_shared<ai::notes_finalize::ShareDrainer>(
        ai::notes_finalize::ShareDrainer{[&] { ++drained; }}));
    Filled f(app);
    const std::string broken = c.broken;
    // Generic because the three stores have different types; only the one named in the case is
    // broken.
    auto run = [&](auto& s) {
      s.with([&](auto& store) { ASSERT_TRUE(store.connection().execute_batch(c.sql)); });
    };
    if (broken == "history") run(*f.history);
    if (broken == "kb") run(*f.kb);
    if (broken == "notes") run(*f.notes);

    EXPECT_EQ(app.call("delete_all").error(), c.error);
    EXPECT_EQ(f.dictations() == 0, c.history_wiped);
    EXPECT_EQ(f.documents() == 0, c.kb_wiped);
    EXPECT_EQ(f.meetings(), 1);                   // the meetings are kept in every case
    EXPECT_TRUE(fs::exists(f.audio / "1.wav"));  // and so is their audio
    EXPECT_FALSE(fs::exists(f.declined));        // the first step ran
    EXPECT_EQ(drained, c.drained ? 1 : 0);
  }
}

TEST_F(DeleteAll, TheDeclinedCorrectionsAreBestEffort) {
  Filled f(env);
  // A folder in the file's place can't be removed as a file: a warning, and the wipe goes on.
  fs::remove(f.declined);
  // The subfolder matters: fs::remove would delete an empty folder, but fails on one with
  // something in it.
  fs::create_directories(f.declined / "inside");
  EXPECT_EQ(env.call("delete_all").value(), Json());
  EXPECT_TRUE(fs::exists(f.declined));
  EXPECT_EQ(f.meetings(), 0);
  EXPECT_EQ(f.dictations(), 0);
}

class DeleteAllSharing : public cloud::testing::CloudTest {};

TEST_F(DeleteAllSharing, SharedPagesAreRevokedAtTheCloudAfterTheMeetingIsGone) {
  CommandApp env;
  env.app().manage(std::make_shared<cloud::Api>(api));
  // The fixture keeps ownership of the auth state, so the shared pointer gets a deleter that does
  // nothing.
  env.app().manage(std::shared_ptr<cloud::AuthState>(auth.get(), [](cloud::AuthState*) {}));
  const std::string token = signed_in("ada@example.com").id_token;
  routes.require_token(token);
  Filled f(env);
  const auto note = *f.notes->with([](store::NotesStore& s) { return s.create_note("Shared", 2); });
  const Json draft = {{"title", "Shared"}, {"date", "2026-12-16"}, {"notes", "n"}, {"name", "Ada"}};
  ASSERT_TRUE(env.call("share_publish", {{"noteId", note}, {"draft", draft}}).has_value());
  // Read before the wipe, because the id comes from the note's share record and the page is looked
  // up by it afterwards.
  const std::string page = cloud::StoreShareRecords(f.notes).share(note).value()->id;
  ASSERT_TRUE(routes.page(page));

  ASSERT_EQ(env.call("delete_all").value(), Json());
  // The command answers before the revocation is done in the background, so the page is polled for
  // instead of checked once.
  EXPECT_TRUE(test::eventually([&] { return !routes.page(page); }));
  // The queue must empty too: a revocation left in it would still count as pending though the page
  // is gone.
  EXPECT_TRUE(test::eventually([&] {
    return f.notes->with([](store::NotesStore& s) { return *s.pending_revokes(); }).empty();
  }));
}

}  // namespace
}  // namespace quill::commands
