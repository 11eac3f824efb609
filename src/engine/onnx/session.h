// A small RAII layer over the ONNX Runtime C API: the process-wide environment, sessions built
// from model files, tensors of floats and integers, and runs with named inputs and outputs.
//
// Every model of the speech engine except the voice-activity detector is opened with
// onnx::session::create_session() so that all of them run with the same options. The
// voice-activity detector builds its own options with Session::create() and a SessionSetup.
//
// The runtime's own messages go to the log target "ort::session".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnxruntime_c_api.h>

namespace quill::engine {

// The process-wide execution-provider choice read by every session build. 0 (at start) and 1
// mean the CPU; 2 CUDA, 3 DirectML, 4 ROCm, 5 CoreML, 6 WebGPU, 7 TensorRT, 8 XNNPACK name
// providers this build lacks: sessions log a warning and use the CPU.
namespace accel {
void set_ort_accelerator(std::uint8_t value);
std::uint8_t ort_accelerator();
// "CUDA", "CoreML", ...; "CPU" for 0 and 1; "unknown" otherwise.
std::string_view accelerator_name(std::uint8_t value);
}  // namespace accel

namespace onnx {

// The runtime's library, opened when the first session or tensor is made (util::SharedLibrary),
// so a program that never runs a model never maps it. Without it every session build and tensor
// fails with "ONNX Runtime isn't available: ..." (stage "load runtime").
inline constexpr const char* RUNTIME_LIBRARY = "libonnxruntime.so.1";

// An error of the runtime: its code (OrtErrorCode: 3 is "no such file") and its message.
// `stage` names the build or run step that failed, for callers that report it.
struct Error {
  int code = ORT_FAIL;
  std::string message;
  std::string stage;
};

// Takes ownership of `status` (may be null: no error) and turns it into an Error.
std::optional<Error> take_status(OrtStatus* status, std::string_view stage = {});

// The declared type of one input or output: its name, whether it is a tensor, and for tensors
// the element type and the shape (-1 for a dynamic dimension).
struct ValueInfo {
  std::string name;
  bool is_tensor = false;
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape;
  std::vector<std::string> symbolic_shape;  // the dimension names, "" where none

  // "tensor(float)[1,-1,128]" style text for logs.
  std::string type_text() const;
};

// One OrtValue, owned. Tensors made here own their data buffer as well.
class Value {
 public:
  Value() = default;
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  static std::expected<Value, Error> tensor_f32(std::vector<float> data,
                                                std::vector<std::int64_t> shape);
  static std::expected<Value, Error> tensor_i64(std::vector<std::int64_t> data,
                                                std::vector<std::int64_t> shape);
  static std::expected<Value, Error> tensor_i32(std::vector<std::int32_t> data,
                                                std::vector<std::int64_t> shape);
  // Takes over a value the runtime returned.
  static Value adopt(OrtValue* value);

  OrtValue* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

  bool is_tensor() const;
  std::expected<ONNXTensorElementDataType, Error> element_type() const;
  std::expected<std::vector<std::int64_t>, Error> shape() const;
  std::expected<std::size_t, Error> element_count() const;

  // A view of the tensor's elements; fails when the element type differs from T's.
  template <class T>
  std::expected<std::span<const T>, Error> view() const;
  // A copy of the tensor's elements.
  template <class T>
  std::expected<std::vector<T>, Error> copy() const {
    auto v = view<T>();
    if (!v) return std::unexpected(v.error());
    return std::vector<T>(v->begin(), v->end());
  }

 private:
  std::expected<std::pair<const void*, std::size_t>, Error> raw(
      ONNXTensorElementDataType want) const;

  OrtValue* value_ = nullptr;
  // Owned backing store of tensors made here (the runtime only borrows it).
  std::vector<std::byte> storage_;
};

template <>
std::expected<std::span<const float>, Error> Value::view<float>() const;
template <>
std::expected<std::span<const std::int64_t>, Error> Value::view<std::int64_t>() const;
template <>
std::expected<std::span<const std::int32_t>, Error> Value::view<std::int32_t>() const;

// How a session is built. The defaults are the shared options of the speech engine's models:
// graph optimisation level 3, parallel execution, the runtime's own thread pools (no larger
// than the CPUs the process may use, their workers sleeping while there is no work), the CPU
// provider without its memory arena, the accelerator setting honoured, and the model path
// checked before the runtime is asked to open it.
struct SessionSetup {
  int graph_optimization_level = 3;
  std::optional<int> intra_op_threads;
  std::optional<int> inter_op_threads;
  // Whether idle pool workers spin waiting for work (the runtime's default) instead of sleeping.
  bool spinning = false;
  std::optional<ExecutionMode> execution_mode = ORT_PARALLEL;
  bool append_cpu_provider_without_arena = true;
  bool honour_accelerator = true;
  bool check_path_first = true;
  bool log_inputs_outputs = true;
  // Graph inputs made constants of these values before the model is built (fix_int64_input), so
  // the optimiser folds what depends on them; the session no longer has them as inputs. A model
  // that can't be edited so fails with the stage "fix input".
  std::vector<std::pair<std::string, std::int64_t>> fixed_int64_inputs;
  // Named symbolic dimensions given one size, so every shape is known when the graph is
  // optimised: what depends on a shape folds away and memory is planned once.
  std::vector<std::pair<std::string, std::int64_t>> fixed_dimensions;
  // The CPU provider's memory arena (on by default); a model of small tensors of fixed sizes
  // spends fewer instructions without it.
  bool cpu_memory_arena = true;
};

// A session with the lists of its inputs and outputs in model order. Move-only; one caller at a
// time (its owner decides whether several threads may share it).
class Session {
 public:
  Session() = default;
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  static std::expected<Session, Error> create(const std::filesystem::path& model,
                                              const SessionSetup& setup = {});

  const std::vector<ValueInfo>& inputs() const { return inputs_; }
  const std::vector<ValueInfo>& outputs() const { return outputs_; }
  const ValueInfo* find_input(std::string_view name) const;
  const ValueInfo* find_output(std::string_view name) const;

  // Runs with the named inputs and returns the named outputs in the order asked.
  std::expected<std::vector<Value>, Error> run(
      std::span<const std::pair<std::string_view, const Value*>> inputs,
      std::span<const std::string_view> output_names) const;
  std::expected<std::vector<Value>, Error> run(
      std::initializer_list<std::pair<std::string_view, const Value*>> inputs,
      std::initializer_list<std::string_view> output_names) const {
    return run(std::span(inputs.begin(), inputs.size()),
               std::span(output_names.begin(), output_names.size()));
  }

  OrtSession* get() const { return session_; }

 private:
  OrtSession* session_ = nullptr;
  std::vector<ValueInfo> inputs_;
  std::vector<ValueInfo> outputs_;
};

namespace session {

// Builds a session from one model file with the shared options (SessionSetup's defaults).
// A missing file fails with code 3 and "File at `{path}` does not exist".
std::expected<Session, Error> create_session(const std::filesystem::path& model);

// Which variant of a model file to look for: 0 full precision, 1 "fp16", 2 "int8", 3 "int4".
enum class Quantization : std::uint8_t { Full = 0, Fp16 = 1, Int8 = 2, Int4 = 3 };

// "{folder}/{name}.onnx" for Full; otherwise "{folder}/{name}.{suffix}.onnx" when anything by
// that name exists, else the full-precision path (with a warning). Never fails.
std::filesystem::path resolve_model_path(const std::filesystem::path& folder, std::string_view name,
                                         Quantization q);

}  // namespace session
}  // namespace onnx
}  // namespace quill::engine
