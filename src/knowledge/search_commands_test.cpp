/*
 * Checks both search commands, and the project helpers kb_search uses, against real stores.
 * KbSearch fills a Corpus with two documents and two meetings that share one word, then compares
 * passage ids by scope; Everything adds a history store and lets each test put in what it needs.
 * Failures are made by renaming tables through a store's own connection, so the commands meet
 * genuine database errors. The embedder records its calls and offers a hook, which shows when and
 * with what text it was used.
 */
#include "knowledge/search_commands.h"

#include <functional>

#include <gtest/gtest.h>

#include "knowledge/model.h"
#include "knowledge/projects.h"
#include "knowledge/testing/search.h"
#include "util/log.h"

namespace quill::knowledge {
namespace {

using testing::along;
using testing::axis;
using testing::Corpus;
using testing::ids;
using util::Json;

// Gives the keys in the object's own order, so comparing the result checks the order of the keys
// as well as their names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- kb_search and the project checks ----------------------------------------------------------

class KbSearch : public ::testing::Test {
 protected:
  // Each passage holds "roadmap", so the query can reach all four, plus a word found in no other
  // passage, by which id_of picks it out.
  void SetUp() override {
    c.embedder_->exact("roadmap", axis());
    c.embedder_->containing("roadmap", along(0.8f));
    c.add_documents({{"doc1.txt", "roadmap for documents"}, {"doc2.txt", "roadmap again"}});
    meeting = c.add_meeting("Planning", {"roadmap in the meeting"});
    other = c.add_meeting("Other", {"roadmap elsewhere"});
    d1 = c.id_of("documents");
    d2 = c.id_of("again");
    m1 = c.id_of("meeting");
    m2 = c.id_of("elsewhere");
  }

  // Takes document and meeting ids, not passage ids, hence doc_of at the callers. The counter
  // gives each project of a test its own name, and the links are made before the project is
  // archived.
  std::int64_t project(bool archived, const std::vector<std::int64_t>& docs,
                       const std::vector<std::int64_t>& notes) {
    return c.notes_->with([&](store::NotesStore& s) {
      const auto id = s.create_project("P" + std::to_string(++projects_), "", 1).value();
      for (auto d : docs)
        EXPECT_TRUE(s.connection().execute(
            "INSERT INTO project_documents (project_id, doc_id) VALUES (?1, ?2)", id, d));
      for (auto n : notes) EXPECT_TRUE(s.set_note_projects(n, {id}));
      if (archived) {
        EXPECT_TRUE(s.archive_project(id, 2));
      }
      return id;
    });
  }

  std::expected<std::vector<Passage>, std::string> run(std::optional<std::int64_t> project_id,
                                                       std::uint64_t k = 10,
                                                       const std::string& query = "roadmap") {
    return kb_search(c.kb_, *c.model_, c.notes_, query, k, project_id);
  }

