// Dictation tidy: the pieces of one dictation turned into one clean line on the machine, before
// snippets, styles or cloud polish: fillers, a repeated word, "you know" and a self-correction
// introduced by "I mean" go. A pure function of the pieces and the language.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quill::dictation::polish {

// `language`: the dictation language (none when the user left it unset).
std::string tidy(const std::optional<std::string>& language,
                 const std::vector<std::string>& pieces);

}  // namespace quill::dictation::polish
