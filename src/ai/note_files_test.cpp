/*
 * Exercises exporting written notes to a Markdown file, deleting a meeting together with what
 * hangs on it, and choosing the documents a meeting may answer from. Tests seed a meeting through
 * `written`, call the function under test, then read the store, the folders or the knowledge base
 * back to see what changed. Export gets its folder and its reveal action through callbacks, so
 * nothing outside the temporary directory is touched. The delete tests register an audio store, an
 * in-memory knowledge base and a counting share drainer on the app, because `delete_note` is
 * handed just the app and has to find them there.
 */
#include <csignal>
#include <cstring>
#include <atomic>
#include <fstream>
#include <set>

#include <sys/resource.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "ai/note_files.h"
#include "ai/pass_fixture.h"
#include "ai/prepare.h"
#include "capture/audio_store.h"
#include "knowledge/kb.h"
#include "support/eventually.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::ai::notes_finalize {
namespace {

namespace fs = std::filesystem;
using util::Json;

TEST(ExportStem, Cases) {
  // Spaces at the ends are trimmed but a trailing tab becomes a dash, so the two "Weekly sync"
  // cases differ. Replacement goes by character, not byte: U+0085 is two bytes in UTF-8 and gives
  // one dash. The literal is split after \x7f because the hex escape would otherwise take in the
  // "d" that follows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Q3: plan/budget?", "Q3- plan-budget-"},
      {"  Weekly sync  ", "Weekly sync"},
      {"Weekly sync\t", "Weekly sync-"},
      {"a\tb\nc\x7f" "d", "a-b-c-d"},
      {"x\u0085y", "x-y"},
      {"<a|b>*\"\\", "-a-b----"},
      {"   ", ""},
  };
  for (const auto& [title, stem] : cases) EXPECT_EQ(export_stem(title), stem) << title;
}

class FilesTest : public testing::PassTest {
 protected:
  // Member initialisers run before this body, so `downloads` already has its path although it is
  // declared further down. The callbacks capture `this`, so copies of `places` work as long as the
  // fixture lives.
  FilesTest() {
    fs::create_directories(downloads);
    places.downloads = [this]() -> std::optional<fs::path> { return downloads; };
    places.reveal = [this](const fs::path& p) { revealed.push_back(p); };
  }
  // Makes a meeting with two lines of talk and, unless told otherwise, saved notes. The title is
  // set again after `save_notes`, so the requested one holds whatever the save did with it, which
  // matters for the empty title of the refusal test.
  std::int64_t written(const std::string& title, bool with_notes = true) {
    const auto id = meeting({.lines = talk(2)});
    with_store([&](store::NotesStore& s) {
      EXPECT_TRUE(s.set_title(id, title));
      if (with_notes) {
        store::NoteOutput out;
        out.title = title;
        out.type = "meeting";
        out.summary = {"We agreed."};
        EXPECT_TRUE(s.save_notes(id, out, "m", 5));
        EXPECT_TRUE(s.set_title(id, title));
      }
    });
    return id;
  }
  fs::path downloads = dir.path() / "Downloads";
  ExportPlaces places;
  // Paths handed to the reveal callback, in call order; it stays empty when an export is refused.
  std::vector<fs::path> revealed;
};

TEST_F(FilesTest, ExportNamesAndNumbersNeverOverwriting) {
  const auto id = written("Q3: plan/budget?");
  // Takes the " 2" name in advance. Three exports must then give the plain name, skip 2 for 3, and
  // go on to 4, with this file's text left alone.
  std::ofstream(downloads / "Q3- plan-budget- 2.md") << "someone else's";
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto path = export_note_markdown(notes, id, places);
    ASSERT_TRUE(path.has_value()) << path.error();
    names.push_back(path->filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Q3- plan-budget-.md", "Q3- plan-budget- 3.md",
                                             "Q3- plan-budget- 4.md"}));
  EXPECT_EQ(util::read_file(downloads / "Q3- plan-budget- 2.md").value(), "someone else's");
  const auto md = with_store([&](store::NotesStore& s) { return *s.note_markdown(id); });
  EXPECT_EQ(util::read_file(downloads / names[0]).value(), md.value());
  EXPECT_EQ(revealed.size(), 3u);
}

TEST_F(FilesTest, HiddenOrEmptyNamesTakeTheDate) {
  // Started 2024-03-05 14:07 UTC.
  std::vector<std::string> names;
  // The first title would give a file name starting with a dot, which Unix hides, and the second
  // an empty stem. Both fall back to the start time, with its colon written as a dash; as the two
  // meetings start at the same minute, the second file is numbered 2.
  for (const char* title : {"...secret", "   "}) {
    auto path = export_note_markdown(notes, written(title), places);
    ASSERT_TRUE(path.has_value()) << path.error();
    names.push_back(path->filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"5 Mar, 14-07.md", "5 Mar, 14-07 2.md"}));
}