  Corpus c;
  // The first two are meeting ids; the next four are passage ids, which is what a hit carries.
  std::int64_t meeting = 0, other = 0, d1 = 0, d2 = 0, m1 = 0, m2 = 0;
  int projects_ = 0;
};

// Goes from no project through mixed, meetings only, documents only and empty projects to a k of
// 0. Ids are sorted where several are expected, so the ranking isn't tested here.
TEST_F(KbSearch, EverythingOrOneProject) {
  auto all = run(std::nullopt);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(sorted(ids(*all)), sorted({d1, d2, m1, m2}));
  for (const auto& h : *all) EXPECT_TRUE(h.similarity) << "the model was used";

  // An archived project is searched like a live one.
  const auto mixed = project(true, {c.doc_of(d1)}, {meeting});
  auto in_project = run(mixed);
  ASSERT_TRUE(in_project) << in_project.error();
  EXPECT_EQ(sorted(ids(*in_project)), sorted({d1, m1}));

  auto meetings_only = run(project(false, {}, {other}));
  ASSERT_TRUE(meetings_only) << meetings_only.error();
  EXPECT_EQ(ids(*meetings_only), std::vector<std::int64_t>{m2});

  auto documents_only = run(project(false, {c.doc_of(d2)}, {}));
  ASSERT_TRUE(documents_only) << documents_only.error();
  EXPECT_EQ(ids(*documents_only), std::vector<std::int64_t>{d2});

  // Treating the empty lists as no restriction would bring back all four passages.
  auto empty = run(project(false, {}, {}));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  auto none = run(std::nullopt, 0);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// One call with one text, spaces and question mark kept, shows that the query isn't trimmed and
// that the two equal texts are embedded once.
TEST_F(KbSearch, QueryIsSearchedAsGivenForBothTexts) {
  c.embedder_->clear_calls();
  ASSERT_TRUE(run(std::nullopt, 10, "  roadmap?"));
  EXPECT_EQ(c.embedder_->calls(), (std::vector<std::vector<std::string>>{{"  roadmap?"}}));
}

TEST_F(KbSearch, EmbedsHoldingNeitherStoreLock) {
  const auto id = project(false, {c.doc_of(d1)}, {meeting});
  std::vector<bool> free;
  // Runs just before the embedding and tries both mutexes. The project makes the command use the
  // meeting store beforehand. The result must be exactly two trues: a false means a lock was still
  // held, an empty list that the embedder was never reached.
  c.embedder_->before_embed = [&] {
    for (std::mutex* m : {&c.kb_->mutex(), &c.notes_->mutex()}) {
      const bool got = m->try_lock();
      if (got) m->unlock();
      free.push_back(got);
    }
  };
  ASSERT_TRUE(run(id));
  EXPECT_EQ(free, (std::vector<bool>{true, true}));
}

// No project has this id, and the empty call list shows that the command returned before embedding
// the query.
TEST_F(KbSearch, UnknownProjectIsRefusedBeforeAnySearch) {
  c.embedder_->clear_calls();
  auto r = run(424242);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "That project no longer exists.");
  EXPECT_TRUE(c.embedder_->calls().empty());
}

// This folder holds no model, so the embedder is null. The same four passages are found by
// keyword, with similarity unset because nothing was embedded.
TEST_F(KbSearch, WithoutTheModelKeywordsAnswer) {
  Model missing(c.dir_.path() / "no-models");
  auto hits = kb_search(c.kb_, missing, c.notes_, "roadmap", 10, std::nullopt);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(sorted(ids(*hits)), sorted({d1, d2, m1, m2}));
  for (const auto& h : *hits) EXPECT_FALSE(h.similarity);
}

TEST_F(KbSearch, StoreFailureShowsTheGenericTextAndLogsIt) {
  const auto id = project(false, {c.doc_of(d1)}, {meeting});
  struct Case {
    std::string breakage;
    std::string logged;
  };
  // One case for each of the three reads in project_scope, in their order: the project check, its
  // documents, its meetings. The logged table name tells which read stopped the command.
  const Case cases[] = {
      {"ALTER TABLE projects RENAME TO projects_gone", "projects: no such table: projects"},
      {"ALTER TABLE project_documents RENAME TO gone",
       "projects: no such table: project_documents"},
      {"ALTER TABLE note_projects RENAME TO gone2", "projects: no such table: note_projects"},
  };
  for (const auto& cs : cases) {
    c.notes_->with([&](store::NotesStore& s) {
      // SQLite can undo a table rename made inside a savepoint. The command uses the same
      // connection, so it sees the broken schema although nothing is committed.
      ASSERT_TRUE(s.connection().execute("SAVEPOINT broken"));
      ASSERT_TRUE(s.connection().execute(cs.breakage));
    });
    util::LogCapture log;
    auto r = run(id);
    ASSERT_FALSE(r) << cs.breakage;
    EXPECT_EQ(r.error(), "Something went wrong. Try again.");
    EXPECT_TRUE(log.contains(cs.logged)) << cs.breakage;
    c.notes_->with([&](store::NotesStore& s) {
      // ROLLBACK TO restores the schema but leaves the savepoint open; RELEASE closes it, so
      // nothing is left pending for the next case.
      ASSERT_TRUE(s.connection().execute("ROLLBACK TO broken"));
      ASSERT_TRUE(s.connection().execute("RELEASE broken"));
    });
  }
  ASSERT_TRUE(run(id));
}

// A refusal already carries words for the user, so it passes through unlogged. A database error is
// replaced by the general text and its detail goes to the log.
TEST(Projects, UserMessage) {
  util::LogCapture log;
  EXPECT_EQ(projects::user_message(store::StoreError::refused("A project with that name exists.")),
            "A project with that name exists.");
  EXPECT_FALSE(log.contains("projects:"));
  store::SqlError e;
  e.code = 5;
  e.message = "database is locked";
  EXPECT_EQ(projects::user_message(store::StoreError(e)), "Something went wrong. Try again.");
  EXPECT_TRUE(log.contains("projects: database is locked"));
}

TEST(Projects, RequireAcceptsLiveAndArchived) {
  auto store = store::NotesStore::open(":memory:").value();
  const auto live = store.create_project("Live", "", 1).value();
  const auto archived = store.create_project("Old", "", 1).value();
  ASSERT_TRUE(store.archive_project(archived, 5));
  EXPECT_TRUE(projects::require(store, live));
  EXPECT_TRUE(projects::require(store, archived));
  ASSERT_TRUE(store.delete_project(live));
  auto gone = projects::require(store, live);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "That project no longer exists.");
}

// ---- search_everything -------------------------------------------------------------------------

constexpr std::int64_t DAY = 86'400'000;
constexpr std::int64_t START = 1741176000000;

class Everything : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = history::History::open(c.dir_.path() / "history.db");
    ASSERT_TRUE(h) << h.error().text();
    history_ = store::make_shared_store(std::move(*h));
  }

  // The word count is 2 whatever the text, which is why the JSON expected for the three-word
  // "budget is fine" has "words":2.
  void dictate(std::int64_t at, const std::string& text) {
    history_->with([&](history::History& h) {
      history::NewDictation d;
      d.at = at;
      d.text = text;
      d.app_name = "Editor";
      d.words = 2;
      ASSERT_TRUE(h.save(d));
    });
  }
  std::int64_t todo(const std::string& text, std::optional<std::int64_t> note = std::nullopt,
                    const std::string& notes = "") {
    return c.notes_->with([&](store::NotesStore& s) {
      auto id = s.add_todo(note, text, std::nullopt, std::nullopt).value();
      EXPECT_TRUE(s.connection().execute("UPDATE todos SET notes = ?2 WHERE id = ?1", id, notes));
      return id;
    });
  }

  std::expected<Json, std::string> run(const std::string& query) {
    return search_everything(c.kb_, c.notes_, history_, query);
  }

  // Declared before history_ and so destroyed after it: the history handle is let go while the
  // folder object it was opened from still exists.
  Corpus c;
  history::HistoryHandle history_;
};

