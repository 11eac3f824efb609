/*
 * Opens the SQLite database of documents, passages and questions, brings its tables up to date,
 * and offers the reads and small updates on it. Kb::open creates the first tables, runs the steps
 * that user_version says are still due, and marks interrupted documents as failed before it hands
 * out a Kb. A passage's text lives in chunks_fts under the rowid that equals its chunks id, so the
 * two must be written and deleted together. Documents with a note_id belong to meetings and are
 * kept out of the lists. Prepared statements are cached per Kb and must go before their connection
 * does.
 */
#include "knowledge/kb.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "knowledge/knowledge_log.h"
#include "knowledge/questions.h"
#include "util/log.h"

namespace quill::knowledge {

namespace {

// Makes one sweep fail: sweep() clears it in the same step as it reads it.
std::atomic<bool> g_fail_sweep{false};

// The first version of the tables; later columns come from the migrations.
constexpr const char* CREATE_BATCH = R"sql(
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  added_at INTEGER NOT NULL,
  passages INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY,
  doc_id INTEGER NOT NULL,
  section TEXT,
  page INTEGER,
  vector BLOB
);
CREATE INDEX IF NOT EXISTS chunks_doc ON chunks(doc_id);
CREATE INDEX IF NOT EXISTS chunks_todo ON chunks(id) WHERE vector IS NULL;
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text, tokenize = 'porter unicode61');
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// The version is set inside the transaction, so a failed run leaves neither the new columns nor
// the new version. That matters because ADD COLUMN fails if the column already exists.
constexpr const char* MIGRATION_1 = R"sql(
BEGIN;
ALTER TABLE documents ADD COLUMN note_id INTEGER;
ALTER TABLE chunks ADD COLUMN start_ms INTEGER;
CREATE INDEX documents_note ON documents(note_id);
PRAGMA user_version = 1;
COMMIT;
)sql";

// Turns on secure-delete for the text index, rebuilds the index from its stored text, and rewrites
// the file so that freed pages don't keep old content. VACUUM can't run inside a transaction, so
// there is no BEGIN. The version comes last: if a step fails it stays below 3, and every step can
// be repeated.
constexpr const char* SWEEP = R"sql(
INSERT INTO chunks_fts(chunks_fts, rank) VALUES('secure-delete', 1);
INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild');
VACUUM;
PRAGMA user_version = 3;
)sql";

// A passage joined with its text from chunks_fts, as migrate_2 reads it.
struct StoredPassage {
  std::int64_t id = 0;
  std::int64_t doc_id = 0;
  std::optional<std::string> section;
  std::string text;
};

// Adds the questions table and fills it from the passages already stored, leaving out those of
// meetings. Table, questions and version are in one transaction, and the commit is reached only if
// every step worked.
store::SqlResult<void> migrate_2(store::Connection& conn) {
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = conn.execute_batch(
          "CREATE TABLE questions (chunk_id INTEGER NOT NULL, doc_id INTEGER NOT NULL, "
          "text TEXT NOT NULL, vector BLOB);"
          "CREATE INDEX questions_doc ON questions(doc_id);");
      !r)
    return std::unexpected(r.error());
  // Every passage is read before the first question is written.
  auto passages = conn.query_rows<StoredPassage>(
      "SELECT c.id, c.doc_id, c.section, f.text FROM chunks c JOIN chunks_fts f ON f.rowid = c.id "
      "JOIN documents d ON d.id = c.doc_id WHERE d.note_id IS NULL",
      [](const store::Statement& s) -> store::SqlResult<StoredPassage> {
        StoredPassage p;
        auto id = s.int64(0);
        auto doc = s.int64(1);
        auto section = s.opt_text(2);
        auto text = s.text(3);
        if (!id) return std::unexpected(id.error());
        if (!doc) return std::unexpected(doc.error());
        // False here means the read failed. A passage without a section gives a good result that
        // holds an empty optional.
        if (!section) return std::unexpected(section.error());
        if (!text) return std::unexpected(text.error());
        p.id = *id;
        p.doc_id = *doc;
        p.section = std::move(*section);
        p.text = std::move(*text);
        return p;
      });
  if (!passages) return std::unexpected(passages.error());
  for (const auto& p : *passages)
    if (auto r = add_questions(conn, p.id, p.doc_id, p.section, p.text); !r)
      return std::unexpected(r.error());
  // As part of the transaction, the version can't reach 2 without the questions being there.
  if (auto r = conn.execute_batch("PRAGMA user_version = 2;"); !r)
    return std::unexpected(r.error());
  return tx->commit();
}

