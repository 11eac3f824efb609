// Pages of the stores' lists, read by their sort key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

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

// A page's size as a command asks for it, from 1 to MAX_PAGE_SIZE; otherwise what is wrong.
std::expected<std::size_t, std::string> page_size_of(std::uint64_t limit);

// A page's start as a command got it: none (the top) for none, a cursor for one of to_text()'s
// texts; otherwise what is wrong.
template <class Key>
std::expected<std::optional<PageCursor<Key>>, std::string> cursor_of(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<PageCursor<Key>>();
  auto cursor = PageCursor<Key>::parse(*text);
  if (!cursor) return std::unexpected(std::string("not a page cursor"));
  return std::optional(*cursor);
}

// A page from `stmt`, bound to ask for `limit` + 1 rows in the list's order: the row past the
// page tells whether another page follows, and the page's last row (its `key_of`) is where it
// starts.
template <class Row, class Key, class Read, class KeyOf>
SqlResult<Page<Row, Key>> read_page(Statement& stmt, std::size_t limit, Read read, KeyOf key_of) {
  Page<Row, Key> page;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return page;
    if (page.rows.size() == limit) {
      page.next = PageCursor<Key>{key_of(page.rows.back()), page.rows.back().id};
      return page;
    }
    SqlResult<Row> r = read(stmt);
    if (!r) return std::unexpected(r.error());
    page.rows.push_back(std::move(*r));
  }
}

}  // namespace quill::store
