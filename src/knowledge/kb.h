// The knowledge store: one SQLite connection to "knowledge.db" holding the imported documents and
// the indexed meetings, cut into passages with a full-text row and an embedding vector each, the
// question passages of imported documents and one metadata table. The one Kb of the process sits
// behind the lock of a store::SharedStore; every operation here expects that lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/pages.h"
#include "store/shared_store.h"
#include "store/sqlite.h"
#include "store/startup.h"
#include "util/json.h"

namespace quill::knowledge {

inline constexpr std::int64_t KB_SCHEMA_VERSION = 3;
inline constexpr std::string_view INTERRUPTED = "Indexing was interrupted. Add the file again.";

enum class DocStatus : std::uint8_t { Indexing = 0, Ready = 1, Failed = 2, Archived = 3 };

std::string_view status_text(DocStatus status);
// "ready", "failed" and "archived" read as themselves, any other text as Indexing.
DocStatus status_from(std::string_view text);

// One imported document as listed.
struct Document {
  std::int64_t id = 0;
  std::string name;
  DocStatus status = DocStatus::Indexing;
  std::optional<std::string> error;
  std::int64_t added_at = 0;
  std::int64_t passages = 0;

  util::Json to_json() const;
};

// Vectors are stored as their components, 32-bit little-endian floats, one after the other.
std::string encode_vector(std::span<const float> vector);
std::vector<float> decode_vector(std::string_view blob);

// Where a page of the documents starts: a document's time of adding and id.
using DocumentsCursor = store::PageCursor<std::int64_t>;
using DocumentsPage = store::Page<Document, std::int64_t>;

class Embedder;
enum class SearchScope : std::uint8_t;
struct ProjectScope;
struct Passage;

class Kb {
 public:
  // Opens or creates the file (or ":memory:"), creates and migrates the schema and settles the
  // imports an earlier run left unfinished.
  static store::SqlResult<Kb> open(const std::string& path);

  Kb();
  Kb(Kb&&) noexcept;
  // The cached statements go before the connection they belong to.
  Kb& operator=(Kb&& other) noexcept;
  ~Kb();

  store::Connection& connection() { return conn_; }

  // A statement prepared once per connection and reused (reset, bindings cleared) on every call.
  store::SqlResult<store::Statement*> cached(const std::string& sql);

  // The hybrid search (see search.h). Embeds `query` (and `question` when it differs and the
  // scope is not Meetings) before taking the store's lock, then ranks under it. No embedder, a
  // failed embedding or a wrong number of vectors searches by keywords alone. Fails with the
  // database's error text; nothing partial is returned.
  static std::expected<std::vector<Passage>, std::string> search(
      const store::StoreHandle<Kb>& kb, Embedder* embedder, std::string_view query,
      std::string_view question, std::size_t k, SearchScope scope,
      const std::optional<ProjectScope>& project);

  // Imported documents (never meeting documents), newest first.
  store::SqlResult<std::vector<Document>> list();
  // At most `limit` of them in the same order, those after `after`.
  store::SqlResult<DocumentsPage> list_page(std::size_t limit,
                                            const std::optional<DocumentsCursor>& after);
  store::SqlResult<bool> has_document(std::int64_t id);
  // Moves a document from `from` to `to`; a document in another status (or none) is left alone.
  store::SqlResult<void> move_status(std::int64_t id, DocStatus from, DocStatus to);
  // Removes every document of one meeting with its passages, in one transaction.
  store::SqlResult<void> forget_meeting(std::int64_t note_id);

 private:
  struct Cache;
  explicit Kb(store::Connection conn);
  store::Connection conn_;
  // Declared after the connection, so destroyed before it.
  std::unique_ptr<Cache> cache_;
};

using KbHandle = store::StoreHandle<Kb>;

// The three statements that remove a meeting's rows (run inside the caller's transaction).
store::SqlResult<void> delete_meeting_rows(store::Connection& conn, std::int64_t note_id);

// The names of the ready documents an answer may draw on: the per-meeting choice where it names
// ready documents, else the newest ready ones; at most five.
std::vector<std::string> in_use(const std::optional<std::vector<std::string>>& choice,
                                const std::vector<Document>& documents);

// The start-up opener: takes the store's lock, signals, opens the file and swaps it in. The
// opener's result is true when the store stayed in memory.
std::expected<store::Opener, std::string> start_kb_opener(const std::filesystem::path& path,
                                                          KbHandle kb);

namespace testing {
// Makes the secure-delete sweep of the next open fail once.
void fail_next_sweep();
}  // namespace testing

}  // namespace quill::knowledge
