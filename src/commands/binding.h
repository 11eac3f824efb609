// Binding a command's parameters from its call: arguments by their camelCase key, shared
// objects from the state registry by type, in the order the command declares them. The first
// parameter that fails answers the call with its refusal and nothing of the body runs.
//
// Refusal texts (the interface shows or compares them byte for byte):
//   "command {cmd} missing required key {key}"
//   "command {cmd} expected a value for key {key} but the IPC call used a bytes payload"
//   "invalid args `{key}` for command `{cmd}`: {decoder message}"   (util::value_as's message)
//   "state `{param}` of command `{cmd}` is not registered"
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "util/json.h"

namespace quill::commands {

using shell::CommandCall;
using util::Json;

std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message);
std::string missing_state_text(std::string_view param, std::string_view command);

// A JSON object argument (a record whose fields its body reads).
struct Object {
  Json value;
};

namespace detail {
template <class T>
std::expected<T, std::string> decode(const Json& v) {
  if constexpr (std::is_same_v<T, Object>) {
    if (!v.is_object()) return std::unexpected(util::invalid_type(v, "a map"));
    return Object{v};
  } else {
    return util::value_as<T>(v);
  }
}
// The value under `key`, nullptr when absent; a bytes payload is reported through `bytes`.
const Json* lookup(const CommandCall& call, std::string_view key, bool& bytes);
}  // namespace detail

// A required argument.
template <class T>
std::expected<T, std::string> arg(const CommandCall& call, std::string_view key) {
  bool bytes = false;
  const Json* v = detail::lookup(call, key, bytes);
  if (bytes) return std::unexpected(bytes_payload_text(call.name, key));
  if (!v) return std::unexpected(missing_key_text(call.name, key));
  auto r = detail::decode<T>(*v);
  if (!r) return std::unexpected(invalid_args_text(key, call.name, r.error()));
  return std::move(*r);
}

// An optional argument: absent and null are both none.
template <class T>
std::expected<std::optional<T>, std::string> opt_arg(const CommandCall& call,
                                                     std::string_view key) {
  bool bytes = false;
  const Json* v = detail::lookup(call, key, bytes);
  if (bytes) return std::unexpected(bytes_payload_text(call.name, key));
  if (!v || v->is_null()) return std::optional<T>();
  auto r = detail::decode<T>(*v);
  if (!r) return std::unexpected(invalid_args_text(key, call.name, r.error()));
  return std::optional<T>(std::move(*r));
}

// A shared object by type; `param` only names it in the refusal.
template <class T>
std::expected<std::shared_ptr<T>, std::string> shared(shell::App& app, const CommandCall& call,
                                                      std::string_view param) {
  auto object = app.state<T>();
  if (!object) return std::unexpected(missing_state_text(param, call.name));
  return object;
}

}  // namespace quill::commands
