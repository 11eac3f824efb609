// The install folder: the one folder an installed Quill lives in (the program, its desktop
// library, the pinned libraries in lib/, their licences, the icon). `cmake --install` writes
// "install.json" at its top, and only a folder with that file counts as an install folder: a
// build folder has none. The Debian package's copy says it belongs to the package manager.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quill::util {

inline constexpr std::string_view INSTALL_INFO_FILE = "install.json";
// "kind": a folder of one user's own, which updates replace; or a package's, which they never do.
inline constexpr std::string_view INSTALL_KIND_FOLDER = "folder";
inline constexpr std::string_view INSTALL_KIND_PACKAGE = "package";

struct InstallInfo {
  std::string version;  // the release's version
  std::string kind;     // INSTALL_KIND_FOLDER or INSTALL_KIND_PACKAGE
};

// The install.json of `folder`; an error when there is none or it doesn't read.
std::expected<InstallInfo, std::string> read_install_info(const std::filesystem::path& folder);

// The running program's own path (/proc/self/exe); empty when it can't be read.
std::filesystem::path running_executable();

}  // namespace quill::util
