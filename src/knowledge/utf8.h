// Small UTF-8 and character-property helpers for the knowledge base's text rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::knowledge {

// The code point at byte `i` and its length in bytes; an invalid sequence reads as U+FFFD of
// length 1.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i);
// The start of the character that ends at byte `end` (end > 0).
std::size_t previous_utf8(std::string_view s, std::size_t end);
bool valid_utf8(std::string_view s);
// Bytes that are not valid UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t c);

// Unicode properties: Alphabetic, Uppercase, Lowercase, White_Space.
bool is_alphabetic(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

// The words of a text (maximal runs without White_Space) joined by single spaces.
std::string join_words(std::string_view text);
// The words themselves, as views into `text`.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace quill::knowledge
