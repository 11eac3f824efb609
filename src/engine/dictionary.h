// Custom-vocabulary respelling: rewrites a transcript so that each entry's spoken form comes out
// in its written form. Matching ignores case, punctuation inside the entry and the spacing
// between words, so "Acme Corp", "acme-corp" and "AcmeCorp" all match the key "acmecorp".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quill::engine::dictionary {

// Letters and digits only, each lower-cased: "Acme-Corp 4u!" gives "acmecorp4u".
std::string key(std::string_view text);
// The part after the first "->", trimmed; the whole line trimmed when there is no arrow.
std::string_view written(std::string_view entry);
// True when every character is a letter, a digit, white space, "-", "'" or "’".
bool plain(std::string_view text);
// The respelled transcript; the longest phrase wins and the first entry of a key is used.
std::string apply(std::string_view transcript, std::span<const std::string> entries);

}  // namespace quill::engine::dictionary
