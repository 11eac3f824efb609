// Adding to-dos and dismissing suggestions, creating and listing projects, a project's meetings
// and the knowledge list, through the shell on real in-memory stores.
#include "commands/todo_project_arms.h"

#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "knowledge/kb.h"
#include "store/notes_store.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

// Subscribes "main" before a test body runs, so events from the first command on are recorded.
// GoogleTest builds a new fixture for each test, so ids and events start afresh.
struct TodoProjectArms : ::testing::Test {
  TodoProjectArms() {
    app.register_notes();
    EXPECT_TRUE(app.app().listen_as("main", "todos-changed"));
  }
  int todos_changed() const {
    int n = 0;
    // `app` is const inside this method, and the cast lets it be asked for its events. The fixture
    // object itself isn't const, so this is well defined. The comparison adds 1 for a match and 0
    // otherwise.
    for (const auto& e : const_cast<CommandApp&>(app).app().received("main"))
      n += e.event == "todos-changed";
    return n;
  }
  // Runs `f` on the store directly, past the commands, to prepare data or look at what they left
  // behind. The result comes back by value, so it can be used after the lock is released.
  template <class F>
  auto store(F&& f) {
    return app.notes()->with(std::forward<F>(f));
  }
  CommandApp app;
};

TEST_F(TodoProjectArms, AddTodoRefusesWithTheStoreWordsAndEmitsNothing) {
  struct Case {
    Json args;
    std::string error;
  };
  // An empty `due` is a given date, not a missing one, so it is refused and the message ends in a
  // space. "2026-02-30" has the right shape but isn't in the calendar.
  const Case cases[] = {
      {{{"text", "   \t"}}, "Invalid parameter name: empty to-do"},
      {{{"text", "call"}, {"due", ""}}, "Invalid parameter name: bad date "},
      {{{"text", "call"}, {"due", "2026-02-30"}}, "Invalid parameter name: bad date 2026-02-30"},
      {{{"text", "call"}, {"due", "tomorrow"}}, "Invalid parameter name: bad date tomorrow"},
  };
  for (const auto& c : cases) {
    auto r = app.call("add_todo", c.args);
    // ASSERT leaves the test here, so `error()` isn't read from a call that succeeded.
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(store([](store::NotesStore& s) { return *s.todos(); }).empty());
  EXPECT_EQ(todos_changed(), 0);
  // An argument of the wrong type is the shell's refusal.
  EXPECT_EQ(
      app.call("add_todo", {{"text", "x"}, {"noteId", "7"}}).error(),
      "invalid args `noteId` for command `add_todo`: invalid type: string \"7\", expected i64");
}

TEST_F(TodoProjectArms, AddTodoComesLastAndAnnouncesItsId) {
  auto first = app.call(
      "add_todo",
      {{"text", "  Send the deck  "}, {"due", "2026-03-12"}, {"noteId", 999}, {"atMs", 61000}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(app.call("add_todo", {{"text", "two"}, {"due", nullptr}}));
  // Positions 1, 2 and 7.5: the next one gets 8.5.
  store([&](store::NotesStore& s) { return s.move_todo(first->get<std::int64_t>(), 7.5); });
  // Called as "quicktodo", yet the id list at the end expects "main" to hear of this to-do too.
  auto third = app.call("add_todo", {{"text", "three"}}, "quicktodo");
  ASSERT_TRUE(third) << third.error();

  auto todos = store([](store::NotesStore& s) { return *s.todos(); });
  ASSERT_EQ(todos.size(), 3u);
  const auto& last = todos.back();
  EXPECT_EQ(last.id, third->get<std::int64_t>());
  EXPECT_DOUBLE_EQ(last.position, 8.5);
  // The list goes by position: "two" at 2, the moved first to-do at 7.5, then "three" at 8.5. The
  // first one made is therefore at index 1.
  const auto& sent = todos[1];
  EXPECT_EQ(sent.text, "Send the deck");
  EXPECT_EQ(sent.due_date, std::optional<std::string>("2026-03-12"));
  EXPECT_EQ(sent.note_id, std::optional<std::int64_t>(999));  // not checked against meetings
  EXPECT_EQ(todos[0].due_date, std::nullopt);

  auto events =
      store([&](store::NotesStore& s) { return *s.todo_events(first->get<std::int64_t>()); });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, "created");
  // The moment passed as `atMs` is kept in the "created" event. Comparing the dump fixes the order
  // of the keys as well.
  EXPECT_EQ(events[0].detail.dump(), R"({"note_id":999,"at_ms":61000})");

  std::vector<Json> ids;
  for (const auto& e : app.app().received("main"))
    if (e.event == "todos-changed") ids.push_back(e.payload);
  // Events follow the order of the calls, not the positions: first, "two", "three".
  EXPECT_EQ(ids, (std::vector<Json>{*first, Json(todos[0].id), *third}));
}

TEST_F(TodoProjectArms, DismissingASuggestionTwice) {
  const auto note = store([](store::NotesStore& s) { return *s.create_note("Weekly", 1000); });
  const auto todo = app.call("add_todo", {{"text", "ship it"}})->get<std::int64_t>();
  // A suggestion hangs on an existing to-do, so one is added first. The suggestion itself is put
  // straight into the store.
  ASSERT_TRUE(store([&](store::NotesStore& s) {
    return s.suggest_done(note, {{todo, "they said it shipped", 5000}});
  }));
  auto suggestions = store([](store::NotesStore& s) { return *s.suggestions(); });
  ASSERT_EQ(suggestions.size(), 1u);
  const auto id = suggestions[0].id;

  EXPECT_EQ(app.call("dismiss_todo_suggestion", {{"id", id}}), Json(nullptr));
  // The first dismissal took the row away, so the second is an error and not a silent success.
  EXPECT_EQ(app.call("dismiss_todo_suggestion", {{"id", id}}).error(), "Query returned no rows");
  EXPECT_TRUE(store([](store::NotesStore& s) { return *s.suggestions(); }).empty());
  auto events = store([&](store::NotesStore& s) { return *s.todo_events(todo); });
  // The suggestion is gone from the list by now. Its kind and reason live on in the to-do's last
  // event.
  ASSERT_EQ(events.back().kind, "suggestion_dismissed");
  EXPECT_EQ(events.back().detail.dump(), R"({"kind":"done","reason":"they said it shipped"})");
}

TEST_F(TodoProjectArms, ProjectNamesAndBriefsCountCharacters) {
  // Each "é" takes two bytes in UTF-8, so this is 200 bytes but 100 characters. A limit counted in
  // bytes would refuse it.
  const std::string accented_100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "é";
    return s;
  }();
  struct Case {
    Json args;
    std::string error;  // empty: accepted
  };
  // Both sides of the limits: 100 and 500 characters pass, 101 and 501 don't. The cases share one
  // store, so the accepted names must differ from each other.
  const Case cases[] = {
      {{{"name", "   "}}, "A project needs a name."},
      {{{"name", std::string(101, 'n')}}, "A project name can be at most 100 characters."},
      {{{"name", "b"}, {"brief", std::string(501, 'b')}}, "A brief can be at most 500 characters."},
      {{{"name", std::string(100, 'n')}, {"brief", std::string(500, 'b')}}, ""},
      {{{"name", accented_100}}, ""},
  };
  for (const auto& c : cases) {
    auto r = app.call("create_project", c.args);
    // When a refusal was expected but the call succeeded, an empty string stands in for the error,
    // so the comparison fails without reading an error that isn't there.
    if (c.error.empty())
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

TEST_F(TodoProjectArms, LiveNamesAreUniqueIgnoringCaseAndListsKeepTheirOrder) {
  // The name is stored trimmed, as "Alpha", which is why "ALPHA" clashes with it next. The blank
  // brief ends up as null, checked on the archived entry below.
  auto alpha = app.call("create_project", {{"name", "  Alpha  "}, {"brief", "   "}});
  ASSERT_TRUE(alpha) << alpha.error();
  EXPECT_EQ(app.call("create_project", {{"name", "ALPHA"}}).error(),
            "A project with that name already exists.");
  auto beta = app.call("create_project", {{"name", "beta"}, {"brief", " Q3 launch "}});
  auto gamma = app.call("create_project", {{"name", "Gamma"}});
  ASSERT_TRUE(beta && gamma);

  // Archiving frees the name, so "alpha" can be created again. The 77 comes back as `archived_at`.
  store([&](store::NotesStore& s) { return s.archive_project(alpha->get<std::int64_t>(), 77); });
  auto again = app.call("create_project", {{"name", "alpha"}});
  ASSERT_TRUE(again) << again.error();

  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p["name"].get<std::string>());
    return out;
  };
  auto live = app.call("list_projects");
  ASSERT_TRUE(live);
  // Sorted without regard to case: by byte value "Gamma" would come before "alpha".
  EXPECT_EQ(names(*live), (std::vector<std::string>{"alpha", "beta", "Gamma"}));
  auto all = app.call("list_projects", {{"includeArchived", true}});
  // Archived projects follow the live ones, so the old "Alpha" is last although its name sorts
  // first.
  EXPECT_EQ(names(*all), (std::vector<std::string>{"alpha", "beta", "Gamma", "Alpha"}));
  const Json& archived = all->back();
  EXPECT_EQ(archived["brief"], Json(nullptr));
  EXPECT_EQ(archived["archived_at"], Json(77));
  std::vector<std::string> keys;
  // The keys are compared in the order they are written, so a field added, removed or moved in the
  // project's JSON fails here.
  for (const auto& [k, v] : archived.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "brief", "created_at", "archived_at",
                                            "meetings", "documents"}));
  EXPECT_EQ((*all)[1]["brief"], "Q3 launch");
  // A null flag counts as false: three live projects, not all four.
  EXPECT_EQ(app.call("list_projects", {{"includeArchived", nullptr}})->size(), 3u);
}

