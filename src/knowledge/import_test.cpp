/*
 * Tests importing files into the knowledge base, first by calling import() directly and then
 * through the kb_ commands as a window would. The Import fixture gives the indexing thread a model
 * whose loader waits at a gate, so a test can look at or change the recorded rows before indexing
 * goes on. Tests then open the gate and wait for "knowledge-changed" events before they check
 * rows, vectors and metrics. The fixture's metric list is filled from the indexing thread, so it
 * is read and written under a mutex. KbCommands builds a headless app with fake dialogs and counts
 * the same event.
 */
#include "knowledge/import.h"

#include <condition_variable>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "knowledge/commands.h"
#include "knowledge/testing/fixtures.h"
#include "metrics/test_app.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::knowledge {
namespace {

using testing::count;
using testing::eventually;

// A file of `size` bytes that takes no room on disk.
void sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  // ASSERT macros return from this helper only, which is why it must return void; the calling test
  // runs on after a failure here.
  ASSERT_GE(fd, 0);
  // Growing the empty file sets its length without writing data; the hole reads back as zero
  // bytes.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Holds the indexing thread at its model look-up until released.
class Gate {
 public:
  // Returns at once if the gate was opened earlier. The predicate also covers spurious wake-ups.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  // There is no way to close the gate again, so a test opens it either before the import or after
  // its checks on the waiting state.
  void open() {
    {
      // Setting the flag under the mutex keeps a waiter from checking it, missing the notification
      // and then sleeping for good.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One call of the sink: the metric with the engine that was passed along with it.
struct Recorded {
  engine::Engine engine;
  metrics::Metric metric;
};

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capturing starts before any import, so the events of a fast indexing thread aren't missed.
    events_.capture("knowledge-changed");
    testing::write_model_file(dir_ / "models", 100);
  }

  // Wraps the scripted loader so that loading waits for the gate first. A test that uses this
  // model has to open the gate, or the loading thread stays blocked.
  std::shared_ptr<Model> gated_model(std::shared_ptr<testing::ScriptedEmbedder> embedder) {
    auto loader = testing::scripted_loader(std::move(embedder));
    return std::make_shared<Model>(dir_ / "models", [this, loader](const std::filesystem::path& p) {
      gate_.wait();
      return loader(p);
    });
  }

  // The lock is needed because the sink is called from the indexing thread while the test reads
  // the list.
  metrics::Sink sink() {
    return [this](engine::Engine e, const metrics::Metric& m) {
      std::lock_guard lock(mutex_);
      recorded_.push_back({e, m});
    };
  }

  // Gives copies of the KnowledgeAdded metrics in the order they were recorded, so the caller can
  // check them without the lock. It takes mutex_ itself and must not be called with it held.
  std::vector<metrics::KnowledgeAdded> added() {
    std::lock_guard lock(mutex_);
    std::vector<metrics::KnowledgeAdded> out;
    for (const auto& r : recorded_)
      if (auto* k = std::get_if<metrics::KnowledgeAdded>(&r.metric.value())) out.push_back(*k);
    return out;
  }

  // Passes no ChosenPaths, so any path is accepted here; the refusal of unchosen paths is tested
  // through the commands. The fixture's clock makes added_at predictable.
  std::expected<std::vector<std::string>, std::string> run_import(
      const std::vector<std::string>& paths, std::shared_ptr<Model> model) {
    return import(paths, events_.app(), kb_, std::move(model), sink(), engine::Engine::WhisperSmall,
                  nullptr, clock_);
  }

  // One line per document in the order of recording, such as "a.txt|ready|-|1". A NULL error is
  // replaced by "-" because joining NULL with || would turn the whole line into NULL.
  std::vector<std::string> rows() {
    return kb_->with([](Kb& k) {
      return k.connection()
          .query_column<std::string>(
              "SELECT name || '|' || status || '|' || coalesce(error, '-') || '|' || passages "
              "FROM documents ORDER BY id")
          .value();
    });
  }

  std::vector<std::int64_t> changed_ids() {
    std::vector<std::int64_t> out;
    for (const auto& e : events_.events("knowledge-changed")) out.push_back(e.get<std::int64_t>());
    return out;
  }

  test::TempDir dir_;
  util::FakeClock clock_;
  metrics::testing::EventApp events_;
  KbHandle kb_ = testing::memory_kb();
  Gate gate_;
  std::mutex mutex_;
  std::vector<Recorded> recorded_;
};

// The gate stays closed for the first half, so the "indexing" rows can be checked without racing
// the thread.
TEST_F(Import, SizeLimitAtItsBoundaryOneAddedAtEventsInPathOrder) {
  test::write_text(dir_ / "a.txt", "alpha beta");
  sparse_file(dir_ / "big.txt", IMPORT_LIMIT + 1);
  // Exactly 10'485'760 bytes is accepted, as only files above the limit are refused. It gets a row
  // and fails later because of its type.
  sparse_file(dir_ / "exact.rtf", IMPORT_LIMIT);
  test::write_text(dir_ / "c.md", "# Head\ngamma");
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  auto reply = run_import({(dir_ / "a.txt").string(), (dir_ / "big.txt").string(),
                           (dir_ / "exact.rtf").string(), (dir_ / "c.md").string()},
                          gated_model(embedder));
  ASSERT_TRUE(reply) << reply.error();
  // A refused file is a text in a successful reply; it doesn't stop the other files from being
  // imported.
  EXPECT_EQ(*reply, (std::vector<std::string>{
                        "big.txt is over 10 MB, so it wasn't added. Split it or save a smaller "
                        "copy."}));
  // Recorded at once, all with the same time, before the thread got anywhere.
  EXPECT_EQ(rows(), (std::vector<std::string>{"a.txt|indexing|-|0", "exact.rtf|indexing|-|0",
                                              "c.md|indexing|-|0"}));
  EXPECT_EQ(count(kb_, "SELECT count(DISTINCT added_at) FROM documents"), 1);
  EXPECT_EQ(count(kb_, "SELECT added_at FROM documents LIMIT 1"), util::now_ms_since_epoch(clock_));

  gate_.open();
  // Failed documents send an event too, so three recorded files give three events. The refused one
  // has no row, and so c.md gets id 3.
  ASSERT_TRUE(events_.wait_for("knowledge-changed", 3));
  EXPECT_EQ(changed_ids(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"a.txt|ready|-|1",
                                              "exact.rtf|failed|unsupported file type: .rtf|0",
                                              "c.md|ready|-|1"}));
}

TEST_F(Import, MetricsOfIndexedDocuments) {
  // Pages two and four have no text. The empty last page isn't counted, which makes the page count
  // 3 and not 4.
  testing::make_pdf(dir_ / "r.pdf",
                    {testing::text_lines({"one"}), {}, testing::text_lines({"two"}), {}});
  test::write_text(dir_ / "t.txt", std::string(11, 'x'));
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  gate_.open();
  ASSERT_TRUE(
      run_import({(dir_ / "r.pdf").string(), (dir_ / "t.txt").string()}, gated_model(embedder)));
  // The metrics are read right after the second event, so this relies on each one being recorded
  // before its document's event.
  ASSERT_TRUE(events_.wait_for("knowledge-changed", 2));
  auto metrics = added();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].file_type, metrics::FileType::pdf);
  EXPECT_EQ(metrics[0].pages, std::optional<std::uint32_t>(3));  // the highest page with text
  EXPECT_EQ(metrics[0].chars, 10u);                              // 3 + 3 characters
  EXPECT_EQ(metrics[1].file_type, metrics::FileType::txt);
  EXPECT_EQ(metrics[1].pages, std::nullopt);
  // Eleven characters round up to 100, the next power of ten.
  EXPECT_EQ(metrics[1].chars, 100u);
  // Taken only after added() has returned, since mutex_ isn't recursive.
  std::lock_guard lock(mutex_);
  for (const auto& r : recorded_) EXPECT_EQ(r.engine, engine::Engine::WhisperSmall);
}

