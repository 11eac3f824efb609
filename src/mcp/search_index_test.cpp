// search_meetings through the store's trigram indexes against a scan of every text with LIKE, on
// a generated store: mixed case, accented and non-Latin text, edits, renames and deletions.
#include <random>

#include "mcp/meeting_tools.h"
#include "mcp/tools_fixture.h"
#include "util/text.h"

namespace quill::mcp {
namespace {

using testing::ToolsTest;

// The scan the indexes stand in for: a meeting matches when its title, written notes or any line
// holds the query, ASCII letters in either case.
constexpr const char* SCAN =
    "SELECT n.id FROM notes n LEFT JOIN note_outputs o ON o.note_id = n.id "
    "WHERE n.title LIKE ?1 ESCAPE '\\' OR o.overview LIKE ?1 ESCAPE '\\' "
    "OR o.summary LIKE ?1 ESCAPE '\\' OR o.decisions LIKE ?1 ESCAPE '\\' "
    "OR o.action_items LIKE ?1 ESCAPE '\\' "
    "OR EXISTS (SELECT 1 FROM segments s WHERE s.note_id = n.id "
    "AND COALESCE(s.clean_text, s.raw_text) LIKE ?1 ESCAPE '\\') "
    "ORDER BY n.started_at DESC, n.id DESC LIMIT 10";

const char* const WORDS[] = {
    "Budget",   "budget",   "BUDGET",  "Straße", "STRASSE", "café",     "CAFÉ",   "Café",
    "école",    "ÉCOLE",    "Ærø",     "ærø",    "Ωmega",   "ωmega",    "Привет", "привет",
    "東京都",   "会議室",   "naïve",   "NAÏVE",  "50%",     "a_b",      "quote\"d", "owner",
    "Zebra",    "zebra",    "İstanbul", "istanbul", "ﬁle",  "file",     "x",      "émoji😀ok"};

std::string pick_text(std::mt19937& rng, int words) {
  std::uniform_int_distribution<std::size_t> w(0, std::size(WORDS) - 1);
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += WORDS[w(rng)];
  }
  return out;
}

using testing::ids_of;

std::string like_of(std::string_view q) {
  std::string out = "%";
  for (char c : q) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out + "%";
}

TEST_F(ToolsTest, IndexedSearchFindsWhatAScanFinds) {
  std::mt19937 rng(1234);
  std::vector<std::int64_t> notes;
  std::vector<std::int64_t> lines;
  for (int m = 0; m < 80; ++m) {
    const auto id = note(pick_text(rng, 2), 1000 + m * 10);
    notes.push_back(id);
    for (int l = 0; l < 4; ++l)
      lines.push_back(line(id, l % 2 ? "mic" : "system", pick_text(rng, 3), l * 100));
    if (m % 5 == 0) {
      store::NoteOutput o;
      o.summary = {pick_text(rng, 2)};
      o.decisions = {pick_text(rng, 1)};
      o.action_items = {store::ActionItem{pick_text(rng, 2), "me", std::nullopt, std::nullopt}};
      if (m % 10 == 0) o.overview = pick_text(rng, 3);
      outputs(id, o);
    }
  }
  // Changes after the first writes: edited lines, renamed meetings, rewritten and removed
  // notes, deleted lines and meetings.
  for (std::size_t i = 0; i < lines.size(); i += 7)
    ASSERT_TRUE(db->set_clean_text(lines[i], pick_text(rng, 2)));
  for (std::size_t i = 1; i < notes.size(); i += 9) ASSERT_TRUE(db->set_title(notes[i], "Renamed"));
  {
    store::NoteOutput o;
    o.summary = {"Zebra crossing"};
    outputs(notes[0], o);
  }
  sql("DELETE FROM note_outputs WHERE note_id = ?1", notes[5]);
  sql("DELETE FROM segments WHERE id = ?1", lines[3]);
  ASSERT_TRUE(db->delete_note(notes[12], false));

  std::vector<std::string> queries = {"budget", "BuDgEt", "straße", "STRASSE", "café", "CAFÉ",
                                      "cafe", "ÉCOLE", "école", "ærø", "ÆRØ", "ωmega", "ΩMEGA",
                                      "привет", "ПРИВЕТ", "東京", "京都", "議室", "naïve", "NAÏVE",
                                      "50%", "a_b", "a%b", "quote\"d", "\"d", "owner", "renamed",
                                      "istanbul", "İSTANBUL", "file", "ﬁle", "😀", "😀ok",
                                      "ZEBRA CROSSING", "x", "xy", "zz", "ab", "get budget",
                                      "no such words"};
  // Pieces of every word, in the case written and in ASCII upper case.
  for (const char* w : WORDS) {
    const std::u32string chars = util::to_u32(w);
    for (std::size_t from = 0; from + 3 <= chars.size(); from += 2) {
      std::string piece = util::to_utf8(chars.substr(from, 3));
      queries.push_back(piece);
      for (auto& c : piece)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      queries.push_back(piece);
    }
  }
  for (const auto& q : queries) {
    auto expected = conn().query_column<std::int64_t>(SCAN, like_of(q));
    ASSERT_TRUE(expected);
    Json args = Json::object();
    args["query"] = q;
    args["limit"] = 10;
    EXPECT_EQ(ids_of(done("search_meetings", args.dump())["matches"]), *expected) << q;
  }
}

// A file the desktop application has not upgraded yet has no indexes: search still answers.
TEST_F(ToolsTest, SearchWithoutIndexesScans) {
  const auto id = note("Budget", 1000);
  line(id, "mic", "about the walrus", 0);
  sql("DROP TABLE line_search");
  sql("DROP TABLE note_search");
  EXPECT_EQ(ids_of(done("search_meetings", R"({"query":"WALRUS"})")["matches"]),
            std::vector<std::int64_t>{id});
}

}  // namespace
}  // namespace quill::mcp
