// The reader of written meeting notes and of the stored note columns.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/notes_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = quill::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto out = store::NoteOutput::parse(text)) {
    // A note that was read writes out and reads back unchanged.
    auto again = store::NoteOutput::parse(quill::util::to_compact(out->serialize()));
    if (!again || !(*again == *out)) std::abort();
  }
  (void)store::ActionItem::list_from_json(text);
  (void)store::Highlight::list_from_json(text);
  (void)store::Section::list_from_json(text);
  (void)store::Source::list_from_json(text);
  (void)store::json_texts(text);
  (void)store::texts_from_json(text);
  return 0;
}