TEST(ImportNames, LastComponentOrTheWholePath) {
  // A trailing slash or "." is skipped, while ".." and the root give no usable last component, so
  // the whole path is kept. The byte 0xE9 alone isn't valid UTF-8 and becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/Report.pdf", "Report.pdf"},
      {"/home/u/dir/", "dir"},
      {"/home/u/dir/.", "dir"},
      {"/home/u/..", "/home/u/.."},
      {"/", "/"},
      {"caf\xe9.md", "caf\uFFFD.md"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(document_name(path), name) << path;
}

TEST(ImportChars, RoundedUpToAPowerOfTen) {
  // Exact powers of ten stay as they are; one more goes to the next, so 100 stays 100 and 101
  // becomes 1000.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 0}, {1, 1}, {2, 10}, {10, 10}, {11, 100}, {100, 100}, {101, 1000}};
  for (auto [in, out] : cases) EXPECT_EQ(round_chars(in), out) << in;
}

TEST_F(Import, FailuresAreStoredLoggedAndRecorded) {
  test::write_text(dir_ / "empty.txt", "  \n\n ");
  std::vector<metrics::Metric> errors;
  std::mutex errors_mutex;
  // Declared after the vector and mutex it captures by reference, so it is destroyed before them.
  metrics::testing::RecordTo record([&](const metrics::Metric& m) {
    std::lock_guard lock(errors_mutex);
    errors.push_back(m);
  });
  util::LogCapture logs;
  gate_.open();
  // The missing gone.pdf isn't refused up front: it gets a row and fails when it is indexed. A
  // null model is allowed.
  ASSERT_TRUE(run_import(
      {(dir_ / "empty.txt").string(), (dir_ / "gone.pdf").string(), (dir_ / "notes.rtf").string()},
      nullptr));
  ASSERT_TRUE(events_.wait_for("knowledge-changed", 3));
  EXPECT_EQ(rows(), (std::vector<std::string>{"empty.txt|failed|no text found|0",
                                              "gone.pdf|failed|No such file or directory|0",
                                              "notes.rtf|failed|unsupported file type: .rtf|0"}));
  EXPECT_TRUE(logs.contains("knowledge: document 2 failed: No such file or directory"));
  std::lock_guard lock(errors_mutex);
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& m : errors) {
    ASSERT_NE(m.app_error(), nullptr);
    EXPECT_EQ(m.app_error()->kind, metrics::ErrorKind::knowledge_index);
  }
  // Only indexed documents are counted as added; failures show up as app errors instead.
  EXPECT_TRUE(added().empty());
}

