/*
 * Decodes one sequence at a time; a whole string is valid when repeated decoding consumes it
 * exactly, so an empty string passes.
 */
#include "util/utf8.h"

namespace quill::util {

std::size_t utf8_sequence(std::string_view s, char32_t& c) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t n = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2, c = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3, c = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b(i) & 0x3f);
  }
  // The bytes e0 80 80 have a valid lead and continuations but decode to 0, below the 0x800
  // minimum for three bytes, so they are refused; c has been overwritten by then.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  char32_t c = 0;
  while (!s.empty()) {
    const std::size_t n = utf8_sequence(s, c);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace quill::util
