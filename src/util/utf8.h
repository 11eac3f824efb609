// UTF-8 read byte by byte, without ICU: for the log, which every process part writes.
#pragma once

#include <cstddef>
#include <string_view>

namespace quill::util {

// The length of the UTF-8 sequence at the start of `s` (1 to 4) with its code point in `c`; 0
// when the bytes there are not one: a stray continuation byte, a cut-off or overlong sequence, a
// surrogate, a value past U+10FFFF (or `s` is empty).
std::size_t utf8_sequence(std::string_view s, char32_t& c);
// Whether `s` is UTF-8 from start to end.
bool valid_utf8(std::string_view s);

}  // namespace quill::util
