// Unicode text rules through ICU: full lower-casing, character classes and word boundaries.
// Input is UTF-8; invalid sequences read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quill::util {

// Full Unicode lower/upper-casing by the root locale ("İ" becomes "i̇", "ẞ" becomes "ß").
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
// Full case folding, for case-insensitive comparison.
std::string case_fold(std::string_view utf8);
bool starts_with_ci(std::string_view text, std::string_view prefix);
bool equals_ci(std::string_view a, std::string_view b);

// General category L (any letter).
bool is_letter(char32_t c);
// General category N (Nd, Nl, No).
bool is_number(char32_t c);
bool is_alphanumeric(char32_t c);
// The Alphabetic property: category L plus Nl, Other_Alphabetic marks (such as Devanagari vowel
// signs) and the like.
bool is_alphabetic(char32_t c);
// Alphabetic or category N.
bool is_alphabetic_or_number(char32_t c);
// The White_Space property (includes U+00A0, U+3000, line and paragraph separators).
bool is_whitespace(char32_t c);

// The word-like segments by ICU word boundaries (letters, numbers, kana, ideographs), in order;
// spaces and punctuation are left out.
std::vector<std::string> words(std::string_view utf8);
std::size_t count_words(std::string_view utf8);

std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
// Number of code points.
std::size_t char_count(std::string_view utf8);

// Without leading and trailing Unicode white space.
std::string trim(std::string_view utf8);

// The text with every ASCII control character (and DEL) written as an escape ("\n", "\t",
// "\u001b"), so outside text placed in a log line can't start a new line or colour it.
std::string escape_controls(std::string_view text);
// One character's escape as escape_controls writes it: "\\", "\n", "\r", "\t" or "\u00XX".
std::string control_escape(unsigned char c);

// The maximal runs of characters that are not Unicode white space, in order.
std::vector<std::u32string> whitespace_words(std::string_view utf8);

}  // namespace quill::util