TEST_F(FilesTest, ExportRefusals) {
  const auto unwritten = written("Plan", false);
  // Has saved notes but an empty title, and is refused with the same sentence as a meeting without
  // notes or an id that doesn't exist.
  const auto untitled = written("", true);
  for (auto id : {unwritten, untitled, std::int64_t(9999)})
    EXPECT_EQ(export_note_markdown(notes, id, places).error(), "This note has no notes to export yet.");
  // Reading the Markdown is milder than exporting it: the same meeting without notes gives a JSON
  // null as a success, not an error.
  EXPECT_EQ(note_markdown(*app, unwritten).value(), Json());
  EXPECT_EQ(note_markdown(*app, 9999).value(), Json());
  const auto id = written("Plan");
  ExportPlaces nowhere = places;
  nowhere.downloads = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(export_note_markdown(notes, id, nowhere).error(), "unknown path");
  ExportPlaces missing = places;
  // The callback names a folder that was never created, so the export has to fail and not report a
  // path.
  missing.downloads = [this] { return std::optional<fs::path>(dir.path() / "no such folder"); };
  EXPECT_FALSE(export_note_markdown(notes, id, missing).has_value());
  EXPECT_TRUE(revealed.empty());
}

TEST_F(FilesTest, AFailedWriteLeavesNoFile) {
  // The meeting is stored before the limit is lowered, since the limit counts for every file this
  // process writes.
  const auto id = written("Plan");
  // Files of this process may hold 8 bytes: the write stops part way with EFBIG.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // The hard limit stays as it was, so the soft one can be raised again without privileges.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = export_note_markdown(notes, id, places);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  // Checked after the old limit is back, because a failing ASSERT leaves the test at once and
  // would keep the limit for the tests that follow.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::strerror(EFBIG));
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_TRUE(revealed.empty());
}

class DeleteTest : public FilesTest {
 protected:
  DeleteTest() {
    audio = std::make_shared<audio_store::AudioStore>(dir.path() / "audio", false);
    fs::create_directories(audio->folder());
    app->manage(audio);
    auto opened = knowledge::Kb::open(":memory:");
    EXPECT_TRUE(opened.has_value());
    kb = store::make_shared_store(std::move(*opened));
    app->manage(kb);
    app->manage(std::make_shared<ShareDrainer>(ShareDrainer{[this] { ++drains; }}));
  }
  void touch(const std::string& name) { std::ofstream(audio->folder() / name) << "x"; }
  // Inserts the row directly; `note_id` is what ties a document to its meeting.
  void kb_document(std::int64_t note_id) {
    kb->with([&](knowledge::Kb& k) {
      EXPECT_TRUE(k.connection().execute(
          "INSERT INTO documents (name, status, added_at, note_id) VALUES ('m', 'ready', 1, ?1)",
          note_id));
    });
  }
  // COUNT yields one row even when nothing matches, so `front()` has a value to read.
  std::int64_t kb_documents(std::int64_t note_id) {
    return kb->with([&](knowledge::Kb& k) {
      return k.connection()
          .query_column<std::int64_t>("SELECT COUNT(*) FROM documents WHERE note_id = ?1", note_id)
          ->front();
    });
  }
  std::shared_ptr<audio_store::AudioStore> audio;
  std::shared_ptr<store::SharedStore<knowledge::Kb>> kb;
  // Counts calls of the fake drainer, which revokes nothing itself.
  std::atomic<int> drains{0};
};

TEST_F(DeleteTest, RemovesOnlyThatMeeting) {
  const auto id = written("Plan");
  const auto other = written("Other");
  // With id 1, "1.opus" and "1-2.opus" must go, while "10.opus", which shares the leading digit,
  // and "1-notes.txt", which isn't a recording, must stay. Matching by prefix alone would delete
  // too much.
  for (auto name : {fmt::format("{}.opus", id), fmt::format("{}-2.opus", id),
                    fmt::format("{}0.opus", id), fmt::format("{}-notes.txt", id),
                    fmt::format("{}.opus", other)})
    touch(name);
  kb_document(id);
  kb_document(other);
  std::int64_t todo = 0;
  with_store([&](store::NotesStore& s) { todo = *s.add_todo(id, "Keep me", std::nullopt, std::nullopt); });
  ASSERT_TRUE(delete_note(*app, id, std::nullopt).has_value());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(audio->folder())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{fmt::format("{}0.opus", id), fmt::format("{}-notes.txt", id),
                                         fmt::format("{}.opus", other)}));
  EXPECT_EQ(kb_documents(id), 0);
  EXPECT_EQ(kb_documents(other), 1);
  EXPECT_FALSE(with_store([&](store::NotesStore& s) { return *s.get_note(id); }));
  // keepTodos absent keeps the to-do, no longer tied to the meeting.
  const auto todos = with_store([](store::NotesStore& s) { return *s.todos(); });
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0].id, todo);
}

