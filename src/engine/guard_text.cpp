/*
 * Breaks UTF-8 text into code points with their byte positions, using ICU, and builds word
 * splitting and first-letter casing on that. The words from split_words are views into the
 * caller's text, which must outlive them.
 */
#include "engine/guard_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/text.h"

namespace quill::engine::textscan {

std::vector<Char> decode(std::string_view utf8) {
  std::vector<Char> out;
  // A character takes at least one byte, so this is enough room.
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t n = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past the sequence and sets `c` negative if it is ill-formed. Only the code
    // point is then replaced; position and length still cover the original bytes, so callers
    // copying by them keep the text unchanged.
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    out.push_back(Char{static_cast<char32_t>(c), static_cast<std::size_t>(start),
                       static_cast<std::size_t>(i - start)});
  }
  return out;
}

std::vector<std::string_view> split_words(std::string_view utf8) {
  std::vector<std::string_view> words;
  std::size_t begin = 0;
  bool in_word = false;
  for (const Char& ch : decode(utf8)) {
    if (util::is_whitespace(ch.c)) {
      if (in_word) words.push_back(utf8.substr(begin, ch.pos - begin));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      begin = ch.pos;
    }
  }
  // The last word has no white space after it to end it in the loop.
  if (in_word) words.push_back(utf8.substr(begin));
  return words;
}

template <class S>
static std::string join_impl(const std::vector<S>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& words) { return join_impl(words); }
std::string join(const std::vector<std::string_view>& words) { return join_impl(words); }

bool is_lowercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}
bool is_uppercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
bool is_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }

std::string encode(char32_t c) { return util::to_utf8(std::u32string_view(&c, 1)); }

std::string lower_first(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Four bytes hold the longest UTF-8 sequence. A following character may be cut apart, but only
  // the first one's length is used.
  auto chars = decode(utf8.substr(0, 4));
  const std::size_t len = chars.front().len;
  return util::to_lower(utf8.substr(0, len)) + std::string(utf8.substr(len));
}

std::string upper_first(std::string_view utf8) {
  if (utf8.empty()) return {};
  auto chars = decode(utf8.substr(0, 4));
  const std::size_t len = chars.front().len;
  // Casing can change the length, as "ß" becomes "SS", so the rest is taken from the original
  // text.
  return util::to_upper(utf8.substr(0, len)) + std::string(utf8.substr(len));
}

}  // namespace quill::engine::textscan
