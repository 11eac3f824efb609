/*
 * Builds the JSON request for polishing one text, with as much of the dictionary as the entry and
 * byte limits allow.
 */
#include "ai/notes_cleanup.h"

namespace quill::ai::notes_cleanup {

util::Json polish_body(std::string_view text, std::uint64_t audio_ms,
                       const std::vector<std::string>& dictionary, bool selection) {
  util::Json entries = util::Json::array();
  std::size_t budget = POLISH_DICTIONARY_BYTES;
  for (const auto& entry : dictionary) {
    // Ends the list at the first entry that does not fit, even if a later one would. Checking
    // before subtracting keeps the unsigned budget from wrapping.
    if (entries.size() == POLISH_DICTIONARY_ENTRIES || entry.size() > budget) break;
    budget -= entry.size();
    entries.push_back(entry);
  }
  util::Json body = util::Json::object();
  body["text"] = std::string(text);
  body["audio_ms"] = audio_ms;
  body["dictionary"] = std::move(entries);
  if (selection) body["mode"] = "selection";
  return body;
}

}  // namespace quill::ai::notes_cleanup