TEST_F(TodoProjectArms, ProjectNotesOfLiveArchivedAndDeletedProjects) {
  const auto p = app.call("create_project", {{"name", "P"}})->get<std::int64_t>();
  // "b" joins the project before "a", so the expected [1,2] shows that the answer doesn't follow
  // the order of joining. "c" stays outside and must not appear.
  store([&](store::NotesStore& s) {
    auto a = *s.create_note("a", 1);
    auto b = *s.create_note("b", 2);
    (void)s.create_note("c", 3);
    (void)s.set_note_projects(b, {p});
    (void)s.set_note_projects(a, {p});
    return 0;
  });
  EXPECT_EQ(app.call("project_notes", {{"projectId", p}})->dump(), "[1,2]");
  store([&](store::NotesStore& s) { return s.archive_project(p, 5); });
  EXPECT_EQ(app.call("project_notes", {{"projectId", p}})->dump(), "[1,2]");
  // Archiving left the answer unchanged, but a deleted project gives an error, not an empty list.
  store([&](store::NotesStore& s) { return s.delete_project(p); });
  EXPECT_EQ(app.call("project_notes", {{"projectId", p}}).error(),
            "That project no longer exists.");
}

TEST(KbList, LeavesMeetingsOutNewestFirst) {
  CommandApp app;
  auto kb = store::make_shared_store(*knowledge::Kb::open(":memory:"));
  app.app().manage(kb);
  // Rows are written with SQL to set times and states directly. "Standup" has a `note_id`, which
  // marks it as a meeting.
  ASSERT_TRUE(kb->with([](knowledge::Kb& k) {
    return k.connection().execute_batch(
        "INSERT INTO documents (name, status, added_at, passages) VALUES ('old.pdf', 'ready', 10, "
        "4);"
        "INSERT INTO documents (name, status, added_at, note_id) VALUES ('Standup', 'ready', 30, "
        "1);"
        "INSERT INTO documents (name, status, error, added_at) VALUES ('bad.docx', 'failed', "
        "'no text found', 20);"
        "INSERT INTO documents (name, status, added_at) VALUES ('same.md', 'archived', 20);");
  }));
  auto r = app.call("kb_list");
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (const auto& d : *r) names.push_back(d["name"]);
  // "same.md" and "bad.docx" share the time 20, and the higher id, 4 against 3, goes first.
  // "Standup" at 30 would lead the list if meetings weren't left out.
  EXPECT_EQ(names, (std::vector<std::string>{"same.md", "bad.docx", "old.pdf"}));
  // The insert gave no passage count, and it reads as 0. Id 3 shows that the hidden meeting took
  // id 2.
  EXPECT_EQ(
      (*r)[1].dump(),
      R"({"id":3,"name":"bad.docx","status":"failed","error":"no text found","addedAt":20,"passages":0})");
}

