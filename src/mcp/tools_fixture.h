// A real "notes.db" made by the meeting store, with the AI-apps switch on, for the tool tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "mcp/gate.h"
#include "store/notes_store.h"
#include "support/temp_dir.h"

namespace quill::mcp::testing {

// The "id" of each record of a listing, in order.
inline std::vector<std::int64_t> ids_of(const Json& list) {
  std::vector<std::int64_t> out;
  for (const auto& m : list) out.push_back(m["id"].get<std::int64_t>());
  return out;
}

inline void pin_zone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Local wall-clock time to ms, in the pinned zone.
inline std::int64_t local_ms(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + ms;
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pin_zone("Europe/Berlin");
    test::write_text(paths.settings, R"({"theme":"dark","aiAppsEnabled":true})");
    auto opened = store::NotesStore::open(paths.notes_db);
    ASSERT_TRUE(opened) << opened.error().text();
    db.emplace(std::move(*opened));
  }

  store::Connection& conn() { return db->connection(); }

  template <class... A>
  void sql(std::string_view text, const A&... args) {
    auto r = conn().execute(text, args...);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }

  std::int64_t note(std::string_view title, std::int64_t started_at) {
    auto id = db->create_note(title, started_at);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : 0;
  }

  std::int64_t line(std::int64_t note_id, std::string_view stream, std::string_view text,
                    std::int64_t start_ms, std::optional<std::int64_t> speaker = std::nullopt) {
    store::NewLine l{std::string(stream), std::string(text), start_ms, start_ms + 1000, 1.0f};
    auto id = db->add_segment(note_id, l);
    EXPECT_TRUE(id) << id.error().text();
    if (id && speaker) sql("UPDATE segments SET speaker = ?2 WHERE id = ?1", *id, *speaker);
    return id ? *id : 0;
  }

  void outputs(std::int64_t note_id, store::NoteOutput out) {
    if (out.title.empty()) {
      auto t = conn().query_value<std::string>("SELECT title FROM notes WHERE id = ?1", note_id);
      out.title = t ? *t : "";
    }
    auto r = db->save_notes(note_id, out, "test", 1);
    ASSERT_TRUE(r) << r.error().text();
  }

  CallOutcome call(std::string_view tool, std::string_view args_json = "{}") {
    return call_tool(session(), tool, Json::parse(args_json));
  }

  // The Done value; fails the test otherwise.
  Json done(std::string_view tool, std::string_view args_json = "{}") {
    auto out = call(tool, args_json);
    EXPECT_EQ(out.kind, CallOutcome::Kind::Done) << tool << " " << args_json << ": " << out.text;
    return out.value;
  }

  // The refusal text, or "<not refused>".
  std::string refusal(std::string_view tool, std::string_view args_json) {
    auto out = call(tool, args_json);
    return out.kind == CallOutcome::Kind::Refused ? out.text : "<not refused>";
  }

  test::TempDir dir;
  // The server's session over `paths`, made at the first call: its read connection is kept from
  // one call to the next, as the server keeps it.
  Session& session() {
    if (!session_) session_.emplace(paths);
    return *session_;
  }

  Paths paths{dir / "notes.db", dir / "settings.json"};
  std::optional<store::NotesStore> db;
  std::optional<Session> session_;
};

}  // namespace quill::mcp::testing
