// The cloud cleanup of transcript and dictated text: the body of the dictation polish request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quill::ai::notes_cleanup {

inline constexpr std::size_t POLISH_DICTIONARY_ENTRIES = 200;
inline constexpr std::size_t POLISH_DICTIONARY_BYTES = 4'000;

// {"text", "audio_ms", "dictionary", "mode": "selection" only for a selected text}. The
// dictionary sent is its leading entries within 200 entries and 4,000 bytes; the first entry that
// does not fit ends it.
util::Json polish_body(std::string_view text, std::uint64_t audio_ms,
                       const std::vector<std::string>& dictionary, bool selection);

}  // namespace quill::ai::notes_cleanup
