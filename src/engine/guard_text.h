// Small UTF-8 scanning helpers shared by the transcript guard, line tidying and respelling.
// They keep byte offsets so that untouched stretches of a line are copied exactly as they came.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quill::engine::textscan {

struct Char {
  char32_t c;
  std::size_t pos;  // byte offset in the text
  std::size_t len;  // bytes of the sequence (an invalid byte counts as one, read as U+FFFD)
};

std::vector<Char> decode(std::string_view utf8);

// The pieces between runs of Unicode white space; empty pieces never appear.
std::vector<std::string_view> split_words(std::string_view utf8);

// Joins with single spaces.
std::string join(const std::vector<std::string>& words);
std::string join(const std::vector<std::string_view>& words);

// Character classes that the shared text helpers leave out.
bool is_lowercase(char32_t c);   // the Lowercase property
bool is_uppercase(char32_t c);   // the Uppercase property
bool is_alphabetic(char32_t c);  // the Alphabetic property
bool is_digit(char32_t c);       // general category Nd

// One code point in UTF-8.
std::string encode(char32_t c);

// Full lower/upper-casing of the first character only, the rest copied as it is.
std::string lower_first(std::string_view utf8);
std::string upper_first(std::string_view utf8);

}  // namespace quill::engine::textscan
