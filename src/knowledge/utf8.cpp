/*
 * Reads UTF-8 one code point at a time through ICU and builds repair, backward stepping and word
 * splitting on that. decode_utf8 is the shared step: it moves on by at least one byte even over
 * broken input, so the loops that add its length end. Offsets are bytes throughout, and ICU takes
 * them as int32_t.
 */
#include "knowledge/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/text.h"

namespace quill::knowledge {

std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  int32_t at = static_cast<int32_t>(i);
  const int32_t length = static_cast<int32_t>(s.size());
  UChar32 c = 0;
  U8_NEXT(p, at, length, c);
  // ICU may have moved past several bytes of a broken sequence; a length of 1 makes the caller
  // retry at the next byte. E2 82 41 thus reads as two U+FFFD and then 'A'.
  if (c < 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(at) - i};
}

std::size_t previous_utf8(std::string_view s, std::size_t end) {
  std::size_t at = end - 1;
  std::size_t steps = 0;
  // A character has at most four bytes, so at most three continuation bytes are stepped over.
  while (at > 0 && steps < 3 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) {
    --at;
    ++steps;
  }
  auto [c, len] = decode_utf8(s, at);
  (void)c;
  // The character found must end exactly at `end`. For C3 A9 80 with end 3 the walk stops at 0,
  // where the decoded length is 2, so the stray last byte counts alone and 2 is returned.
  if (at + len != end) return end - 1;
  return at;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    int32_t at = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, at, static_cast<int32_t>(s.size()), c);
    if (c < 0) return false;
    i = static_cast<std::size_t>(at);
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC comes out as E2 82 AC: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = decode_utf8(s, i);
    // The length tells a replaced byte from a genuine U+FFFD, which takes three bytes and is
    // copied like other text.
    if (c == U'\uFFFD' && len == 1)
      append_utf8(out, c);
    else
      out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool is_uppercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}
bool is_lowercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = decode_utf8(text, i);
    const bool space =
        (c < 0x80) ? (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85) : util::is_whitespace(c);
    if (space) {
      // `start` is npos between words. In " ab  c" the first word starts at 1 and is cut at 3; "c"
      // has no space after it and is added after the loop.
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string join_words(std::string_view text) {
  std::string out;
  for (auto w : split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

}  // namespace quill::knowledge
