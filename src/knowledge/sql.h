// Statements whose parameters include vectors: the store's binding layer binds text, and a vector
// must go in as a BLOB.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>

#include "store/sqlite.h"

namespace quill::knowledge {

struct Blob {
  std::string bytes;
};

// NULL, an integer, a text or a BLOB.
using Param = std::variant<std::monostate, std::int64_t, std::string, Blob>;

inline Param null_or(const std::optional<std::string>& text) {
  return text ? Param(*text) : Param();
}
inline Param null_or(const std::optional<std::int64_t>& value) {
  return value ? Param(*value) : Param();
}

// Runs one statement to completion with parameters ?1, ?2, ... in order; the number of changed
// rows.
store::SqlResult<int> exec(store::Connection& conn, const char* sql,
                           std::initializer_list<Param> params);

}  // namespace quill::knowledge
