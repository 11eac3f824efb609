/*
 * Hands the folder to the shared helper and logs an error it reports as a warning.
 */
#include "app/private_folder.h"

#include "util/files.h"
#include "util/log.h"

namespace quill::app {

void make_private(const std::filesystem::path& folder) {
  util::make_private(folder, [](std::string_view error) {
    util::logger("app")->warn("could not make the data folder private: {}", error);
  });
}

}  // namespace quill::app