store::SqlResult<void> sweep(store::Connection& conn) {
  if (g_fail_sweep.exchange(false)) {
    store::SqlError e;
    e.code = SQLITE_ERROR;
    e.message = "sweep failed on purpose";
    return std::unexpected(e);
  }
  return conn.execute_batch(SWEEP);
}

}  // namespace

namespace testing {
// A new database also goes through the sweep, so opening one uses this up.
void fail_next_sweep() { g_fail_sweep = true; }
}  // namespace testing

// Gives the word that is stored in documents.status and sent in the JSON; status_from reads it
// back.
std::string_view status_text(DocStatus status) {
  switch (status) {
    case DocStatus::Ready:
      return "ready";
    case DocStatus::Failed:
      return "failed";
    case DocStatus::Archived:
      return "archived";
    case DocStatus::Indexing:
      // Leaves the switch for the return below, which gives "indexing".
      break;
  }
  return "indexing";
}

DocStatus status_from(std::string_view text) {
  if (text == "ready") return DocStatus::Ready;
  if (text == "failed") return DocStatus::Failed;
  if (text == "archived") return DocStatus::Archived;
  // Any unknown word is read as Indexing too.
  return DocStatus::Indexing;
}

util::Json Document::to_json() const {
  util::Json j = util::Json::object();
  j["id"] = id;
  j["name"] = name;
  j["status"] = std::string(status_text(status));
  // The key is present even without an error, with null as its value.
  j["error"] = error ? util::Json(*error) : util::Json(nullptr);
  j["addedAt"] = added_at;
  j["passages"] = passages;
  return j;
}

// Writes each float as four bytes, lowest first, whatever the machine's own byte order. 1.0 has
// the bits 0x3F800000 and becomes 00 00 80 3F.
std::string encode_vector(std::span<const float> vector) {
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

// The reverse of encode_vector. Leftover bytes are ignored: 18 bytes give four numbers.
std::vector<float> decode_vector(std::string_view blob) {
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // The step through unsigned char keeps a byte such as 0x80 from being sign-extended over the
    // higher bits.
    for (int b = 0; b < 4; ++b)
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i * 4 + b])) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

// Statements keyed by their SQL text. The map never moves its elements when it grows, so pointers
// given out by cached() stay valid.
struct Kb::Cache {
  std::unordered_map<std::string, store::Statement> statements;
};

