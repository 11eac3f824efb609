/*
 * Checks how projects are named, archived, listed and linked to meetings, through the store's
 * public calls on an in-memory database. Each test gets a fresh store, so ids and counts never
 * carry over. Refusals are compared by their full text, which makes the wording part of what is
 * tested. Raw SQL through the connection is used where a row count or a document link is needed
 * directly.
 */
#include <gtest/gtest.h>

#include "store/notes_store.h"

namespace quill::store {
namespace {

// The store is held in an optional because it exists only once open() has succeeded in SetUp.
class ProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NotesStore::open(":memory:");
    ASSERT_TRUE(s);
    store.emplace(std::move(*s));
  }
  // Keeps the order list_projects gives, so the tests can compare sorting as well as content.
  std::vector<std::string> names(bool archived) {
    std::vector<std::string> out;
    auto list = store->list_projects(archived);
    EXPECT_TRUE(list);
    for (auto& p : *list) out.push_back(p.name);
    return out;
  }
  std::optional<NotesStore> store;
};

TEST_F(ProjectsTest, NameAndBriefRules) {
  struct Case {
    std::string name, brief, error;
  };
  // Each limit is tried at its exact length and at one character more.
  const std::string n100(100, 'n'), n101(101, 'n'), b500(500, 'b'), b501(501, 'b');
  const Case cases[] = {
      {"   ", "", "A project needs a name."},
      {n101, "", "A project name can be at most 100 characters."},
      {"ok", b501, "A brief can be at most 500 characters."},
      {"  " + n100 + "  ", "  " + b500 + "  ", ""},
      {std::string(100, 'x').replace(0, 1, "é"), "", ""},  // characters, not bytes
  };
  for (const auto& c : cases) {
    auto r = store->create_project(c.name, c.brief, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      // Stops here if the call succeeded, since there would be no error to read below.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_refusal());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Only the padded name of 100 characters and the one starting with "é" were accepted; the three
  // refusals left no row behind.
  EXPECT_EQ(*store->connection().query_value<std::int64_t>("SELECT COUNT(*) FROM projects"), 2);
  auto p = *store->create_project("  Plans  ", "   ", 5);
  // Lists the projects anew on each call, so the checks see what was stored. The project must be
  // live, or there is nothing to dereference.
  auto find = [&]() {
    auto list = *store->list_projects(false);
    return *std::find_if(list.begin(), list.end(), [&](const Project& x) { return x.id == p; });
  };
  auto listed = find();
  EXPECT_EQ(listed.name, "Plans");
  EXPECT_EQ(listed.brief, std::nullopt);
  ASSERT_TRUE(store->set_project_brief(p, "  Q3 launch "));
  EXPECT_EQ(find().brief, "Q3 launch");
  ASSERT_TRUE(store->set_project_brief(p, " "));
  EXPECT_EQ(find().brief, std::nullopt);
}

TEST_F(ProjectsTest, LiveNamesAreUniqueArchiveAndRestore) {
  auto plans = *store->create_project("Plans", "", 1);
  // Names collide without regard to case.
  EXPECT_EQ(store->create_project("plans", "", 2).error().text(),
            "A project with that name already exists.");
  ASSERT_TRUE(store->archive_project(plans, 10));
  ASSERT_TRUE(store->archive_project(plans, 20));
  EXPECT_EQ(store->list_projects(true)->at(0).archived_at, 10);
  // An archived project does not hold its name, so a second "Plans" can be created.
  auto again = store->create_project("Plans", "", 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(store->restore_project(plans).error().text(),
            "Another project already has this name. Rename one of them first.");
  // The live "Plans" sorts first, so index 1 is the archived one, which the refused restore left
  // as it was.
  EXPECT_TRUE(store->list_projects(true)->at(1).archived_at);
  // Renaming works while archived and clears the way for the restore.
  ASSERT_TRUE(store->rename_project(plans, "Old plans"));
  ASSERT_TRUE(store->restore_project(plans));
  EXPECT_EQ(store->rename_project(plans, "PLANS").error().text(),
            "A project with that name already exists.");
  EXPECT_TRUE(store->rename_project(12345, "Anything"));
}

TEST_F(ProjectsTest, ListingOrderCountsAndLinks) {
  auto beta = *store->create_project("Beta", "", 1);
  auto alpha = *store->create_project("alpha", "", 2);
  auto gone = *store->create_project("Archived", "", 3);
  ASSERT_TRUE(store->archive_project(gone, 4));
  // Plain byte order would put "Beta" before "alpha", as capitals come first in ASCII.
  EXPECT_EQ(names(false), (std::vector<std::string>{"alpha", "Beta"}));
  EXPECT_EQ(names(true), (std::vector<std::string>{"alpha", "Beta", "Archived"}));

  auto note = *store->create_note("m", 1);
  // Four ids give two links: the second beta is a duplicate and 999 is no project. An archived
  // project can still be linked.
  ASSERT_TRUE(store->set_note_projects(note, {beta, beta, 999, gone}));
  EXPECT_EQ(*store->ids(IdQuery::ProjectsOfNote, note), (std::vector<std::int64_t>{beta, gone}));
  ASSERT_TRUE(store->connection().execute("INSERT INTO project_documents VALUES (?1, 77)", beta));
  auto list = *store->list_projects(false);
  EXPECT_EQ(list[1].meetings, 1);
  EXPECT_EQ(list[1].documents, 1);
  // The text is compared whole, so key order counts too. Doubled braces are fmt's escape for
  // single ones.
  EXPECT_EQ(util::to_compact(list[1].to_json()),
            fmt::format(R"({{"id":{},"name":"Beta","brief":null,"created_at":1,"archived_at":null,)"
                        R"("meetings":1,"documents":1}})",
                        beta));
  // Deleting beta takes its links to the meeting and the document along, while the meeting and its
  // link to the other project remain.
  ASSERT_TRUE(store->delete_project(beta));
  EXPECT_EQ(*store->ids(IdQuery::ProjectsOfNote, note), std::vector<std::int64_t>{gone});
  EXPECT_TRUE(store->ids(IdQuery::DocumentsOfProject, beta)->empty());
  EXPECT_TRUE(*store->get_note(note));
  ASSERT_TRUE(store->set_note_projects(note, {}));
  EXPECT_TRUE(store->ids(IdQuery::ProjectsOfNote, note)->empty());
  (void)alpha;
}

}  // namespace
}  // namespace quill::store