TEST_F(DeleteTest, SharesAreQueuedForRevoking) {
  const auto id = written("Plan");
  with_store([&](store::NotesStore& s) { EXPECT_TRUE(s.set_share(id, {"page-1", "https://x/p"})); });
  ASSERT_TRUE(delete_note(*app, id, false).has_value());
  // The fake drainer leaves the queue as it is, so the page id can still be read from the pending
  // revokes after the meeting is gone.
  EXPECT_EQ(drains, 1);
  const auto queued = with_store([](store::NotesStore& s) { return *s.pending_revokes(); });
  EXPECT_EQ(queued, std::vector<std::string>{"page-1"});
}

TEST_F(DeleteTest, AKnowledgeFailureIsReturnedAndTheForgetRetried) {
  const auto id = written("Plan");
  kb_document(id);
  // The trigger aborts every delete on the documents table, which makes the forget fail with the
  // text "kb busy" until the trigger is dropped.
  kb->with([](knowledge::Kb& k) {
    EXPECT_TRUE(k.connection().execute_batch(
        "CREATE TEMP TRIGGER keep BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'kb busy'); END;"));
  });
  // Keeps the retry asleep until the test moves the clock, so the trigger can be dropped first.
  clock.set_auto_advance(false);
  util::LogCapture logs;
  auto r = delete_note(*app, id, true);
  EXPECT_EQ(r.error(), "kb busy");
  EXPECT_TRUE(logs.contains("not forgotten by the knowledge base, trying again"));
  // The meeting is deleted even though the call returned an error; the knowledge base is what lags
  // behind.
  EXPECT_FALSE(with_store([&](store::NotesStore& s) { return *s.get_note(id); }));
  kb->with([](knowledge::Kb& k) { EXPECT_TRUE(k.connection().execute_batch("DROP TRIGGER keep")); });
  // The retry must be sleeping before the clock moves, or the advance would pass before its wait
  // had begun.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(FORGET_RETRY_DELAY);
  EXPECT_TRUE(test::eventually([&] { return kb_documents(id) == 0; }));
}

// ---- answer documents ----

TEST_F(DeleteTest, AnswerDocsLimitsAndErrors) {
  const auto id = written("Plan");
  std::vector<std::int64_t> docs;
  kb->with([&](knowledge::Kb& k) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(k.connection().execute(
          "INSERT INTO documents (name, status, added_at) VALUES (?1, 'ready', 1)", fmt::format("d{}", i)));
      docs.push_back(k.connection().last_insert_rowid());
    }
  });
  kb_document(id);
  // Reads the row id of the insert just made by `kb_document`, so no other insert may come between
  // the two.
  const std::int64_t meeting_doc = kb->with([](knowledge::Kb& k) { return k.connection().last_insert_rowid(); });
  auto stored = [&] { return with_store([&](store::NotesStore& s) { return *s.answer_docs(id); }); };
  const std::string limit = "A meeting can use at most 5 documents.";

  // Six ids, five distinct: stored in first-seen order.
  std::vector<std::int64_t> six = {docs[2], docs[0], docs[2], docs[1], docs[3], docs[4]};
  ASSERT_TRUE(prepare::set_answer_docs(*app, id, six).has_value());
  EXPECT_EQ(stored(), (std::vector<std::int64_t>{docs[2], docs[0], docs[1], docs[3], docs[4]}));

  // One distinct id, yet refused: the length of the list is limited too, at some point above the
  // six entries accepted before.
  EXPECT_EQ(prepare::set_answer_docs(*app, id, std::vector<std::int64_t>(65, docs[0])).error(), limit);
  EXPECT_EQ(prepare::set_answer_docs(*app, id, docs).error(), limit);
  // Both the meeting and the document are unknown here; the meeting's error is the one reported.
  EXPECT_EQ(prepare::set_answer_docs(*app, 9999, {-1}).error(), "That meeting no longer exists.");
  EXPECT_EQ(prepare::set_answer_docs(*app, id, {docs[0], 777, meeting_doc}).error(),
            "That document is no longer in Knowledge.");
  // The document exists but belongs to a meeting, and that alone makes it unavailable as a choice.
  EXPECT_EQ(prepare::set_answer_docs(*app, id, {meeting_doc}).error(),
            "That document is no longer in Knowledge.");
  // Refusals leave the choice as it was; an empty choice is stored as such.
  EXPECT_EQ(stored().size(), 5u);
  ASSERT_TRUE(prepare::set_answer_docs(*app, id, {}).has_value());
  EXPECT_TRUE(stored().empty());

  // A store failure shows the general sentence.
  kb->with([](knowledge::Kb& k) { EXPECT_TRUE(k.connection().execute_batch("DROP TABLE documents")); });
  EXPECT_EQ(prepare::set_answer_docs(*app, id, {docs[0]}).error(), "Something went wrong. Try again.");
}

}  // namespace
}  // namespace quill::ai::notes_finalize
