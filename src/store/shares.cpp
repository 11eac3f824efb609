/*
 * Keeps one share per note in note_shares and reads and clears the ids waiting in share_revokes.
 * None of these methods adds to that queue; as the tests show, deleting a note puts its share's id
 * there, and revoke_done takes it off.
 */
#include "store/store_internal.h"

namespace quill::store {

using detail::exec;

StoreResult<std::optional<Share>> NotesStore::share(std::int64_t note_id) {
  auto stmt = conn_.prepare("SELECT share_id, url FROM note_shares WHERE note_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, note_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row means the note has no share: a success with an empty optional, so the caller can tell
  // it from a query that failed.
  if (!*row) return std::optional<Share>();
  QUILL_TRY_COL(id, stmt->text(0));
  QUILL_TRY_COL(url, stmt->text(1));
  return std::optional<Share>(Share{std::move(*id), std::move(*url)});
}

StoreResult<void> NotesStore::set_share(std::int64_t note_id, const Share& share) {
  return exec(conn_,
              "INSERT OR REPLACE INTO note_shares (note_id, share_id, url) VALUES (?1, ?2, ?3)",
              note_id, share.share_id, share.url);
}

StoreResult<std::vector<std::string>> NotesStore::pending_revokes() {
  return detail::query_texts(conn_, "SELECT share_id FROM share_revokes");
}

StoreResult<void> NotesStore::forget_share(std::int64_t note_id) {
  return exec(conn_, "DELETE FROM note_shares WHERE note_id = ?1", note_id);
}

StoreResult<void> NotesStore::revoke_done(std::string_view share_id) {
  return exec(conn_, "DELETE FROM share_revokes WHERE share_id = ?1", share_id);
}

}  // namespace quill::store