TEST_F(Import, DocumentDeletedWhileIndexingStoresNothing) {
  test::write_text(dir_ / "a.md", "# Q\nwords here");
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  ASSERT_TRUE(run_import({(dir_ / "a.md").string()}, gated_model(embedder)));
  // The row exists and the thread is held at the gate, so the delete falls between recording and
  // storing.
  kb_->with([](Kb& k) { EXPECT_TRUE(k.connection().execute("DELETE FROM documents")); });
  gate_.open();
  ASSERT_TRUE(events_.wait_for("knowledge-changed", 1));
  // The event and the metric still come for the deleted document; only its passages and their text
  // are left out.
  EXPECT_EQ(changed_ids(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks"), 0);
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks_fts"), 0);
  EXPECT_EQ(added().size(), 1u);
}

TEST_F(Import, WithoutAModelPassagesHaveNoVectors) {
  test::write_text(dir_ / "q.md", "# What is the plan here?\nfollow-up: Why now? more words");
  // SetUp wrote this file. With it gone the document still becomes ready, but without vectors and
  // without a call to the embedder.
  std::filesystem::remove(dir_ / "models" / "embed-small" / "model.onnx");
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  gate_.open();
  ASSERT_TRUE(run_import({(dir_ / "q.md").string()}, gated_model(embedder)));
  ASSERT_TRUE(events_.wait_for("knowledge-changed", 1));
  EXPECT_EQ(rows(), (std::vector<std::string>{"q.md|ready|-|1"}));
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks WHERE vector IS NULL"), 1);
  // Two questions: the heading and "Why now?" in the text.
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM questions WHERE vector IS NULL"), 2);
  EXPECT_EQ(embedder->calls.load(), 0);
}

TEST_F(Import, WithAModelPassagesAndQuestionsGetVectors) {
  test::write_text(dir_ / "q.md", "# What is the plan here?\nfollow-up: Why now? more words");
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  gate_.open();
  auto model = gated_model(embedder);
  ASSERT_TRUE(run_import({(dir_ / "q.md").string()}, model));
  ASSERT_TRUE(events_.wait_for("knowledge-changed", 1));
  // Indexing may end a little after the last event, so the flag is polled.
  ASSERT_TRUE(eventually([&] { return !model->indexing(); }));
  // encode_vector writes four bytes per number, so 16 bytes is a vector of four.
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks WHERE length(vector) = 16"), 1);
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM questions WHERE length(vector) = 16"), 2);
  // Markdown has no pages, so page is NULL; the section is the heading without its "#".
  EXPECT_EQ(count(kb_,
                  "SELECT count(*) FROM chunks WHERE page IS NULL AND section = "
                  "'What is the plan here?'"),
            1);
}

TEST_F(Import, EmbeddingFailureFailsTheDocument) {
  test::write_text(dir_ / "a.txt", "words");
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  // Unlike a missing model, a failing embedder fails the whole document, and no passages are
  // counted.
  embedder->short_by = 1;
  gate_.open();
  ASSERT_TRUE(run_import({(dir_ / "a.txt").string()}, gated_model(embedder)));
  ASSERT_TRUE(events_.wait_for("knowledge-changed", 1));
  EXPECT_EQ(rows(), (std::vector<std::string>{"a.txt|failed|embedding failed|0"}));
}

TEST_F(Import, DatabaseFailurePartWayStillIndexesWhatWasRecorded) {
  test::write_text(dir_ / "a.txt", "first");
  test::write_text(dir_ / "bad.txt", "second");
  kb_->with([](Kb& k) {
    // A TEMP trigger belongs to this connection, so it works because the import writes through the
    // same one. It aborts only the insert of bad.txt.
    EXPECT_TRUE(k.connection().execute_batch(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON documents WHEN NEW.name = 'bad.txt' "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;"));
  });
  gate_.open();
  auto reply = run_import({(dir_ / "a.txt").string(), (dir_ / "bad.txt").string()}, nullptr);
  // The caller gets the database error, yet a.txt was recorded before it and is still indexed, so
  // it doesn't stay "indexing".
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "disk on fire");
  ASSERT_TRUE(events_.wait_for("knowledge-changed", 1));
  EXPECT_EQ(rows(), (std::vector<std::string>{"a.txt|ready|-|1"}));
}

TEST_F(Import, EmptyListWritesNothing) {
  gate_.open();
  // Nothing to import is a success with no refusals.
  auto reply = run_import({}, nullptr);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->empty());
  EXPECT_TRUE(rows().empty());
}

