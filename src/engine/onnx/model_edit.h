// Small edits of an ONNX model file's bytes before a session is built from them, without a
// protobuf library: only the few fields involved are read, everything else is copied unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quill::engine::onnx {

// Turns the graph input `name` (a 64-bit integer tensor of no or one dimension) into a constant
// of `value` with the input's own shape. With the value known when the graph is optimised, the
// runtime folds what depends on it (a branch on a sample rate, say). Errors name what did not
// fit: a model that is not one, no such input, another element type or shape.
std::expected<std::string, std::string> fix_int64_input(std::string_view model,
                                                        std::string_view name, std::int64_t value);

}  // namespace quill::engine::onnx
