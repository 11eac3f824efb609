/*
 * Applies Unicode rules to UTF-8 text through ICU, and escapes control characters. Case changes go
 * through a UTF-16 icu::UnicodeString and back, while trimming, counting and conversion to code
 * points decode the bytes in place with next_code_point, and so share one treatment of malformed
 * input. words() and count_words() both rest on for_each_word, which hands out views into the
 * caller's text. No state is kept between calls.
 */
#include "util/text.h"

#include <memory>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace quill::util {
namespace {

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string as_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Decodes one code point at `i`, advancing `i`; malformed input gives U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  // U8_NEXT gives a negative value for an ill-formed sequence but still moves forward, so loops
  // over broken text come to an end.
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Calls `on_word` with each word-like segment as a view into `s`. If ICU can't build the iterator
// or open the text, nothing is called and the text seems to have no words.
template <class F>
void for_each_word(std::string_view s, F&& on_word) {
  if (s.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return;
  // UTF-8 text straight through UText: boundaries come out as byte offsets.
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_FAILURE(status)) return;
  it->setText(text, status);
  if (U_SUCCESS(status)) {
    int32_t start = it->first();
    // Neighbouring boundaries enclose one segment: "Hi, Bo" has them at 0, 2, 3, 4 and 6, which
    // gives "Hi", ",", " " and "Bo".
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
      // The status describes the segment that ends at the current boundary; below this limit it is
      // space or punctuation, so of "Hi, Bo" only "Hi" and "Bo" pass.
      if (it->getRuleStatus() >= UBRK_WORD_NONE_LIMIT)
        on_word(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
  }
  utext_close(text);
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  auto u = from_utf8(utf8);
  u.toLower(icu::Locale::getRoot());
  return as_utf8(u);
}

std::string to_upper(std::string_view utf8) {
  auto u = from_utf8(utf8);
  u.toUpper(icu::Locale::getRoot());
  return as_utf8(u);
}

std::string case_fold(std::string_view utf8) {
  auto u = from_utf8(utf8);
  // Folding can change the length ("ß" becomes "ss"), so offsets into the result don't fit the
  // original.
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return as_utf8(u);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return case_fold(text).starts_with(case_fold(prefix));
}

bool equals_ci(std::string_view a, std::string_view b) { return case_fold(a) == case_fold(b); }

bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

bool is_number(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

bool is_alphanumeric(char32_t c) { return is_letter(c) || is_number(c); }

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_alphabetic_or_number(char32_t c) { return is_alphabetic(c) || is_number(c); }

bool is_whitespace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::vector<std::string> words(std::string_view utf8) {
  std::vector<std::string> out;
  for_each_word(utf8, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

std::size_t count_words(std::string_view utf8) {
  std::size_t n = 0;
  for_each_word(utf8, [&](std::string_view) { ++n; });
  return n;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // Each code point uses up at least one byte, so the byte count is an upper bound.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) out.push_back(next_code_point(utf8, i));
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // Surrogates and values above U+10FFFF have no UTF-8 form. With them replaced, U8_APPEND can't
    // fail, and four bytes hold any result.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
    uint8_t buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    (void)error;
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) next_code_point(utf8, i);
  return n;
}

std::vector<std::u32string> whitespace_words(std::string_view utf8) {
  std::vector<std::u32string> words;
  std::u32string current;
  for (char32_t c : to_u32(utf8)) {
    if (is_whitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // word.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last word may have no white space after it to close it.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Moves two byte offsets inwards by whole code points and copies what lies between. For text of
// nothing but white space `begin` reaches the end, the second loop doesn't run and the result is
// empty.
std::string trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    if (!is_whitespace(next_code_point(utf8, next))) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    char32_t c = next_code_point(utf8, probe);
    // The character found must end exactly at `end`. For a space followed by a stray 0x80 byte,
    // the step back lands on the space, which decodes to one byte and stops short, so trimming
    // ends there.
    if (probe != end || !is_whitespace(c)) break;
    end = start;
  }
  return std::string(utf8.substr(begin, end - begin));
}

std::string control_escape(unsigned char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return fmt::format("\\u{:04x}", c);
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole; as signed chars they
    // would compare below 0x20. The backslash is escaped so that a literal "\n" in the text
    // differs from an escaped line break.
    if (c >= 0x20 && c != 0x7f && c != '\\')
      out.push_back(ch);
    else
      out += control_escape(c);
  }
  return out;
}

}  // namespace quill::util