Kb::Kb() = default;
Kb::Kb(store::Connection conn) : conn_(std::move(conn)) {}
Kb::Kb(Kb&& other) noexcept = default;
Kb& Kb::operator=(Kb&& other) noexcept {
  if (this != &other) {
    // The old statements belong to the old connection and must be finalized before it is replaced,
    // as SQLite won't fully close a connection with open statements.
    cache_.reset();
    conn_ = std::move(other.conn_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}
Kb::~Kb() = default;

// Prepares a statement on first use and gives the same one for the same SQL afterwards, so a
// caller must be done with it before asking again. The Kb keeps ownership. A failed prepare stores
// nothing.
store::SqlResult<store::Statement*> Kb::cached(const std::string& sql) {
  if (!cache_) cache_ = std::make_unique<Cache>();
  auto& statements = cache_->statements;
  auto it = statements.find(sql);
  if (it == statements.end()) {
    auto stmt = conn_.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    it = statements.emplace(sql, std::move(*stmt)).first;
  }
  // The last user may have stopped part way through the rows.
  it->second.reset();
  return &it->second;
}

store::SqlResult<Kb> Kb::open(const std::string& path) {
  auto conn = store::Connection::open(path);
  if (!conn) return std::unexpected(conn.error());
  store::prepare_connection(*conn);
  if (auto r = conn->execute_batch(CREATE_BATCH); !r) return std::unexpected(r.error());
  auto version = store::user_version(*conn);
  if (!version) return std::unexpected(version.error());
  // Read once, before any step. A database at 0 runs all three steps, one at 2 only the sweep, one
  // at 3 none.
  const std::int64_t v = *version;
  if (v <= 0)
    if (auto r = conn->execute_batch(MIGRATION_1); !r) {
      // The script stopped before its COMMIT, so its transaction is still open.
      if (conn->in_transaction()) (void)conn->execute_batch("ROLLBACK;");
      return std::unexpected(r.error());
    }
  if (v <= 1)
    if (auto r = migrate_2(*conn); !r) return std::unexpected(r.error());
  // A failed sweep doesn't stop the open, because the tables are already complete without it.
  if (v <= 2)
    if (auto r = sweep(*conn); !r)
      log()->warn("knowledge: secure-delete sweep failed, retries next launch: {}",
                  r.error().text());
  // A document still "indexing" at this point was left by a run that ended early, and no thread
  // will finish it. Opening the same file again during an import would therefore mark live
  // documents as failed.
  if (auto r = conn->execute("UPDATE documents SET status = ?1, error = ?2 WHERE status = ?3",
                             "failed", INTERRUPTED, "indexing");
      !r)
    return std::unexpected(r.error());
  return Kb(std::move(*conn));
}

namespace {

// Reads columns by position, so the SELECTs in list() and list_page() must keep this order.
store::SqlResult<Document> read_document(const store::Statement& s) {
  Document d;
  auto id = s.int64(0);
  if (!id) return std::unexpected(id.error());
  auto name = s.text(1);
  if (!name) return std::unexpected(name.error());
  auto status = s.text(2);
  if (!status) return std::unexpected(status.error());
  auto error = s.opt_text(3);
  if (!error) return std::unexpected(error.error());
  auto added = s.int64(4);
  if (!added) return std::unexpected(added.error());
  auto passages = s.int64(5);
  if (!passages) return std::unexpected(passages.error());
  d.id = *id;
  d.name = std::move(*name);
  d.status = status_from(*status);
  d.error = std::move(*error);
  d.added_at = *added;
  d.passages = *passages;
  return d;
}

}  // namespace

// Newest first. Files of one import share their added_at, so the id decides between them.
store::SqlResult<std::vector<Document>> Kb::list() {
  return conn_.query_rows<Document>(
      "SELECT id, name, status, error, added_at, passages FROM documents WHERE note_id IS NULL "
      "ORDER BY added_at DESC, id DESC",
      read_document);
}

// Pages through the same order as list(). A cursor of (100, 7) goes on with rows added before 100,
// or at 100 with an id below 7, so files with equal times are neither skipped nor repeated.
store::SqlResult<DocumentsPage> Kb::list_page(std::size_t limit,
                                              const std::optional<DocumentsCursor>& after) {
  if (limit == 0) return DocumentsPage{};
  // From a cursor the condition holds the row value itself, not an OR around it, so SQLite can
  // seek to it; ?1 and ?2 go unused from the top.
  auto stmt = conn_.prepare(
      after ? "SELECT id, name, status, error, added_at, passages FROM documents WHERE note_id IS "
              "NULL AND (added_at, id) < (?1, ?2) ORDER BY added_at DESC, id DESC LIMIT ?3"
            : "SELECT id, name, status, error, added_at, passages FROM documents WHERE note_id IS "
              "NULL ORDER BY added_at DESC, id DESC LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  // Asks for one row more than the page holds: with a limit of 20, a 21st row shows that more
  // follow.
  if (auto b = stmt->bind_all(after ? std::optional(after->key) : std::nullopt,
                              after ? std::optional(after->id) : std::nullopt,
                              static_cast<std::int64_t>(limit) + 1);
      !b)
    return std::unexpected(b.error());
  return store::read_page<Document, std::int64_t>(*stmt, limit, read_document,
                                                  [](const Document& d) { return d.added_at; });
}

// Gives false for a meeting's document even though its row exists.
store::SqlResult<bool> Kb::has_document(std::int64_t id) {
  auto v = conn_.query_value<std::int64_t>(
      "SELECT EXISTS (SELECT 1 FROM documents WHERE id = ?1 AND note_id IS NULL)", id);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// Changes the status only if it is still `from`. A missing document or one in another status is
// left alone, and that still counts as success.
store::SqlResult<void> Kb::move_status(std::int64_t id, DocStatus from, DocStatus to) {
  auto r = conn_.execute("UPDATE documents SET status = ?3 WHERE id = ?1 AND status = ?2", id,
                         status_text(from), status_text(to));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Each delete finds its rows through the tables after it, so the order must be text, passages,
// documents; deleting documents first would leave the rest unreachable. It opens no transaction,
// so the caller should hold one, as forget_meeting does.
store::SqlResult<void> delete_meeting_rows(store::Connection& conn, std::int64_t note_id) {
  if (auto r = conn.execute(
          "DELETE FROM chunks_fts WHERE rowid IN (SELECT c.id FROM chunks c JOIN documents d ON "
          "d.id = c.doc_id WHERE d.note_id = ?1)",
          note_id);
      !r)
    return std::unexpected(r.error());
  if (auto r = conn.execute(
          "DELETE FROM chunks WHERE doc_id IN (SELECT id FROM documents WHERE note_id = ?1)",
          note_id);
      !r)
    return std::unexpected(r.error());
  if (auto r = conn.execute("DELETE FROM documents WHERE note_id = ?1", note_id); !r)
    return std::unexpected(r.error());
  return {};
}

// A meeting without any rows is a success as well.
store::SqlResult<void> Kb::forget_meeting(std::int64_t note_id) {
  auto tx = store::Transaction::begin(conn_);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = delete_meeting_rows(conn_, note_id); !r) return r;
  return tx->commit();
}

// Picks the names of ready documents, at most five. No choice means all ready ones, and an empty
// choice means none.
std::vector<std::string> in_use(const std::optional<std::vector<std::string>>& choice,
                                const std::vector<Document>& documents) {
  if (choice && choice->empty()) return {};
  std::vector<std::string> ready;
  for (const auto& d : documents)
    if (d.status == DocStatus::Ready) ready.push_back(d.name);
  std::vector<std::string> out;
  if (choice)
    for (const auto& name : *choice)
      if (std::find(ready.begin(), ready.end(), name) != ready.end()) out.push_back(name);
  // If only "b" of a choice of "a" and "b" is ready, the result is "b". If neither is, all ready
  // documents are used, as if nothing had been chosen.
  if (out.empty()) out = std::move(ready);
  if (out.size() > 5) out.resize(5);
  return out;
}

// Hands Kb::open to the shared opener, with its SQL error turned into the text the opener expects.
std::expected<store::Opener, std::string> start_kb_opener(const std::filesystem::path& path,
                                                          KbHandle kb) {
  return store::start_opener<Kb>(
      "knowledge", path, std::move(kb),
      [](const std::filesystem::path& p) -> std::expected<Kb, std::string> {
        auto opened = Kb::open(p.string());
        if (!opened) return std::unexpected(opened.error().text());
        return std::move(*opened);
      });
}

}  // namespace quill::knowledge
