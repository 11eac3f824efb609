// The data files live in the local data folder; copies found in the app data folder are moved
// there at start. A move can fail, so each data file is opened from the folder that
// data_file_folder() finds it in, and a failed move is tried again at the next start. Where the
// two folders are one (as on a standard Linux set-up) nothing moves.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quill::app {

// The data files that move, in order.
inline constexpr std::string_view DATA_FILES[] = {"notes.db", "history.db", "knowledge.db",
                                                  "dictionary", "auth_tokens.json"};

// The names that move with a data file, companions first and the file itself last: a database
// ("*.db", at least 3 bytes) with its "-wal", "-shm" and "-journal" files, "dictionary" with
// "dictionary-declined", anything else alone.
std::vector<std::string> data_file_set(std::string_view name);

// The file operations a move uses; tests replace them to make single steps fail.
struct FileOps {
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // Copies to a new private (0600) file and flushes it to the storage device.
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> copy;
  std::function<std::error_code(const std::filesystem::path&)> remove;

  static FileOps system();
};

// Renames `source` to `destination`; when that fails (another volume), copies, syncs and removes
// the source. A failed copy or removal removes the destination again, so the file stays only at
// its old place; the error is that step's.
std::expected<void, std::error_code> move_file(const std::filesystem::path& source,
                                               const std::filesystem::path& destination,
                                               const FileOps& ops = FileOps::system());

// Moves the data files of `app_data` to `local_data` (nothing when they are the same folder) and
// writes the one "data: ..." line when anything was found.
void move_data_files(const std::filesystem::path& app_data, const std::filesystem::path& local_data,
                     const FileOps& ops = FileOps::system());

// The folder to open a data file from: `local_data` when the file is there; else `app_data` when
// some file of its set is there (a move that failed); else `local_data` (a new installation).
std::filesystem::path data_file_folder(const std::filesystem::path& app_data,
                                       const std::filesystem::path& local_data,
                                       std::string_view name);

}  // namespace quill::app
