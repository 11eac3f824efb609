// The project commands through the dispatcher, over a real "notes.db" and "knowledge.db": every
// refusal with its sentence, and the links between projects, meetings and documents.
#include "commands/project_commands.h"

#include <gtest/gtest.h>

#include "commands/store_fixture.h"
#include "knowledge/kb.h"
#include "util/log.h"

namespace quill::commands {
namespace {

using store::NotesStore;
using util::Json;

// Adds a knowledge base to the store fixture. The helpers write straight to the two databases, so
// a test can set up its data without relying on the commands it checks.
class ProjectCommands : public testing::StoreCommands {
 protected:
  void SetUp() override {
    StoreCommands::SetUp();
    auto opened = knowledge::Kb::open((cmd.home.path() / "knowledge.db").string());
    ASSERT_TRUE(opened.has_value());
    kb = store::make_shared_store(std::move(*opened));
    // The app has to manage the knowledge base, since linking a document looks it up there.
    cmd.app().manage(kb);
  }
  std::int64_t project(const std::string& name) {
    return *with([&](NotesStore& s) { return s.create_project(name, "", 1000); });
  }
  std::int64_t meeting() {
    return *with([](NotesStore& s) { return s.create_note("m", 1'741'132'800'000); });
  }
  // A document of the knowledge base; `note` makes it a meeting's.
  std::int64_t document(std::optional<std::int64_t> note = std::nullopt) {
    // Inserts the row by SQL. Without a note the column is NULL, which marks an imported document;
    // with one, the document belongs to that meeting and can't be linked.
    return kb->with([&](knowledge::Kb& k) {
      EXPECT_TRUE(k.connection().execute(
          "INSERT INTO documents (name, status, added_at, note_id) VALUES ('d', 'ready', 1, ?1)",
          note));
      return k.connection().last_insert_rowid();
    });
  }
  // Reads one column as text, so the same helper serves names and times, and NULL comes back as an
  // empty optional. A column name can't be a bound parameter, so it is formatted into the
  // statement; pass only literals.
  std::optional<std::string> column(std::int64_t id, const char* col) {
    return with([&](NotesStore& s) {
      return *s.connection().query_value<std::optional<std::string>>(
          fmt::format("SELECT CAST({} AS TEXT) FROM projects WHERE id = ?1", col), id);
    });
  }
  std::string error(std::string_view command, Json args) {
    auto r = call(command, std::move(args));
    // A command that should have failed yields "succeeded", so the comparison fails with a
    // readable message.
    return r ? "succeeded" : r.error();
  }

  store::StoreHandle<knowledge::Kb> kb;
};

constexpr std::string_view GONE = "That project no longer exists.";

// The document is real, so linking it gets past the document check and is refused for the project,
// like the other commands.
TEST_F(ProjectCommands, EveryProjectCommandRefusesADeletedProject) {
  const auto p = project("Launch");
  const auto doc = document();
  ASSERT_TRUE(call("delete_project", {{"id", p}}));
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"archive_project", {{"id", p}}},
      {"restore_project", {{"id", p}}},
      {"delete_project", {{"id", p}}},
      {"rename_project", {{"id", p}, {"name", "New"}}},
      {"set_project_brief", {{"id", p}, {"brief", "b"}}},
      {"add_project_document", {{"projectId", p}, {"docId", doc}}},
      {"remove_project_document", {{"projectId", p}, {"docId", doc}}},
      {"project_documents", {{"projectId", p}}},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), GONE) << c.command;
  // The exception: listing a meeting's projects checks nothing, and an unknown meeting has none.
  EXPECT_EQ(*call("note_projects", {{"noteId", 4242}}), Json::array());
}