// ---------------------------------------------------------------------------------------------
// The commands

class KbCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::HeadlessBuilder builder;
    builder.plugin(dialogs_);
    // The handler looks at app_ on each call, since the pointer is null until the app has been
    // built and moved into it.
    builder.invoke_handler(
        [this](shell::CommandCall& call) { return app_ && handle_command(*app_, call); });
    shell::Context context;
    // Lets every call through, so this check isn't what refuses the voicebar window below.
    context.access = [](std::string_view, std::string_view, std::string_view, bool) {
      return true;
    };
    auto app = builder.build_headless(std::move(context));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    // The commands reach the knowledge base through the app, while the fixture keeps its own
    // handle to inspect the rows.
    app_->manage(kb_);
    // The counter is atomic because the indexing thread sends the event.
    app_->listen("knowledge-changed", [this](const util::Json&) { ++changed_; });
  }

  test::TempDir dir_;
  std::shared_ptr<shell::FakeDialogs> dialogs_ = std::make_shared<shell::FakeDialogs>(true);
  KbHandle kb_ = testing::memory_kb();
  std::unique_ptr<shell::HeadlessApp> app_;
  std::atomic<int> changed_{0};
};

TEST_F(KbCommands, PickShowsTheDocumentsDialog) {
  // No pick has been set yet, which counts as a cancelled dialog: an empty list, not an error.
  auto cancelled = app_->invoke("main", "kb_pick");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, util::Json::array());
  ASSERT_EQ(dialogs_->picks().size(), 1u);
  EXPECT_EQ(
      dialogs_->picks()[0],
      (shell::OpenFiles{true, {{"Documents", {"pdf", "docx", "md", "markdown", "txt", "text"}}}}));

  dialogs_->set_picked({dir_ / "a.md", std::filesystem::path("/tmp/caf\xe9.txt")});
  auto picked = app_->invoke("main", "kb_pick");
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, (util::Json{(dir_ / "a.md").string(), "/tmp/caf\uFFFD.txt"}));
}

