// The error of every meeting-store operation: a database failure (SQLite's error, "no rows"
// being one of its kinds) or a refusal carrying only a sentence for the user.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "store/sqlite.h"

namespace quill::store {

class StoreError {
 public:
  StoreError(SqlError error) : value_(std::move(error)) {}  // NOLINT: implicit on purpose

  static StoreError refused(std::string text) { return StoreError(Refusal{std::move(text)}); }
  // A file whose format version is above the program's: it is refused and left as it is.
  static StoreError newer_file(std::string text) {
    return StoreError(Refusal{std::move(text), true});
  }
  // A refused to-do parameter; shown as "Invalid parameter name: {text}".
  static StoreError invalid_parameter(std::string text) {
    return StoreError(Refusal{"Invalid parameter name: " + std::move(text)});
  }

  bool is_refusal() const { return std::holds_alternative<Refusal>(value_); }
  bool newer_file() const {
    auto* r = std::get_if<Refusal>(&value_);
    return r && r->newer_file;
  }
  bool no_rows() const { return sql() && sql()->no_rows(); }
  bool disk_full() const { return sql() && sql()->disk_full(); }
  const SqlError* sql() const { return std::get_if<SqlError>(&value_); }

  // What the interface shows: the refusal's sentence, or the database's message.
  const std::string& text() const {
    if (auto* r = std::get_if<Refusal>(&value_)) return r->text;
    return std::get<SqlError>(value_).message;
  }

 private:
  struct Refusal {
    std::string text;
    bool newer_file = false;
  };
  explicit StoreError(Refusal r) : value_(std::move(r)) {}
  std::variant<SqlError, Refusal> value_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Turns an SqlResult into a StoreResult.
template <class T>
StoreResult<T> lift(SqlResult<T>&& r) {
  if (!r) return std::unexpected(StoreError(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace quill::store
