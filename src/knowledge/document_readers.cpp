/*
 * Opens the document module on the first readers() call and keeps the outcome in a static, so a
 * failed load isn't retried and later calls get the same result by reference.
 */
#include "knowledge/document_readers.h"

#include "util/shared_library.h"

namespace quill::knowledge::documents {

const std::expected<const Readers*, std::string>& readers() {
  static const auto loaded = []() -> std::expected<const Readers*, std::string> {
    struct Entry {
      const Readers* (*readers)() = nullptr;
    };
    auto entry = util::load_functions<Entry>(
        "PDF and Word reading", MODULE,
        [](util::SharedLibrary& lib, Entry& e) { lib.resolve(e.readers, ENTRY); });
    if (!entry) return std::unexpected(entry.error());
    return entry->readers();
  }();
  return loaded;
}

}  // namespace quill::knowledge::documents
