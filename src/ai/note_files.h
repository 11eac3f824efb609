// A meeting as a Markdown file in the Downloads folder, and the deletion of a meeting with its
// audio, its shared pages and its knowledge-base entries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/notes_finalize.h"

namespace quill::ai::notes_finalize {

// The file name's stem from a meeting title: control characters and / \ : * ? " < > | become
// "-", white space is trimmed at both ends.
std::string export_stem(std::string_view title);

// Where the export writes and how it shows the file; tests replace both.
struct ExportPlaces {
  // The user's Downloads folder; none when the system names none.
  std::function<std::optional<std::filesystem::path>()> downloads;
  std::function<void(const std::filesystem::path&)> reveal;
  static ExportPlaces of_system();
};

// Writes the meeting's Markdown to a new file "{stem}.md", "{stem} 2.md", ... and shows it.
std::expected<std::filesystem::path, std::string> export_note_markdown(
    const NotesStoreHandle& store, std::int64_t note_id, const ExportPlaces& places);
std::expected<util::Json, std::string> export_note_markdown(shell::App& app, std::int64_t note_id);

// note_markdown {"noteId"}: the text or null.
std::expected<util::Json, std::string> note_markdown(shell::App& app, std::int64_t note_id);

// Asks the file manager to show the file (org.freedesktop.FileManager1.ShowItems), else opens
// its folder with xdg-open; returns at once, failures are only logged.
void reveal_export(const std::filesystem::path& path);

// Starts the revoking of the queued shares after a deletion (the cloud's background drain unless
// one is registered; tests register their own).
struct ShareDrainer {
  std::function<void()> start;
};
void start_share_drain(shell::App& app,
                       const std::shared_ptr<store::SharedStore<store::NotesStore>>& notes);

// delete_note {"noteId", "keepTodos"?}: the meeting, its audio, its shares (revoked in the
// background) and its knowledge-base entries. A knowledge-base failure is returned and the
// forget is retried in the background.
std::expected<util::Json, std::string> delete_note(shell::App& app, std::int64_t note_id,
                                                   std::optional<bool> keep_todos);

inline constexpr int FORGET_TRIES = 6;
inline constexpr std::chrono::seconds FORGET_RETRY_DELAY{5};

}  // namespace quill::ai::notes_finalize
