// Images for icons: PNG (and the other formats gdk-pixbuf reads) to RGBA pixels and back.
// Works without a display.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace quill::shell {

std::expected<Image, std::string> decode_image(std::string_view bytes);
std::expected<std::string, std::string> encode_png(const Image& image);
// Checks that `rgba` holds width × height × 4 bytes.
std::expected<Image, std::string> make_image(std::string rgba, int width, int height);

}  // namespace quill::shell
