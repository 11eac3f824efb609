/*
 * Moves each data file with its companions from the app data folder to the local one, and answers
 * which folder to open it from. A set moves as a unit: its files go one by one in the order
 * data_file_set() gives, and when one fails, those already taken are moved back. The file itself
 * goes last, so a companion that can't be moved leaves it in the app data folder, where
 * data_file_folder() still finds it. Nothing is remembered between starts; each run decides again
 * from what the two folders hold.
 */
#include "app/data_files.h"

#include <fmt/format.h>

#include "util/files.h"
#include "util/log.h"

namespace quill::app {
namespace {

namespace fs = std::filesystem;

// Any error reading the metadata counts as not there.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<std::string> data_file_set(std::string_view name) {
  const std::string n(name);
  // SQLite can hold committed changes in the "-wal" file, so the database must not arrive before
  // it.
  if (n.size() >= 3 && n.ends_with(".db")) return {n + "-wal", n + "-shm", n + "-journal", n};
  if (n == "dictionary") return {"dictionary-declined", n};
  return {n};
}

FileOps FileOps::system() {
  FileOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  ops.copy = [](const fs::path& from, const fs::path& to) {
    auto copied = util::copy_private(from, to);
    return copied ? std::error_code() : copied.error();
  };
  ops.remove = [](const fs::path& p) {
    std::error_code ec;
    // fs::remove() returns false without an error when there was no file; that is made an error
    // here, so an empty code means that something was removed.
    if (!fs::remove(p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return ec;
  };
  return ops;
}

std::expected<void, std::error_code> move_file(const fs::path& source, const fs::path& destination,
                                               const FileOps& ops) {
  if (!ops.rename(source, destination)) return {};
  // Another volume: copy, then drop the source.
  if (auto ec = ops.copy(source, destination)) {
    (void)ops.remove(destination);
    return std::unexpected(ec);
  }
  if (auto ec = ops.remove(source)) {
    // Keep the file only at its old place.
    (void)ops.remove(destination);
    return std::unexpected(ec);
  }
  return {};
}

void move_data_files(const fs::path& app_data, const fs::path& local_data, const FileOps& ops) {
  // Without this, a file in a shared folder would count as being in both and be logged at every
  // start.
  if (util::same_folder(app_data, local_data)) return;
  std::int32_t moved = 0;
  std::vector<std::string> not_moved;
  std::vector<std::string> in_both;
  for (std::string_view name : DATA_FILES) {
    const auto set = data_file_set(name);
    bool any_in_a = false;
    for (const auto& member : set) any_in_a = any_in_a || present(app_data / member);
    if (!any_in_a) continue;
    if (present(local_data / std::string(name))) {
      in_both.emplace_back(name);
      continue;
    }
    bool clash = false;
    // A rename would replace a file already there without any error, so one name found on both
    // sides keeps the whole set back.
    for (const auto& member : set)
      clash = clash || (present(app_data / member) && present(local_data / member));
    if (clash) {
      not_moved.emplace_back(name);
      continue;
    }
    std::vector<std::string> done;
    bool failed = false;
    for (const auto& member : set) {
      if (!present(app_data / member)) continue;
      if (!move_file(app_data / member, local_data / member, ops)) {
        failed = true;
        break;
      }
      done.push_back(member);
    }
    if (failed) {
      // Back only what this move took: a file that was in the local folder alone stays there.
      for (const auto& member : done)
        if (present(local_data / member))
          (void)move_file(local_data / member, app_data / member, ops);
      not_moved.emplace_back(name);
    } else {
      ++moved;
    }
  }
  if (moved == 0 && not_moved.empty() && in_both.empty()) return;
  util::logger("app")->info(
      "data: {} moved to the local data folder; not moved (tried again next launch): {}; in both "
      "folders, the old one left: {}",
      moved, quoted_list(not_moved), quoted_list(in_both));
}

fs::path data_file_folder(const fs::path& app_data, const fs::path& local_data,
                          std::string_view name) {
  if (present(local_data / std::string(name))) return local_data;
  // One companion is enough: with only "history.db-journal" left in the app data folder, the
  // database is opened there, beside its journal.
  for (const auto& member : data_file_set(name))
    if (present(app_data / member)) return app_data;
  return local_data;
}

}  // namespace quill::app