// With "limit" the list comes a page at a time with the next page's cursor.
TEST(KbList, PagesCarryTheNextCursor) {
  CommandApp app;
  auto kb = store::make_shared_store(*knowledge::Kb::open(":memory:"));
  app.app().manage(kb);
  ASSERT_TRUE(kb->with([](knowledge::Kb& k) {
    return k.connection().execute_batch(
        "INSERT INTO documents (id, name, status, added_at) VALUES (1, 'a', 'ready', 10),"
        "(2, 'b', 'ready', 20), (3, 'c', 'ready', 20);");
  }));
  // A null cursor asks for the first page. Ids 3 and 2 tie at time 20 and fill it, leaving id 1 at
  // time 10 for the next.
  auto first = app.call("kb_list", {{"limit", 2}, {"cursor", nullptr}});
  ASSERT_TRUE(first) << first.error();
  std::vector<std::int64_t> ids;
  for (const auto& d : (*first)["documents"]) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 2}));
  ASSERT_TRUE((*first)["next"].is_string());
  // The cursor is handed back exactly as received, with the same limit.
  auto rest = app.call("kb_list", {{"limit", 2}, {"cursor", (*first)["next"]}});
  ASSERT_TRUE(rest) << rest.error();
  ASSERT_EQ((*rest)["documents"].size(), 1u);
  EXPECT_EQ((*rest)["documents"][0]["id"], 1);
  // A null "next" tells the caller that this was the last page.
  EXPECT_EQ((*rest)["next"], nullptr);

  struct Refused {
    Json args;
    const char* error;
  };
  // A limit of 0 is refused, not taken as "no limit", and a plain number in a string doesn't pass
  // as a cursor.
  for (const auto& c : std::vector<Refused>{
           {{{"limit", 0}},
            "invalid args `limit` for command `kb_list`: a page holds 1 to 2000 rows"},
           {{{"limit", 2}, {"cursor", "7"}},
            "invalid args `cursor` for command `kb_list`: not a page cursor"},
       }) {
    auto r = app.call("kb_list", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace quill::commands
