// Small helpers shared by the store's implementation files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/notes_store.h"

namespace quill::store::detail {

// Gives the connection the SQL functions the meeting list's and the to-dos' searches use (see
// notes_read.cpp); every connection of the meeting store has them.
SqlResult<void> add_search_functions(Connection& conn);
// What those functions look for: the search trimmed and lower-cased the program's way, or none
// (NULL, no filter) for an empty one.
std::optional<std::string> search_needle(std::string_view search);

template <class... A>
StoreResult<void> exec(Connection& conn, std::string_view sql, const A&... args) {
  auto r = conn.execute(sql, args...);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Runs `body` in a deferred transaction: committed when it succeeds, rolled back otherwise.
template <class F>
auto in_transaction(Connection& conn, F&& body) -> decltype(body()) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto result = body();
  if (!result) return result;
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return result;
}

template <class... A>
StoreResult<std::vector<std::int64_t>> query_ids(Connection& conn, std::string_view sql,
                                                 const A&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  return lift(column_ids(*stmt));
}

template <class... A>
StoreResult<std::vector<std::string>> query_texts(Connection& conn, std::string_view sql,
                                                  const A&... args) {
  return lift(conn.query_column<std::string>(sql, args...));
}

// Reads every row through `read` (a function of the statement giving SqlResult<T>).
template <class T, class F, class... A>
StoreResult<std::vector<T>> collect(Connection& conn, std::string_view sql, F&& read,
                                    const A&... args) {
  return lift(conn.query_rows<T>(sql, std::forward<F>(read), args...));
}

template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace quill::store::detail

#define QUILL_TRY_COL(var, expr) \
  auto var = (expr);             \
  if (!var) return std::unexpected(std::move(var.error()))
