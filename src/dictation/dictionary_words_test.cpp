/*
 * Checks opening a dictionary and adding words against real files, a real notes database and a
 * real event channel. Each test builds its own temporary directory, makes the call, then compares
 * the list in memory, the bytes on disk, the events received and, where a meeting is involved, its
 * stored text.
 */
#include "dictation/dictionary_words.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "store/notes_store.h"
#include "store/shared_store.h"
#include "support/temp_dir.h"

namespace quill::dictation {
namespace {

using Words = std::vector<std::string>;

// Binary mode keeps line endings as they are, so the tests compare the exact bytes saved.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // a test opens it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Empties the channel and keeps only the dictionary events, in order of arrival. Because it
// consumes them, a second call would see only what was sent since.
std::vector<Words> drain(EventReceiver& rx) {
  std::vector<Words> out;
  while (auto e = rx.try_recv())
    if (auto* d = std::get_if<Event::DictionaryChanged>(&*e)) out.push_back(d->words);
  return out;
}

TEST(Dictionary, OpeningReadsLinesAsTheyAreAndTellsTheWorker) {
  test::TempDir dir;
  const auto path = dir.path() / "dictionary";
  write_bytes(path, "Quill\r\n\r\n  spaced \r\nlast");
  auto [tx, rx] = make_channel();
  auto d = open_dictionary(path, tx);
  // Opening drops the carriage returns but keeps the blank line and the spaces around "spaced";
  // those go only when the list is next set.
  const Words read{"Quill", "", "  spaced ", "last"};
  EXPECT_EQ(d->words(), read);
  EXPECT_EQ(drain(rx), std::vector<Words>{read});
  // The next replacement cleans what an editor left.
  EXPECT_EQ(d->set(d->words()), (Words{"Quill", "spaced", "last"}));
  EXPECT_EQ(file_bytes(path), "Quill\nspaced\nlast");
}

TEST(Dictionary, UnreadableFilesOpenEmpty) {
  test::TempDir dir;
  auto [tx, rx] = make_channel();
  // No file of this name is created, so this is the case of a missing file.
  EXPECT_EQ(open_dictionary(dir.path() / "none", tx)->words(), Words{});
  // The byte E9 followed by a line feed is not valid UTF-8. The whole file is expected to give no
  // entries, not even the plain "ok" on its second line.
  write_bytes(dir.path() / "latin1", "caf\xe9\nok");
  EXPECT_EQ(open_dictionary(dir.path() / "latin1", tx)->words(), Words{});
  write_bytes(dir.path() / "utf8", "café\n");
  // The trailing line feed must not add an empty second entry.
  EXPECT_EQ(open_dictionary(dir.path() / "utf8", tx)->words(), Words{"café"});
}

// A meeting in a real notes.db: two lines, one of which the word respells, and written notes.
struct Meeting {
  // Members are destroyed in reverse order, so being first keeps the directory in place until the
  // store has been released.
  test::TempDir dir;
  std::shared_ptr<store::SharedStore<store::NotesStore>> notes;
  std::int64_t id = 0;
  std::int64_t changed_line = 0;
  std::int64_t same_line = 0;

