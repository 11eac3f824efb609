/*
 * Exercises the openers end to end with real files in temporary folders. The tests share one
 * pattern: prepare a file, wrap an in-memory store, start an opener over it, then join and compare
 * the list of stores left in memory. Between them they cover a mix of good and bad files, files
 * that must stay untouched, a command arriving during a slow open, and an open routine that
 * throws. Log captures are set up before the openers start, so that the threads' lines are caught.
 */
#include "store/startup.h"

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/test_fixtures.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::store {
namespace {

// Gives the placeholder that a shared store starts with. EXPECT is used because gtest's ASSERT
// macros need a function returning void.
NotesStore memory_notes() {
  auto s = NotesStore::open(":memory:");
  EXPECT_TRUE(s);
  return std::move(*s);
}

// The data folder's lock, as the program holds it.
std::shared_ptr<util::FileLock> owner(const std::filesystem::path& dir) {
  auto lock = util::FileLock::take(dir / "quill.lock");
  EXPECT_TRUE(lock) << lock.error().text;
  return std::make_shared<util::FileLock>(std::move(*lock));
}

history::History memory_history() {
  auto h = history::History::open(":memory:");
  EXPECT_TRUE(h);
  return std::move(*h);
}

TEST(StoreStartup, OpensAllStoresAndReportsThoseLeftInMemory) {
  testing::pin_utc();
  test::TempDir dir;
  // An earlier run left one meeting processing and one recording with lines.
  std::int64_t processing = 0, recording = 0;
  {
    // The inner scope closes this store before an opener opens the same file.
    auto s = NotesStore::open(dir / "notes.db");
    ASSERT_TRUE(s);
    processing = *s->create_note("p", 1000);
    ASSERT_TRUE(s->set_status(processing, "processing"));
    recording = *s->create_note("r", 2000);
    ASSERT_TRUE(s->add_segment(recording, {"mic", "hi", 0, 5000, 1.0f}));
  }
  std::filesystem::create_directories(dir / "history.db");  // a folder: can't be opened

  util::LogCapture logs;
  auto notes = make_shared_store(memory_notes());
  auto hist = make_shared_store(memory_history());
  auto knowledge = make_shared_store(memory_history());  // stands in for the knowledge base
  auto rewrite = std::make_shared<NotesToRewrite>();
  // A stale id that must be gone at the end: recovery replaces the list and doesn't append to it.
  rewrite->ids = {999};

  std::vector<Opener> openers;
  auto h = start_history_opener(dir / "history.db", hist);
  ASSERT_TRUE(h);
  openers.push_back(std::move(*h));
  // Uses the template directly, without the recover and stayed hooks, which shows that both may be
  // empty.
  auto k = start_opener<history::History>(
      "knowledge", dir / "knowledge.db", knowledge,
      [](const std::filesystem::path& p) -> std::expected<history::History, OpenFailure> {
        auto s = history::History::open(p);
        if (!s) return std::unexpected(s.error().message);
        return std::move(*s);
      });
  ASSERT_TRUE(k);
  openers.push_back(std::move(*k));
  auto n = start_notes_opener(dir / "notes.db", notes, rewrite, {}, owner(dir.path()));
  ASSERT_TRUE(n);
  openers.push_back(std::move(*n));

  // Commands take the lock and so wait for the openers; they see the files, never placeholders.
  auto listed = notes->with([](NotesStore& s) { return s.list_notes(); });
  ASSERT_TRUE(listed);
  // The placeholder holds no notes, so two rows can only come from the file.
  EXPECT_EQ(listed->size(), 2u);

  // Knowledge and notes are missing from the list because their files were swapped in. The folder
  // in place of history.db is an ordinary failure, so newer is false.
  EXPECT_EQ(join_openers(openers), (std::vector<InMemory>{{"history", dir / "history.db", false}}));
  {
    std::lock_guard<std::mutex> lock(rewrite->mutex);
    // Order matters here: ids released from processing come first, then those closed as orphans.
    EXPECT_EQ(rewrite->ids, (std::vector<std::int64_t>{processing, recording}));
  }
  // The history stayed in memory and works for the run.
  ASSERT_TRUE(hist->with([](history::History& h) {
    return h.save(
        {1, "kept in memory", std::nullopt, std::nullopt, 3, 10, std::nullopt, std::nullopt});
  }));
  EXPECT_EQ(hist->with([](history::History& h) { return h.list("", 0, 10)->size(); }), 1u);
  EXPECT_TRUE(logs.contains("could not open " + (dir / "history.db").string()));
  // Three attempts, three lines: history counts as well, since the duration is logged whether or
  // not the open succeeded.
  EXPECT_EQ(logs.count("startup: opened"), 3u);
  // The file didn't exist before, so its presence shows that the opener worked on the real path.
  EXPECT_TRUE(std::filesystem::exists(dir / "knowledge.db"));
}

// Binary mode keeps the bytes unaltered for an exact comparison. A file that can't be opened gives
// an empty string.
std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A meeting file made by a newer version, or one that can't be read, is left exactly as it is;
// the store stays in memory for the run, says why, and refuses to record meetings.
TEST(StoreStartup, AFileThatIsNotOpenedIsLeftAsItIsAndMeetingsAreRefused) {
  struct Case {
    const char* what;
    bool newer;
    std::string_view refusal;
  };
  // The flag picks both how the file is prepared and what is expected later, from the error's
  // newer_file() through to InMemory::newer.
  for (const auto& c : {Case{"newer", true, MEETINGS_REFUSED_NEWER},
                        Case{"unreadable", false, MEETINGS_REFUSED_UNREADABLE}}) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto path = dir / "notes.db";
    if (c.newer) {
      // A file as a newer version leaves it: a meeting left recording, the version above ours,
      // the journal mode of its own.
      {
        auto s = NotesStore::open(path);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->create_note("left recording", 1000));
      }
      auto conn = Connection::open(path.string());
      ASSERT_TRUE(conn);
      // The version is set one above the program's, which is the smallest step that must be
      // refused. SQLite records WAL mode in the file header, so an open that switched the journal
      // mode would show up in the byte comparison below.
      ASSERT_TRUE(
          conn->execute_batch(fmt::format("PRAGMA journal_mode = DELETE; "
                                          "PRAGMA user_version = {};",
                                          NOTES_SCHEMA_VERSION + 1)));
    } else {
      // The temporary stream is flushed and closed at the end of this statement, before the bytes
      // are read back.
      std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
    }
    // Taken before both the direct open and the opener, so the later comparison covers the two of
    // them.
    const std::string before = bytes_of(path);

    auto opened = NotesStore::open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().newer_file(), c.newer);
    if (c.newer) {
      EXPECT_EQ(
          opened.error().text(),
          fmt::format("notes.db was made by a newer Quill (format {}; this one reads up to {})",
                      NOTES_SCHEMA_VERSION + 1, NOTES_SCHEMA_VERSION));
    }

    auto notes = make_shared_store(memory_notes());
    auto rewrite = std::make_shared<NotesToRewrite>();
    auto opener = start_notes_opener(path, notes, rewrite, {}, owner(dir.path()));
    ASSERT_TRUE(opener);
    std::vector<Opener> openers;
    openers.push_back(std::move(*opener));
    // The newer flag has travelled from StoreError through OpenFailure and the thread's result
    // into this entry.
    EXPECT_EQ(join_openers(openers), (std::vector<InMemory>{{"notes", path, c.newer}}));
    // The text was set by the stayed hook on the placeholder, which is the store still in use
    // here.
    EXPECT_EQ(notes->with([](NotesStore& s) { return s.meetings_refused(); }),
              std::string(c.refusal));
    EXPECT_EQ(bytes_of(path), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "notes.db-journal"));
    // A refused file must not be copied aside either, so no name in the folder may contain this
    // marker.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".bak-"), std::string::npos) << e.path();
  }
}