// With both tables renamed, reading either store would fail, so a successful empty reply shows
// that neither was read. The blanks include a no-break space and an ideographic space, which the
// trimming must remove too.
TEST_F(Everything, BlankQueryTouchesNoStore) {
  c.notes_->with([](store::NotesStore& s) {
    ASSERT_TRUE(s.connection().execute("ALTER TABLE notes RENAME TO gone"));
  });
  history_->with([](history::History& h) {
    ASSERT_TRUE(h.connection().execute("ALTER TABLE dictations RENAME TO gone"));
  });
  for (const char* blank : {"", "   ", "\t\u00A0\u3000\n"}) {
    auto r = run(blank);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(util::to_compact(*r), R"({"meetings":[],"documents":[],"todos":[],"dictations":[]})");
  }
  // Proves that the renamed tables do cause errors. Both are broken, but the meeting store is read
  // first, so its table is the one named.
  auto broken = run("x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "no such table: notes");
}

// The word stands in a different place in each matching entry: a meeting title, a document, a
// to-do's text, a to-do's notes and the title of a to-do's meeting. The query's spaces and capital
// B must make no difference.
TEST_F(Everything, CaseInsensitiveMatchesAndTheJsonForms) {
  const auto budget_meeting = c.add_meeting("Q3 BUDGET review", {"we talked about hiring"}, START);
  const auto plain = c.add_meeting("Weekly sync", {"nothing here"}, START + DAY);
  c.add_documents({{"budget.txt", "the Budget for next year"}}, true);
  todo("Send the BUDGET");
  todo("Call Anna", std::nullopt, "ask about budget numbers");
  todo("Book a room", budget_meeting);
  todo("Unrelated", plain);
  dictate(START, "budget is fine");
  dictate(START + 1, "nothing to see");

  auto r = run("  Budget ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"meetings", "documents", "todos", "dictations"}));

  const auto& meetings = (*r)["meetings"];
  ASSERT_EQ(meetings.size(), 1u);
  // The match is in the title alone. The passage about hiring isn't a hit, so startMs and text
  // stay null.
  EXPECT_EQ(util::to_compact(meetings[0]), R"({"noteId":)" + std::to_string(budget_meeting) +
                                               R"(,"title":"Q3 BUDGET review","startedAt":)" +
                                               std::to_string(START) +
                                               R"(,"startMs":null,"text":null})");

  const auto& documents = (*r)["documents"];
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(keys(documents[0]), (std::vector<std::string>{"id", "source", "text", "section", "page",
                                                          "score", "noteId", "startMs"}));
  EXPECT_EQ(documents[0]["source"], "budget.txt");

  const auto& todos = (*r)["todos"];
  // "Book a room" lacks the word but belongs to the Q3 BUDGET review, whose title has it;
  // "Unrelated" belongs to Weekly sync and is left out.
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[0]["text"], "Send the BUDGET");
  EXPECT_EQ(todos[1]["text"], "Call Anna");
  EXPECT_EQ(todos[2]["text"], "Book a room");
  EXPECT_EQ(keys(todos[0]), (std::vector<std::string>{
                                "id", "note_id", "note_title", "note_started_at", "source_index",
                                "text", "owner", "due_date", "due_text", "at_ms", "notes", "status",
                                "position", "origin", "created_at", "completed_at", "people"}));

  const auto& dictations = (*r)["dictations"];
  ASSERT_EQ(dictations.size(), 1u);
  EXPECT_EQ(util::to_compact(dictations[0]),
            R"({"id":1,"at":)" + std::to_string(START) +
                R"(,"text":"budget is fine","appName":"Editor","words":2,"heard":null})");
}

// The store matches meetings and to-dos with the program's own lower-casing (Unicode's full
// rules, both sides), whatever SQLite's lower() would make of them.
TEST_F(Everything, MeetingsAndToDosMatchAsTheProgramLowerCases) {
  auto empty = run("école");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(util::to_compact(*empty),
            R"({"meetings":[],"documents":[],"todos":[],"dictations":[]})");

  const auto school = c.add_meeting("ÉCOLE visit", {"nothing"}, START);
  const auto trip = c.add_meeting("İSTANBUL trip", {"nothing"}, START + DAY);
  const auto street = c.add_meeting("Straße works", {"nothing"}, START + 2 * DAY);
  todo("Book the école bus");
  todo("Pack", std::nullopt, "for İstanbul");
  todo("Fix the sign", street);
  struct Case {
    const char* query;
    std::vector<std::int64_t> meetings;
    std::vector<std::string> todos;
  };
  // Capital "ẞ" lower-cases to "ß", so "STRAẞE" becomes "straße" and finds "Straße works", and
  // through that title the to-do "Fix the sign". "istanbul" fails because the lower-cased title
  // has the combining dot between the i and the s.
  for (const auto& cs : std::vector<Case>{
           {"École", {school}, {"Book the école bus"}},
           {"İstanbul", {trip}, {"Pack"}},
           {"istanbul", {}, {}},  // "İ" lower-cases to "i" and a combining dot
           {"STRAẞE", {street}, {"Fix the sign"}},
           {"strasse", {}, {}},  // "ß" stays itself
       }) {
    auto r = run(cs.query);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::int64_t> meetings;
    for (const auto& m : (*r)["meetings"]) meetings.push_back(m["noteId"].get<std::int64_t>());
    std::vector<std::string> todos;
    for (const auto& t : (*r)["todos"]) todos.push_back(t["text"].get<std::string>());
    EXPECT_EQ(meetings, cs.meetings) << cs.query;
    EXPECT_EQ(todos, cs.todos) << cs.query;
  }
}

// The first meeting matches by title and by passage, and must appear once with the passage filled
// in. Its second passage is the one that matches, so startMs is 200000; the other meeting matches
// in its first passage, at 0.
TEST_F(Everything, TitleAndPassageMatchListedOnceWithThePassage) {
  const auto both =
      c.add_meeting("Roadmap review", {"small talk", "the roadmap for spring"}, START + DAY);
  const auto passage_only = c.add_meeting("Sync", {"roadmap questions again"}, START);
  auto r = run("roadmap");
  ASSERT_TRUE(r) << r.error();
  const auto& meetings = (*r)["meetings"];
  ASSERT_EQ(meetings.size(), 2u);
  EXPECT_EQ(meetings[0]["noteId"], both);
  EXPECT_EQ(meetings[0]["startMs"], 200000);
  EXPECT_TRUE(meetings[0]["text"].get<std::string>().ends_with("the roadmap for spring"));
  EXPECT_EQ(meetings[1]["noteId"], passage_only);
  EXPECT_EQ(meetings[1]["title"], "Sync");
  EXPECT_EQ(meetings[1]["startMs"], 0);
  // Meeting passages never appear among the documents.
  EXPECT_TRUE((*r)["documents"].empty());
}

// Sync is the newest of the seven meetings but matches by passage only, so it ranks behind the
// title matches and finds no place. Budget 0, the oldest of the six, falls off the end.
TEST_F(Everything, FiveNewestTitleMatchesLeaveNoRoomForPassages) {
  std::vector<std::int64_t> titled;
  for (int i = 0; i < 6; ++i)
    titled.push_back(c.add_meeting("Budget " + std::to_string(i), {"nothing"}, START + i * DAY));
  c.add_meeting("Sync", {"budget passage"}, START + 10 * DAY);
  auto r = run("budget");
  ASSERT_TRUE(r) << r.error();
  std::vector<std::int64_t> listed;
  for (const auto& m : (*r)["meetings"]) listed.push_back(m["noteId"].get<std::int64_t>());
  EXPECT_EQ(listed,
            (std::vector<std::int64_t>{titled[5], titled[4], titled[3], titled[2], titled[1]}));
}

// Seven of each are stored and five come back. To-dos start with the first added, invoice 0;
// dictations run from the newest, invoice 6, down to invoice 2.
TEST_F(Everything, EachListHoldsFive) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 7; ++i) {
    files.emplace_back("doc" + std::to_string(i) + ".txt", "invoice " + std::to_string(i));
    todo("invoice " + std::to_string(i));
    dictate(START + i, "invoice " + std::to_string(i));
  }
  c.add_documents(files, true);
  auto r = run("invoice");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["documents"].size(), 5u);
  ASSERT_EQ((*r)["todos"].size(), 5u);
  EXPECT_EQ((*r)["todos"][0]["text"], "invoice 0");
  ASSERT_EQ((*r)["dictations"].size(), 5u);
  EXPECT_EQ((*r)["dictations"][0]["text"], "invoice 6");
  EXPECT_EQ((*r)["dictations"][4]["text"], "invoice 2");
}

