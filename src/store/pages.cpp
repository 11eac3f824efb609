#include "store/pages.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace quill::store {

namespace {

template <class T>
bool read_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc() || at != end) return false;
  if constexpr (std::is_floating_point_v<T>) return std::isfinite(out);
  return true;
}

}  // namespace

template <class Key>
std::string PageCursor<Key>::to_text() const {
  // fmt writes a double in the shortest form that reads back to the same value.
  return fmt::format("{}:{}", key, id);
}

template <class Key>
std::optional<PageCursor<Key>> PageCursor<Key>::parse(std::string_view text) {
  // The id comes last and holds no colon, so the last colon splits the two.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  PageCursor cursor;
  if (!read_number(text.substr(0, colon), cursor.key) ||
      !read_number(text.substr(colon + 1), cursor.id))
    return std::nullopt;
  return cursor;
}

std::expected<std::size_t, std::string> page_size_of(std::uint64_t limit) {
  if (limit < 1 || limit > MAX_PAGE_SIZE)
    return std::unexpected(fmt::format("a page holds 1 to {} rows", MAX_PAGE_SIZE));
  return static_cast<std::size_t>(limit);
}

template struct PageCursor<std::int64_t>;
template struct PageCursor<double>;

}  // namespace quill::store
