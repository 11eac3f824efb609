// The lid state from the kernel's ACPI button folder (one "state" file per lid).
#pragma once

#include <filesystem>
#include <optional>

namespace quill::native::linux_lid {

// true: closed, false: open, none: no readable lid under `folder` (/proc/acpi/button/lid).
std::optional<bool> lid_closed_in(const std::filesystem::path& folder);

}  // namespace quill::native::linux_lid