  explicit Meeting(bool with_notes) {
    auto opened = store::NotesStore::open(dir.path() / "notes.db");
    EXPECT_TRUE(opened);
    notes = store::make_shared_store(std::move(*opened));
    notes->with([&](store::NotesStore& s) {
      id = *s.create_note("Standup", 1'700'000'000'000);
      changed_line = *s.add_segment(id, {"mic", "we moved to kuber netties", 0, 1000, 0.9f});
      same_line = *s.add_segment(id, {"system", "sounds good", 1000, 2000, 0.9f});
      if (with_notes) {
        store::NoteOutput out;
        out.title = "Standup";
        out.summary = {"kuber netties is live"};
        out.decisions = {"ship it"};
        EXPECT_TRUE(s.save_notes(id, out, "model", 1'700'000'100'000));
      }
    });
  }
  // Reads the meeting afresh from the store. The first value() unwraps the result and the second
  // the optional note; either throws if there is nothing to unwrap, which fails the test.
  store::Note note() {
    return notes->with([&](store::NotesStore& s) { return s.get_note(id); }).value().value();
  }
};

// Covers a full run with a spoken and a written form. It checks that exactly one event arrives,
// not when: the code sends it before it respells the meeting.
TEST(AddDictionaryWord, RespellsLinesAndNotesThenTellsTheWorker) {
  Meeting m(true);
  store::Dictionary d(m.dir.path() / "dictionary", {"Quill"});
  auto [tx, rx] = make_channel();
  ASSERT_TRUE(add_dictionary_word(d, tx, *m.notes, "kuber netties -> Kubernetes", m.id));
  const Words now{"Quill", "kuber netties -> Kubernetes"};
  EXPECT_EQ(d.words(), now);
  EXPECT_EQ(file_bytes(d.path()), "Quill\nkuber netties -> Kubernetes");
  auto note = m.note();
  EXPECT_EQ(note.segments.at(0).text, "we moved to Kubernetes");
  EXPECT_EQ(note.segments.at(1).text, "sounds good");
  ASSERT_TRUE(note.notes);
  EXPECT_EQ(note.notes->summary, Words{"Kubernetes is live"});
  EXPECT_EQ(drain(rx), std::vector<Words>{now});
  // The unchanged line was not written: it has no cleaned text of its own.
  auto cleaned = m.notes->with([&](store::NotesStore& s) {
    return s.connection().query_value<std::int64_t>(
        "SELECT COUNT(*) FROM segments WHERE clean_text IS NOT NULL");
  });
  // Two lines are stored and only the one with "kuber netties" changes, so one row has cleaned
  // text.
  EXPECT_EQ(*cleaned, 1);
}

// Without written notes the call must still succeed and must not create any.
TEST(AddDictionaryWord, MeetingWithoutNotesGetsItsLines) {
  Meeting m(false);
  store::Dictionary d(m.dir.path() / "dictionary", {});
  auto [tx, rx] = make_channel();
  ASSERT_TRUE(add_dictionary_word(d, tx, *m.notes, "kuber netties -> Kubernetes", m.id));
  auto note = m.note();
  EXPECT_EQ(note.segments.at(0).text, "we moved to Kubernetes");
  EXPECT_FALSE(note.notes);
}

TEST(AddDictionaryWord, MissingMeetingKeepsTheWordAndTheWorkerKnowsIt) {
  Meeting m(true);
  store::Dictionary d(m.dir.path() / "dictionary", {});
  auto [tx, rx] = make_channel();
  // The database is new and holds one meeting, so this id matches none.
  auto r = add_dictionary_word(d, tx, *m.notes, "Kubernetes", m.id + 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no such note");
  EXPECT_EQ(d.words(), Words{"Kubernetes"});
  EXPECT_EQ(file_bytes(d.path()), "Kubernetes");
  // The call failed, yet the event was already sent, so the worker's list agrees with the file.
  EXPECT_EQ(drain(rx), std::vector<Words>{{"Kubernetes"}});
}

// "?!" is dropped from the list, which therefore stays equal to what it was: the call succeeds, no
// event is sent and the meeting keeps its text.
TEST(AddDictionaryWord, WordWithoutLettersChangesNothing) {
  Meeting m(true);
  store::Dictionary d(m.dir.path() / "dictionary", {"Quill"});
  auto [tx, rx] = make_channel();
  ASSERT_TRUE(add_dictionary_word(d, tx, *m.notes, "?!", m.id));
  EXPECT_EQ(d.words(), Words{"Quill"});
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(m.note().segments.at(0).text, "we moved to kuber netties");
}

}  // namespace
}  // namespace quill::dictation