TEST(StoreStartup, ACommandWaitsForTheOpener) {
  test::TempDir dir;
  {
    auto s = NotesStore::open(dir / "notes.db");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->create_note("from the file", 1));
  }
  auto notes = make_shared_store(memory_notes());
  std::promise<void> gate;
  // The open routine is stored in a std::function, which needs a copyable callable; a plain
  // std::future can't be copied, a shared one can.
  auto gate_open = gate.get_future().share();
  auto opener = start_opener<NotesStore>(
      "notes", dir / "notes.db", notes,
      [gate_open](const std::filesystem::path& p) -> std::expected<NotesStore, OpenFailure> {
        gate_open.wait();  // a long migration
        auto s = NotesStore::open(p);
        if (!s) return std::unexpected(s.error().text());
        return std::move(*s);
      });
  ASSERT_TRUE(opener);
  // start_opener returned, so the opener holds the lock already.
  EXPECT_FALSE(notes->mutex().try_lock());
  // std::launch::async forces a second thread; a deferred task would not run until get() and would
  // never compete for the lock.
  auto command = std::async(std::launch::async, [&] {
    return notes->with([](NotesStore& s) { return s.list_notes(); });
  });
  // Whichever way the threads interleave from here, the command must see the file's note: the
  // opener keeps the lock until the swap is done.
  gate.set_value();
  auto listed = command.get();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].title, "from the file");
  std::vector<Opener> openers;
  openers.push_back(std::move(*opener));
  EXPECT_TRUE(join_openers(openers).empty());
}

TEST(StoreStartup, APanickingOpenKeepsTheStoreUsable) {
  util::LogCapture logs;
  auto notes = make_shared_store(memory_notes());
  auto opener = start_opener<NotesStore>(
      "notes", "/nowhere/notes.db", notes,
      [](const std::filesystem::path&) -> std::expected<NotesStore, std::string> {
        // run_opener catches this and returns an OpenFailure, so the thread ends normally and
        // join_openers takes its second branch, not the one for a dead thread.
        throw std::runtime_error("boom");
      });
  ASSERT_TRUE(opener);
  std::vector<Opener> openers;
  openers.push_back(std::move(*opener));
  EXPECT_EQ(names_of(join_openers(openers)), std::vector<std::string>{"notes"});
  EXPECT_TRUE(logs.contains("opening /nowhere/notes.db panicked"));
  // Succeeds only if the mutex was released after the exception and the placeholder is still in
  // place.
  EXPECT_TRUE(notes->with([](NotesStore& s) { return s.create_note("in memory", 1); }));
}

}  // namespace
}  // namespace quill::store
