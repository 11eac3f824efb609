// ASCII case rules, for text whose case is ASCII by its own definition: HTTP header names, URL
// schemes and hosts, file names' suffixes, command names, markers a program writes. Every byte
// outside A-Z passes unchanged, so UTF-8 stays intact and no locale is read (std::tolower reads
// the process's). Text a person wrote is lower-cased by util/text.h's to_lower (ICU) instead.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace quill::util {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool ascii_equal_ci(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace quill::util