// The full-text search drops "the" as a stop word, so neither the document nor the passage of Sync
// is found. Titles, to-dos and dictations are matched as substrings and do turn up.
TEST_F(Everything, StopWordsFindBySubstringOnly) {
  const auto titled = c.add_meeting("Meet the team", {"nothing"}, START);
  c.add_meeting("Sync", {"the passage"}, START + DAY);
  c.add_documents({{"doc.txt", "the document"}}, true);
  todo("Read the brief");
  dictate(START, "the end");
  auto r = run("the");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["meetings"].size(), 1u);
  EXPECT_EQ((*r)["meetings"][0]["noteId"], titled);
  EXPECT_TRUE((*r)["meetings"][0]["text"].is_null());
  EXPECT_TRUE((*r)["documents"].empty());
  EXPECT_EQ((*r)["todos"].size(), 1u);
  EXPECT_EQ((*r)["dictations"].size(), 1u);
}

// The meeting is deleted from the meeting store only, so its passage can still be a hit.
// note_summary then finds no such meeting, which is passed over and isn't an error.
TEST_F(Everything, PassageOfAMeetingNoLongerListedIsIgnored) {
  const auto gone = c.add_meeting("Sync", {"roadmap talk"}, START);
  c.notes_->with([&](store::NotesStore& s) { ASSERT_TRUE(s.delete_note(gone, false)); });
  auto r = run("roadmap");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["meetings"].empty());
}

