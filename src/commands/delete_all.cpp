/*
 * Empties the stores one after another under a single maintenance hold. The command's arm looks up
 * the five shared objects and passes them to delete_all, which runs one helper per step; the
 * database helpers work inside their store's lock and release it before the next step. Their
 * errors travel back as text to the command's reply, while a failure to remove the declined
 * corrections is only logged. Nothing is rolled back across stores: what an earlier step erased
 * stays erased when a later one fails.
 */
#include "commands/delete_all.h"

#include <filesystem>
#include <system_error>

#include "ai/note_files.h"
#include "capture/audio_store.h"
#include "commands/arm_support.h"
#include "commands/commands_log.h"
#include "commands/maintenance.h"
#include "knowledge/kb.h"
#include "store/dictionary.h"
#include "store/history.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "store/sqlite.h"
#include "util/log.h"

namespace quill::commands {

namespace {
namespace fs = std::filesystem;

void remove_declined(const store::Dictionary& dictionary) {
  // The file sits beside the dictionary: only the last part of the path is swapped, so the
  // dictionary itself isn't touched.
  const fs::path declined = fs::path(dictionary.path()).replace_filename("dictionary-declined");
  std::error_code ec;
  fs::remove(declined, ec);  // a missing file is no error here
  if (ec)
    log()->warn("dictionary: could not delete the declined corrections: {}", ec.message());
}

std::expected<void, std::string> wipe_history(store::SharedStore<history::History>& history) {
  return history.with([](history::History& h) -> std::expected<void, std::string> {
    if (auto r = h.delete_all(); !r) return std::unexpected(r.error().text());
    return {};
  });
}

std::expected<void, std::string> wipe_kb(store::SharedStore<knowledge::Kb>& kb) {
  return kb.with([](knowledge::Kb& k) -> std::expected<void, std::string> {
    // The meta table (the embedding model's identity) stays.
    auto& conn = k.connection();
    // The documents go last, so a failure in an earlier statement leaves their rows in place.
    if (auto r = conn.execute_batch(
            "DELETE FROM chunks_fts; DELETE FROM chunks; DELETE FROM questions; "
            "DELETE FROM documents;");
        !r)
      return std::unexpected(r.error().text());
    // Runs after the deletes, so an error here is reported although the rows are already gone.
    if (auto r = store::compact_database(conn); !r) return std::unexpected(r.error().text());
    return {};
  });
}

std::expected<void, std::string> wipe_meetings(store::SharedStore<store::NotesStore>& notes,
                                               const audio_store::AudioStore& audio) {
  return notes.with([&](store::NotesStore& s) -> std::expected<void, std::string> {
    if (auto r = s.delete_all(); !r) return std::unexpected(r.error().text());
    std::error_code ec;
    // The rows go first: if deleting them fails, the audio is still there for the meetings that
    // remain. The notes lock is held through both steps.
    fs::remove_all(audio.folder(), ec);  // a folder that isn't there is no error
    if (ec) return std::unexpected(ec.message());
    return {};
  });
}

}  // namespace

std::expected<void, std::string> delete_all(shell::App& app, const DeleteAllStores& stores) {
  // A recording start waits for this hold to end, so nothing records into what is wiped.
  auto hold = begin_maintenance();
  if (!hold) return std::unexpected(std::move(hold.error()));

  remove_declined(*stores.dictionary);
  if (auto r = wipe_history(*stores.history); !r) return r;
  if (auto r = wipe_kb(*stores.kb); !r) return r;
  // Kept in a variable instead of returned on failure, because the revocations below must start
  // either way.
  auto meetings = wipe_meetings(*stores.notes, *stores.audio);
  // Shares queued by the wipe (and any left from before) are revoked even when it failed.
  ai::notes_finalize::start_share_drain(app, stores.notes);
  return meetings;
}

// The first missing object decides the error the caller sees, so the order of the binds matters.
// The braces below fill DeleteAllStores by position and must follow the order of its fields.
void arm_delete_all(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(notes, (shared<store::SharedStore<store::NotesStore>>(app, call, "store")));
  QUILL_BIND(audio, shared<audio_store::AudioStore>(app, call, "audio"));
  QUILL_BIND(history, (shared<store::SharedStore<history::History>>(app, call, "history")));
  QUILL_BIND(kb, (shared<store::SharedStore<knowledge::Kb>>(app, call, "knowledge")));
  QUILL_BIND(dictionary, shared<store::Dictionary>(app, call, "dictionary"));
  auto done = delete_all(app, {*notes, *audio, *history, *kb, *dictionary});
  if (!done) return (void)call.reply.error(std::move(done.error()));
  call.reply.ok(nullptr);
}

}  // namespace quill::commands
