// Pages of the stores' lists, read by their sort key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::store {

// Where a page of a list starts: just after the row with this sort key and id, in the list's own
// order. Pages are read by the key, never by a count of rows to skip, so a row added or deleted
// between two pages neither repeats a row nor drops one. Its text form ("<key>:<id>", the key
// written so that it reads back exactly) is what the interface hands back for the next page.
template <class Key>
struct PageCursor {
  Key key{};
  std::int64_t id = 0;

  std::string to_text() const;
  // Nothing for a text that is not one of to_text()'s.
  static std::optional<PageCursor> parse(std::string_view text);
  bool operator==(const PageCursor&) const = default;
};

// One page of a list, and where the next one starts (none after the last row).
template <class Row, class Key>
struct Page {
  std::vector<Row> rows;
  std::optional<PageCursor<Key>> next;
};

// The most rows one page may ask for.
inline constexpr std::size_t MAX_PAGE_SIZE = 2000;

}  // namespace quill::store
