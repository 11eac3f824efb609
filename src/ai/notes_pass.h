// The notes pass of a finished meeting and its ways in: the pass itself (token, notes request,
// title check, respelling, saving with the to-do suggestions, events, re-index), the queue of
// meetings waiting for a sign-in or a connection, the re-clean of still-raw lines before a pass,
// and the conversion of a meeting kept as heard into a cloud meeting.
//
// Everything here blocks on the network and the store, so callers run it on the runtime's
// blocking pool; the store's lock is never held across a cloud call.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/notes_finalize.h"
#include "capture/desk.h"
#include "engine/engine.h"
#include "store/notes_store.h"

namespace quill::util {
class Runtime;
}

namespace quill::ai::notes_finalize {

// Who started a pass.
enum class PassTrigger : std::uint8_t { Plain = 0, KeptNote = 1, Command = 2 };

inline constexpr std::string_view CLOUD_DISABLED = "Cloud is disabled";
inline constexpr std::string_view RESUMED = "[Resumed]";

// What one pass holds from start to end (the re-clean gets the same).
struct PassContext {
  shell::App& app;
  std::int64_t note_id = 0;
  PassTrigger trigger = PassTrigger::Plain;
  const Backend& backend;
  NotesStoreHandle store;
  std::vector<std::string> dictionary;
  std::string language;
};

// The runtime the pass work is started on (CallSettings' when registered, else the process's).
util::Runtime& pass_runtime(shell::App& app);

// The whole pass for one meeting.
std::expected<void, std::string> finalize_note(shell::App& app, std::int64_t note_id,
                                               PassTrigger trigger);

// The meeting waits for a sign-in (or says why it can't); never succeeds.
std::string queue_until_signed_in(const NotesStoreHandle& store, std::int64_t note_id,
                                  std::string token_error);

// The notes request of a pass and everything that follows a reply.
std::expected<void, std::string> finalize(const NotesStoreHandle& store, const Backend& backend,
                                          std::int64_t note_id,
                                          const std::vector<std::string>& dictionary,
                                          const std::string& language, bool skip_converting);

// (failed, announce) after a failed pass.
std::pair<bool, bool> after_pass(const NotesStoreHandle& store, std::int64_t note_id,
                                 PassTrigger trigger);

// True when almost nothing was said: fewer than 25 words, or mostly dropped lines and under one
// word per 10 s. CJK characters count one word each.
bool nothing_said(const std::vector<store::Line>& lines, std::uint64_t dropped,
                  std::int64_t duration_s);
store::NoteOutput nothing_said_notes(std::string title);

// The engine a stored name names; Parakeet otherwise.
engine::Engine note_engine(const std::optional<std::string>& name);

void emit_note_updated(shell::App& app, std::int64_t note_id);
std::expected<void, std::string> set_status(const NotesStoreHandle& store, std::int64_t note_id,
                                            std::string_view status);
std::vector<store::Line> drop_resumed_markers(std::vector<store::Line> lines);

// ---- queued notes ----

// Set while a drain runs; set when a drain was asked for meanwhile.
inline std::atomic<bool> DRAINING{false};
inline std::atomic<bool> AGAIN{false};

// Drains the queued meetings, oldest first; at most one drain at a time, requests meanwhile
// folded into one more.
std::expected<void, std::string> process_queued_notes(shell::App& app);
std::expected<void, std::string> drain(shell::App& app);
// The loop behind process_queued_notes over any drain body. `between` runs after the last look at
// AGAIN and before DRAINING is cleared, the window in which a request used to be lost.
std::expected<void, std::string> run_drains(
    const std::function<std::expected<void, std::string>()>& drain_once,
    const std::function<void()>& between = {});
bool still_queued(const NotesStoreHandle& store, std::int64_t note_id);

// The Cloud switch's effect when Cloud goes on: a drain in the background, its result dropped.
std::function<void()> queued_notes_effect(shell::App& app);

// ---- re-clean and write-with-Cloud ----

std::expected<void, std::string> reclean(const PassContext& context);

std::expected<void, std::string> write_notes_with_cloud(shell::App& app, std::int64_t note_id);

// The capture's ways into the pass: a recovered meeting (Plain) and a kept short one (KeptNote).
void plug_into(notes::Desk& desk, shell::App& app);

// ---- command bodies ----

// finalize_note {"noteId"}: null or the pass's error text.
std::expected<util::Json, std::string> finalize_note_command(shell::App& app, std::int64_t note_id);
// process_queued_notes {}
std::expected<util::Json, std::string> process_queued_notes_command(shell::App& app);
// write_notes_with_cloud {"noteId"}
std::expected<util::Json, std::string> write_notes_with_cloud_command(shell::App& app,
                                                                      std::int64_t note_id);

}  // namespace quill::ai::notes_finalize