TEST_F(ProjectCommands, NameAndBriefChecksComeBeforeTheStore) {
  const auto p = project("Launch");
  // Only there to own the name that the rename to " hiring " runs into.
  project("Hiring");
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // The lengths are one over their limits, 101 for 100 and 501 for 500. The clash is found by the
  // store, which compares names trimmed and without regard to case.
  const Case cases[] = {
      {"rename_project", {{"id", p}, {"name", "  \t"}}, "A project needs a name."},
      {"rename_project", {{"id", p}, {"name", std::string(101, 'x')}},
       "A project name can be at most 100 characters."},
      {"rename_project", {{"id", p}, {"name", " hiring "}}, "A project with that name already exists."},
      {"set_project_brief", {{"id", p}, {"brief", std::string(501, 'b')}},
       "A brief can be at most 500 characters."},
      // The text check comes first, even for a project that doesn't exist.
      {"rename_project", {{"id", 999}, {"name", ""}}, "A project needs a name."},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.args.dump();
  // None of the refused renames has touched the stored name.
  EXPECT_EQ(column(p, "name"), "Launch");

  ASSERT_TRUE(call("rename_project", {{"id", p}, {"name", "  Launch v2 "}}));
  EXPECT_EQ(column(p, "name"), "Launch v2");
  ASSERT_TRUE(call("set_project_brief", {{"id", p}, {"brief", " ship it "}}));
  EXPECT_EQ(column(p, "brief"), "ship it");
  ASSERT_TRUE(call("set_project_brief", {{"id", p}, {"brief", "   "}}));
  // A brief of nothing but spaces is stored as NULL, not as an empty text.
  EXPECT_EQ(column(p, "brief"), std::nullopt);
}

// An archived project gives up its claim on its name: a new one may take it, and the old one then
// can't be restored until one of them is renamed.
TEST_F(ProjectCommands, ArchiveKeepsItsFirstTimeAndRestoreMindsLiveNames) {
  const auto p = project("Launch");
  ASSERT_TRUE(call("archive_project", {{"id", p}}));
  const auto first = column(p, "archived_at");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(call("archive_project", {{"id", p}}));
  // The second archive succeeds but must not move the time.
  EXPECT_EQ(column(p, "archived_at"), first);

  project("LAUNCH");  // a live project now has the name in other case
  EXPECT_EQ(error("restore_project", {{"id", p}}),
            "Another project already has this name. Rename one of them first.");
  // The refused restore leaves the project archived, with its time unchanged.
  EXPECT_EQ(column(p, "archived_at"), first);

  const auto live = project("Other");
  // Restoring a project that was never archived is a success with a null answer.
  EXPECT_EQ(*call("restore_project", {{"id", live}}), nullptr);
}

TEST_F(ProjectCommands, DocumentsLinkOnlyWhenImportedAndStillThere) {
  const auto p = project("Launch");
  const auto a = document();
  const auto b = document();
  const auto of_meeting = document(meeting());
  // The later document is linked first, yet the list comes back as a, b: the order is by id and
  // not by when the link was made.
  ASSERT_TRUE(call("add_project_document", {{"projectId", p}, {"docId", b}}));
  ASSERT_TRUE(call("add_project_document", {{"projectId", p}, {"docId", a}}));
  ASSERT_TRUE(call("add_project_document", {{"projectId", p}, {"docId", a}}));  // already there
  EXPECT_EQ(*call("project_documents", {{"projectId", p}}), Json::array({a, b}));

  // This document exists, but it belongs to a meeting, so it gets the same sentence as an id that
  // was never there.
  EXPECT_EQ(error("add_project_document", {{"projectId", p}, {"docId", of_meeting}}),
            DOCUMENT_GONE);
  EXPECT_EQ(error("add_project_document", {{"projectId", p}, {"docId", 9999}}), DOCUMENT_GONE);
  // The document check comes first, even for a deleted project.
  EXPECT_EQ(error("add_project_document", {{"projectId", 777}, {"docId", 9999}}), DOCUMENT_GONE);

  ASSERT_TRUE(call("remove_project_document", {{"projectId", p}, {"docId", b}}));
  EXPECT_EQ(*call("project_documents", {{"projectId", p}}), Json::array({a}));
}

TEST_F(ProjectCommands, MeetingProjectsAreReplacedOnlyWhenEveryProjectExists) {
  const auto note = meeting();
  const auto p5 = project("Five");
  const auto p9 = project("Nine");
  const auto p3 = project("Three");
  // Ids rise in order of creation, so "Five" has the lowest and "Three" the highest, whatever the
  // names say. Sending p3, p5, p5 therefore reads back as p5, p3: sorted, with the repeat dropped.
  ASSERT_TRUE(call("set_note_projects", {{"noteId", note}, {"projectIds", {p3, p5, p5}}}));
  EXPECT_EQ(*call("note_projects", {{"noteId", note}}), Json::array({p5, p3}));

  ASSERT_TRUE(call("delete_project", {{"id", p9}}));
  EXPECT_EQ(error("set_note_projects", {{"noteId", note}, {"projectIds", {p5, p9}}}), GONE);
  // p5 was valid, but the deleted p9 refused the whole list, so the earlier set is still complete.
  EXPECT_EQ(*call("note_projects", {{"noteId", note}}), Json::array({p5, p3}));

  ASSERT_TRUE(call("archive_project", {{"id", p5}}));  // archived projects are accepted
  ASSERT_TRUE(call("set_note_projects", {{"noteId", note}, {"projectIds", {p5}}}));
  EXPECT_EQ(*call("note_projects", {{"noteId", note}}), Json::array({p5}));
  // An empty list is a valid request and clears the meeting's projects.
  ASSERT_TRUE(call("set_note_projects", {{"noteId", note}, {"projectIds", Json::array()}}));
  EXPECT_EQ(*call("note_projects", {{"noteId", note}}), Json::array());

  // The project is live, so the missing meeting is the only possible reason for the refusal.
  EXPECT_EQ(error("set_note_projects", {{"noteId", 4242}, {"projectIds", {p3}}}), MEETING_GONE);
}

TEST_F(ProjectCommands, DatabaseFailuresBecomeTheGenericSentence) {
  const auto p = project("Launch");
  // A broken table: the store's own error is logged and replaced.
  with([](NotesStore& s) {
    // The trigger aborts updates only. Reads still work, so the project check passes and the
    // failure comes from the archive statement itself.
    ASSERT_TRUE(s.connection().execute_batch(
        "CREATE TRIGGER no_archive BEFORE UPDATE ON projects BEGIN "
        "SELECT RAISE(ABORT, 'disk on fire'); END;"));
  });
  EXPECT_EQ(error("archive_project", {{"id", p}}), "Something went wrong. Try again.");
  // The aborted update left no time behind, so the project still counts as live.
  EXPECT_EQ(column(p, "archived_at"), std::nullopt);
}

}  // namespace
}  // namespace quill::commands