// Breaks one store at a time and expects the database's own text, unlike the general message
// kb_search gives for a failed project read. Dictations are read last, so that case also shows
// that results already gathered are dropped.
TEST_F(Everything, AnyFailedReadFailsTheWholeReply) {
  struct Case {
    std::function<void()> breakage;
    std::function<void()> repair;
    std::string error;
  };
  // The function it returns runs after on_notes has returned, so it captures sql by value; the
  // pointer stays valid because the callers pass string literals.
  auto on_notes = [&](const char* sql) {
    return [this, sql] {
      c.notes_->with([&](store::NotesStore& s) { ASSERT_TRUE(s.connection().execute(sql)); });
    };
  };
  auto on_history = [&](const char* sql) {
    return [this, sql] {
      history_->with([&](history::History& h) { ASSERT_TRUE(h.connection().execute(sql)); });
    };
  };
  auto on_kb = [&](const char* sql) {
    return [this, sql] { c.kb_->with([&](Kb& k) { ASSERT_TRUE(k.connection().execute(sql)); }); };
  };
  const Case cases[] = {
      {on_notes("ALTER TABLE todos RENAME TO t2"), on_notes("ALTER TABLE t2 RENAME TO todos"),
       "no such table: todos"},
      {on_history("ALTER TABLE dictations RENAME TO d2"),
       on_history("ALTER TABLE d2 RENAME TO dictations"), "no such table: dictations"},
      {on_kb("ALTER TABLE documents RENAME TO d2"), on_kb("ALTER TABLE d2 RENAME TO documents"),
       "no such table: documents"},
  };
  for (const auto& cs : cases) {
    cs.breakage();
    auto r = run("roadmap");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), cs.error);
    cs.repair();
    ASSERT_TRUE(run("roadmap"));
  }
}

}  // namespace
}  // namespace quill::knowledge
