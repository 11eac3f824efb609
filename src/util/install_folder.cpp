/*
 * Reads a folder's install.json and checks its two fields, and finds the path of the running
 * program through /proc.
 */
#include "util/install_folder.h"

#include <fmt/format.h>

#include "util/files.h"
#include "util/json.h"

namespace quill::util {

std::expected<InstallInfo, std::string> read_install_info(const std::filesystem::path& folder) {
  const auto path = folder / INSTALL_INFO_FILE;
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  auto json = parse(*text);
  // Unparsed text, a root that isn't an object, an absent key and a non-string value all come back
  // as "", so the one check below covers them.
  const auto text_of = [&](const char* key) -> std::string {
    if (!json || !json->is_object()) return {};
    auto it = json->find(key);
    return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  InstallInfo info{text_of("version"), text_of("kind")};
  if (info.version.empty() ||
      (info.kind != INSTALL_KIND_FOLDER && info.kind != INSTALL_KIND_PACKAGE))
    return std::unexpected(fmt::format("{} doesn't read", path.string()));
  return info;
}

std::filesystem::path running_executable() {
  // The error_code overload keeps a failed read from throwing.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

}  // namespace quill::util
