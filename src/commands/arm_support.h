// What the arms over the stores share: binding with an early answer, the pairs of the bulk
// arguments, and replies of store results.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/binding.h"
#include "store/pages.h"
#include "store/store_error.h"
#include "util/json.h"

namespace quill::commands::support {

// Binds `expr` into `var`, or answers the call with the refusal and leaves the arm.
#define QUILL_BIND(var, expr) \
  auto var = (expr);          \
  if (!var) return (void)call.reply.error(std::move(var.error()))

// A list argument whose elements are [A, B] pairs, each side read by util::value_as. A value of
// another shape is the binding's refusal.
template <class A, class B>
std::expected<std::vector<std::pair<A, B>>, std::string> pairs_arg(const CommandCall& call,
                                                                   std::string_view key) {
  auto list = arg<std::vector<Json>>(call, key);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<std::pair<A, B>> out;
  out.reserve(list->size());
  for (const Json& item : *list) {
    if (!item.is_array())
      return std::unexpected(
          invalid_args_text(key, call.name, util::invalid_type(item, "a tuple of size 2")));
    if (item.size() != 2)
      return std::unexpected(invalid_args_text(
          key, call.name,
          "invalid length " + std::to_string(item.size()) + ", expected a tuple of size 2"));
    auto first = util::value_as<A>(item[0]);
    if (!first) return std::unexpected(invalid_args_text(key, call.name, first.error()));
    std::expected<B, std::string> second;
    if constexpr (std::is_same_v<B, std::optional<std::string>>) {
      if (item[1].is_null())
        second = std::optional<std::string>();
      else if (auto text = util::value_as<std::string>(item[1]))
        second = std::optional<std::string>(std::move(*text));
      else
        second = std::unexpected(text.error());
    } else {
      second = util::value_as<B>(item[1]);
    }
    if (!second) return std::unexpected(invalid_args_text(key, call.name, second.error()));
    out.emplace_back(std::move(*first), std::move(*second));
  }
  return out;
}

// Answers a store result: null (or the value's JSON) on success, the store's text otherwise.
template <class T>
void reply_store(CommandCall& call, store::StoreResult<T>&& r) {
  if (!r) return (void)call.reply.error(r.error().text());
  if constexpr (std::is_void_v<T>)
    call.reply.ok(nullptr);
  else
    call.reply.ok(Json(std::move(*r)));
}

// A list of store values in their JSON form.
template <class T>
Json json_list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// The page a paged list command reads from: "cursor" as the previous page's reply gave it, or
// none (absent or null) for the top. A text that is no cursor is refused.
template <class Key>
std::expected<std::optional<store::PageCursor<Key>>, std::string> cursor_arg(
    const CommandCall& call) {
  auto text = opt_arg<std::string>(call, "cursor");
  if (!text) return std::unexpected(std::move(text.error()));
  auto cursor = store::cursor_of<Key>(*text);
  if (!cursor) return std::unexpected(invalid_args_text("cursor", call.name, cursor.error()));
  return *cursor;
}

// A page's "limit": from 1 to store::MAX_PAGE_SIZE.
inline std::expected<std::size_t, std::string> page_size(const CommandCall& call,
                                                         std::uint64_t limit) {
  auto size = store::page_size_of(limit);
  if (!size) return std::unexpected(invalid_args_text("limit", call.name, size.error()));
  return *size;
}

// A page of a paged list command: {"<key>": [its rows], "next": the next page's cursor or null}.
template <class Row, class Key>
Json json_page(const char* key, const store::Page<Row, Key>& page) {
  Json out = Json::object();
  out[key] = json_list(page.rows);
  out["next"] = page.next ? Json(page.next->to_text()) : Json(nullptr);
  return out;
}

}  // namespace quill::commands::support
