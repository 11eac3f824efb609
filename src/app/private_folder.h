#pragma once

#include <filesystem>

namespace quill::app {

// Restricts a folder to the user: the folder itself to 0700 and the regular files directly in
// it to 0600. Never fails its caller; a folder that can't be changed is logged.
void make_private(const std::filesystem::path& folder);

}  // namespace quill::app