TEST_F(KbCommands, ImportTakesOnlyPathsTheDialogGaveOut) {
  test::write_text(dir_ / "chosen.md", "chosen words");
  test::write_text(dir_ / "other.md", "other words");
  dialogs_->set_picked({dir_ / "chosen.md"});
  // The pick has to come first, because its answer is what kb_import later accepts.
  ASSERT_TRUE(app_->invoke("main", "kb_pick"));
  util::LogCapture logs;
  auto reply = app_->invoke(
      "main", "kb_import",
      {{"paths", {(dir_ / "chosen.md").string(), (dir_ / "other.md").string(), "/etc/passwd"}}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (util::Json{"other.md wasn't chosen in Quill, so it wasn't added.",
                                "passwd wasn't chosen in Quill, so it wasn't added."}));
  // Refused paths get no row and no event, so one event is all there is to wait for.
  ASSERT_TRUE(eventually([&] { return changed_.load() == 1; }));
  auto list = kb_->with([](Kb& k) { return k.list(); });
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "chosen.md");
  EXPECT_EQ((*list)[0].status, DocStatus::Ready);
  EXPECT_TRUE(logs.contains("refused a path the interface was not given"));
}

TEST_F(KbCommands, OnlyTheMainWindowPicksAndImports) {
  for (const char* command : {"kb_pick", "kb_import"}) {
    auto r = app_->invoke("voicebar", command, {{"paths", util::Json::array()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), shell::not_allowed_text(command));
  }
  // The refusal comes before any dialog is shown. Asking for the indexing state is open to the
  // other window as well.
  EXPECT_TRUE(dialogs_->picks().empty());
  EXPECT_TRUE(app_->invoke("voicebar", "kb_indexing"));
}

TEST_F(KbCommands, ImportArgumentsAreChecked) {
  EXPECT_EQ(app_->invoke("main", "kb_import").error(),
            "command kb_import missing required key paths");
  // Entries that aren't strings are refused, while an empty list is fine.
  EXPECT_FALSE(app_->invoke("main", "kb_import", {{"paths", {1, 2}}}));
  auto empty = app_->invoke("main", "kb_import", {{"paths", util::Json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, util::Json::array());
}

TEST_F(KbCommands, IndexingFollowsTheModel) {
  // The fixture gives the app no model, and the answer is then false and not an error.
  EXPECT_EQ(app_->invoke("main", "kb_indexing").value(), false);
}

}  // namespace
}  // namespace quill::knowledge
