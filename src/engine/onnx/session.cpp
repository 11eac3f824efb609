/*
 * Wraps the C API of ONNX Runtime, whose library is loaded at run time, in owning sessions and
 * tensors. Calls go through one function table that runtime() fetches once, and api() may be used
 * only after that succeeded, so Session::create and make_tensor check it first. The statuses the
 * runtime returns pass through take_status, which frees them and yields an Error with a stage. A
 * session is created from a setup, records its inputs and outputs, and then runs named Values. The
 * table, the environment and the memory description are shared by the whole process.
 */
#include "engine/onnx/session.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <cpu_provider_factory.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include "engine/onnx/model_edit.h"
#include "util/files.h"
#include "util/log.h"
#include "util/shared_library.h"

namespace quill::engine {

namespace accel {
namespace {
// A plain byte would do (every loader writes 1 before building); atomic keeps sanitizers quiet.
std::atomic<std::uint8_t> g_accelerator{0};
}  // namespace

// The value is process-wide. Session::create reads it only when the setup honours the accelerator,
// and then only to decide on a warning.
void set_ort_accelerator(std::uint8_t value) { g_accelerator.store(value); }
std::uint8_t ort_accelerator() { return g_accelerator.load(); }

// Both 0 and 1 read as the CPU, and a number outside the list gives "unknown", so the result can
// go straight into a log line.
std::string_view accelerator_name(std::uint8_t value) {
  switch (value) {
    case 0:
    case 1:
      return "CPU";
    case 2:
      return "CUDA";
    case 3:
      return "DirectML";
    case 4:
      return "ROCm";
    case 5:
      return "CoreML";
    case 6:
      return "WebGPU";
    case 7:
      return "TensorRT";
    case 8:
      return "XNNPACK";
    default:
      return "unknown";
  }
}
}  // namespace accel

namespace onnx {
namespace {

// What the program calls of the runtime's library itself; everything else goes through the API
// table.
struct Runtime {
  const OrtApi* api = nullptr;
  decltype(&OrtSessionOptionsAppendExecutionProvider_CPU) append_cpu_provider = nullptr;
};

// Resolves the library's two entry points by name, then asks for the API table of the version the
// headers were built with. GetApi returns null when the library is too old for that version, which
// becomes an error here instead of a crash at the first call.
std::expected<Runtime, Error> load_runtime() {
  struct Functions {
    decltype(&OrtGetApiBase) api_base = nullptr;
    decltype(&OrtSessionOptionsAppendExecutionProvider_CPU) append_cpu_provider = nullptr;
  };
  auto functions = util::load_functions<Functions>(
      "ONNX Runtime", RUNTIME_LIBRARY, [](util::SharedLibrary& lib, Functions& f) {
        lib.resolve(f.api_base, "OrtGetApiBase");
        lib.resolve(f.append_cpu_provider, "OrtSessionOptionsAppendExecutionProvider_CPU");
      });
  if (!functions) return std::unexpected(Error{ORT_FAIL, functions.error(), "load runtime"});
  const OrtApiBase* base = functions->api_base();
  const OrtApi* table = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (!table)
    return std::unexpected(
        Error{ORT_FAIL,
              fmt::format("ONNX Runtime isn't available: {} {} has no version {} of the C API",
                          RUNTIME_LIBRARY, base ? base->GetVersionString() : "", ORT_API_VERSION),
              "load runtime"});
  return Runtime{table, functions->append_cpu_provider};
}

// Loaded once, by the first caller; never destroyed, like the environment: sessions and values
// may be released during static destruction, and they release through the table.
const std::expected<Runtime, Error>& runtime() {
  // The static is initialised once even when threads race for it. A failure is kept as well, so a
  // library that could not be loaded is not tried again in this process.
  static const auto* loaded = new std::expected<Runtime, Error>(load_runtime());
  return *loaded;
}

// The API table; only once runtime() succeeded (a session, a tensor or a status exists).
const OrtApi& api() { return *runtime()->api; }

// Carries the messages of the runtime itself; those of this wrapper go to builder_log(), so the
// two can be filtered apart.
const std::shared_ptr<spdlog::logger>& runtime_log() {
  static const auto log = util::logger("ort::session");
  return log;
}

const std::shared_ptr<spdlog::logger>& builder_log() {
  static const auto log = util::logger("runners::onnx::session");
  return log;
}

// The callback the environment hands to the runtime. Verbose and info messages are logged one
// level lower, as trace and debug, and null strings are replaced because the formatter does not
// accept them.
void ORT_API_CALL forward_runtime_message(void*, OrtLoggingLevel severity, const char* category,
                                          const char*, const char* code_location,
                                          const char* message) {
  spdlog::level::level_enum lvl = spdlog::level::info;
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      lvl = spdlog::level::trace;
      break;
    case ORT_LOGGING_LEVEL_INFO:
      lvl = spdlog::level::debug;
      break;
    case ORT_LOGGING_LEVEL_WARNING:
      lvl = spdlog::level::warn;
      break;
    case ORT_LOGGING_LEVEL_ERROR:
      lvl = spdlog::level::err;
      break;
    case ORT_LOGGING_LEVEL_FATAL:
      lvl = spdlog::level::critical;
      break;
  }
  runtime_log()->log(lvl, "[{}] {} ({})", category ? category : "", message ? message : "",
                     code_location ? code_location : "");
}

// The environment lives for the whole process: sessions may be released during static
// destruction, and the runtime must not be torn down before them.
OrtEnv* environment(std::optional<Error>& failure) {
  // Both results are kept, so every later caller gets the same environment or the same error. The
  // caller must have checked runtime() first, because the creation goes through api().
  static OrtEnv* env = nullptr;
  static std::optional<Error> env_error;
  static std::once_flag once;
  std::call_once(once, [] {
    OrtEnv* made = nullptr;
    env_error =
        take_status(api().CreateEnvWithCustomLogger(forward_runtime_message, nullptr,
                                                    ORT_LOGGING_LEVEL_WARNING, "quill", &made),
                    "create environment");
    // env stays null after a failure, and that is how Session::create recognises one; env_error is
    // then set.
    if (!env_error) env = made;
  });
  failure = env_error;
  return env;
}

// Made on first use and shared by all tensors. A failure is logged once and remembered as null,
// which make_tensor turns into an error.
OrtMemoryInfo* cpu_memory_info() {
  static OrtMemoryInfo* info = [] {
    OrtMemoryInfo* made = nullptr;
    if (auto err =
            take_status(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &made))) {
      builder_log()->error("could not describe CPU memory: {}", err->message);
      return static_cast<OrtMemoryInfo*>(nullptr);
    }
    return made;
  }();
  return info;
}

const char* element_type_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
      return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
      return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return "bfloat16";
    default:
      return "other";
  }
}

// Copies what the runtime knows about one input or output. A value that is not a tensor is no
// error: it comes back with its name and is_tensor false.
std::expected<ValueInfo, Error> describe(OrtTypeInfo* info, std::string name) {
  ValueInfo out;
  out.name = std::move(name);
  ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
  if (auto err = take_status(api().GetOnnxTypeFromTypeInfo(info, &onnx_type), "read type"))
    return std::unexpected(*err);
  if (onnx_type != ONNX_TYPE_TENSOR) return out;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (auto err = take_status(api().CastTypeInfoToTensorInfo(info, &tensor), "read type"))
    return std::unexpected(*err);
  if (tensor == nullptr) return out;
  out.is_tensor = true;
  if (auto err = take_status(api().GetTensorElementType(tensor, &out.element_type), "read type"))
    return std::unexpected(*err);
  std::size_t dims = 0;
  if (auto err = take_status(api().GetDimensionsCount(tensor, &dims), "read type"))
    return std::unexpected(*err);
  // The runtime writes into the caller's array, so the vector must have its full size before the
  // call. A dimension without a fixed size comes back as -1.
  out.shape.assign(dims, 0);
  if (auto err = take_status(api().GetDimensions(tensor, out.shape.data(), dims), "read type"))
    return std::unexpected(*err);
  std::vector<const char*> symbolic(dims, nullptr);
  if (auto err =
          take_status(api().GetSymbolicDimensions(tensor, symbolic.data(), dims), "read type"))
    return std::unexpected(*err);
  // The strings belong to the type info, which list_values releases right after this call, so they
  // are copied. Unnamed dimensions become empty strings, which keeps the indexes in step with
  // shape.
  for (const char* s : symbolic) out.symbolic_shape.emplace_back(s ? s : "");
  return out;
}

using NameGetter = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t, OrtAllocator*, char**);
using CountGetter = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t*);
using TypeGetter = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t, OrtTypeInfo**);

// Takes the three getters as parameters so that the same loop serves inputs and outputs. The first
// failure ends it, and no partial list is returned.
std::expected<std::vector<ValueInfo>, Error> list_values(const OrtSession* session,
                                                         CountGetter count_of, NameGetter name_of,
                                                         TypeGetter type_of) {
  OrtAllocator* allocator = nullptr;
  if (auto err = take_status(api().GetAllocatorWithDefaultOptions(&allocator), "read model"))
    return std::unexpected(*err);
  std::size_t count = 0;
  if (auto err = take_status(count_of(session, &count), "read model")) return std::unexpected(*err);
  std::vector<ValueInfo> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* raw_name = nullptr;
    if (auto err = take_status(name_of(session, i, allocator, &raw_name), "read model"))
      return std::unexpected(*err);
    std::string name = raw_name ? raw_name : "";
    // The name was allocated by the runtime's allocator and has to go back to it. The copy is
    // already made, so a failure to free is only swallowed.
    if (raw_name) (void)take_status(api().AllocatorFree(allocator, raw_name));
    OrtTypeInfo* type = nullptr;
    if (auto err = take_status(type_of(session, i, &type), "read model"))
      return std::unexpected(*err);
    auto info = describe(type, std::move(name));
    // Released before the result is looked at, so that the error path frees it too.
    api().ReleaseTypeInfo(type);
    if (!info) return std::unexpected(info.error());
    out.push_back(std::move(*info));
  }
  return out;
}

// Has no definition of its own: only the element types specialised below can be made into tensors
// or viewed.
template <class T>
constexpr ONNXTensorElementDataType element_of();
template <>
constexpr ONNXTensorElementDataType element_of<float>() {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}
template <>
constexpr ONNXTensorElementDataType element_of<std::int64_t>() {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}
template <>
constexpr ONNXTensorElementDataType element_of<std::int32_t>() {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
}

}  // namespace

// Takes over the status: it is released here and must not be used afterwards. A null status is the
// runtime's way of saying success and gives no error.
std::optional<Error> take_status(OrtStatus* status, std::string_view stage) {
  if (status == nullptr) return std::nullopt;
  Error e;
  e.code = static_cast<int>(api().GetErrorCode(status));
  // The text belongs to the status, so it is copied into the error before the release.
  const char* msg = api().GetErrorMessage(status);
  e.message = msg ? msg : "";
  e.stage = std::string(stage);
  api().ReleaseStatus(status);
  return e;
}

// A dimension of unknown size shows its name when it has one, else its number: a float shape of
// {-1, 80} with the first dimension named N reads tensor(float)[N,80], and without the name
// tensor(float)[-1,80].
std::string ValueInfo::type_text() const {
  if (!is_tensor) return "non-tensor";
  std::string dims;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) dims += ',';
    if (shape[i] < 0 && i < symbolic_shape.size() && !symbolic_shape[i].empty())
      dims += symbolic_shape[i];
    else
      dims += std::to_string(shape[i]);
  }
  return fmt::format("tensor({})[{}]", element_type_name(element_type), dims);
}

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(Value&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)), storage_(std::move(other.storage_)) {}

// The old runtime value goes first, because it may point into the old storage_ that is replaced
// next. Moving the vector keeps its heap buffer in place, so the pointer inside the new value
// stays valid.
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    if (value_) api().ReleaseValue(value_);
    value_ = std::exchange(other.value_, nullptr);
    storage_ = std::move(other.storage_);
  }
  return *this;
}

// The body runs before the members are destroyed, so the runtime value is gone before the buffer
// it may point into.
Value::~Value() {
  if (value_) api().ReleaseValue(value_);
}

// Takes ownership of a value the runtime made. storage_ stays empty since the memory is the
// runtime's own, and a null value gives an empty Value.
Value Value::adopt(OrtValue* value) {
  Value v;
  v.value_ = value;
  return v;
}

namespace {
// The CPUs this process may run on (its affinity, as taskset or a container's cpuset leaves
// it), or none when that can't be read.
std::optional<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's CPU mask does not fit into a cpu_set_t, and then the count is unknown
  // rather than wrong.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  return CPU_COUNT(&set);
}

// A pool size the setup leaves to the runtime: the runtime sizes its pools by the machine's
// cores, not by those the process may use, so on two allowed cores of a larger machine each
// session's pools had a thread for every core of the machine, and their spinning kept the
// process's other threads, and every other program on those cores, from running.
std::optional<int> pool_size(std::optional<int> wanted) {
  // A size given in the setup wins, even when it exceeds the CPUs that may be used.
  if (wanted) return wanted;
  const auto usable = usable_cpus();
  // With 2 usable CPUs out of 16 this gives 2; with all 16 usable it gives nothing and the runtime
  // decides. A hardware_concurrency() of 0, meaning unknown, also leaves it to the runtime.
  if (usable && *usable > 0 && *usable < static_cast<int>(std::thread::hardware_concurrency()))
    return usable;
  return std::nullopt;
}

// Builds a tensor over storage, which the runtime uses in place without copying. The caller must
// keep that buffer alive and unresized for as long as the tensor exists, which is why Value holds
// both.
template <class T>
std::optional<Error> make_tensor(std::vector<std::byte>& storage, std::vector<T> data,
                                 std::vector<std::int64_t> shape, OrtValue** out) {
  // Starting at 1 makes an empty shape a scalar with one value. [2,3] needs 6 values, and a
  // dimension of 0 needs none.
  std::size_t expected_count = 1;
  for (auto d : shape) {
    if (d < 0) return Error{ORT_INVALID_ARGUMENT, "negative tensor dimension", "tensor"};
    expected_count *= static_cast<std::size_t>(d);
  }
  if (expected_count != data.size())
    return Error{ORT_INVALID_ARGUMENT,
                 fmt::format("tensor of {} values does not fill shape [{}]", data.size(),
                             fmt::join(shape, ",")),
                 "tensor"};
  // Everything from here on goes through api(), which dereferences the table without a check.
  if (!runtime()) return runtime().error();
  // At least one byte so that the runtime never sees a null buffer for an empty tensor.
  storage.resize(std::max<std::size_t>(1, data.size() * sizeof(T)));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!data.empty()) std::memcpy(storage.data(), data.data(), data.size() * sizeof(T));
  OrtMemoryInfo* mem = cpu_memory_info();
  if (!mem) return Error{ORT_FAIL, "no CPU memory description", "tensor"};
  // The length passed is that of the data itself, so an empty tensor is described as 0 bytes
  // although its storage holds one.
  return take_status(
      api().CreateTensorWithDataAsOrtValue(mem, storage.data(), data.size() * sizeof(T),
                                           shape.data(), shape.size(), element_of<T>(), out),
      "tensor");
}
}  // namespace

// The buffer and the runtime value are written straight into v. On failure v is dropped with its
// value still null, so only the buffer is freed.
std::expected<Value, Error> Value::tensor_f32(std::vector<float> data,
                                              std::vector<std::int64_t> shape) {
  Value v;
  if (auto err = make_tensor(v.storage_, std::move(data), std::move(shape), &v.value_))
    return std::unexpected(*err);
  return v;
}

std::expected<Value, Error> Value::tensor_i64(std::vector<std::int64_t> data,
                                              std::vector<std::int64_t> shape) {
  Value v;
  if (auto err = make_tensor(v.storage_, std::move(data), std::move(shape), &v.value_))
    return std::unexpected(*err);
  return v;
}

std::expected<Value, Error> Value::tensor_i32(std::vector<std::int32_t> data,
                                              std::vector<std::int64_t> shape) {
  Value v;
  if (auto err = make_tensor(v.storage_, std::move(data), std::move(shape), &v.value_))
    return std::unexpected(*err);
  return v;
}

// An empty value and a failed query both count as not being a tensor.
bool Value::is_tensor() const {
  if (!value_) return false;
  int yes = 0;
  if (take_status(api().IsTensor(value_, &yes))) return false;
  return yes != 0;
}

std::expected<ONNXTensorElementDataType, Error> Value::element_type() const {
  if (!value_) return std::unexpected(Error{ORT_INVALID_ARGUMENT, "empty value", "read tensor"});
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto err = take_status(api().GetTensorTypeAndShape(value_, &info), "read tensor"))
    return std::unexpected(*err);
  ONNXTensorElementDataType t = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  auto err = take_status(api().GetTensorElementType(info, &t), "read tensor");
  // The type info is released before the error is examined, so neither outcome leaks it. shape()
  // and element_count() follow the same order.
  api().ReleaseTensorTypeAndShapeInfo(info);
  if (err) return std::unexpected(*err);
  return t;
}

std::expected<std::vector<std::int64_t>, Error> Value::shape() const {
  if (!value_) return std::unexpected(Error{ORT_INVALID_ARGUMENT, "empty value", "read tensor"});
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto err = take_status(api().GetTensorTypeAndShape(value_, &info), "read tensor"))
    return std::unexpected(*err);
  std::size_t dims = 0;
  std::vector<std::int64_t> out;
  auto err = take_status(api().GetDimensionsCount(info, &dims), "read tensor");
  // The second query runs only when the first gave the number of dimensions; either error is kept
  // until the info has been released.
  if (!err) {
    out.assign(dims, 0);
    err = take_status(api().GetDimensions(info, out.data(), dims), "read tensor");
  }
  api().ReleaseTensorTypeAndShapeInfo(info);
  if (err) return std::unexpected(*err);
  return out;
}

// The count is the product of the dimensions, so a scalar has 1 and a tensor with a dimension of 0
// has none.
std::expected<std::size_t, Error> Value::element_count() const {
  if (!value_) return std::unexpected(Error{ORT_INVALID_ARGUMENT, "empty value", "read tensor"});
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto err = take_status(api().GetTensorTypeAndShape(value_, &info), "read tensor"))
    return std::unexpected(*err);
  std::size_t count = 0;
  auto err = take_status(api().GetTensorShapeElementCount(info, &count), "read tensor");
  api().ReleaseTensorTypeAndShapeInfo(info);
  if (err) return std::unexpected(*err);
  return count;
}

// Common ground of the view functions: they cast the untyped pointer, so the element type has to
// match exactly before one is handed out. Nothing is converted; an int32 tensor read as int64 is
// an error.
std::expected<std::pair<const void*, std::size_t>, Error> Value::raw(
    ONNXTensorElementDataType want) const {
  auto type = element_type();
  if (!type) return std::unexpected(type.error());
  if (*type != want)
    return std::unexpected(Error{ORT_INVALID_ARGUMENT,
                                 fmt::format("Unexpected tensor element type: expected {}, got {}",
                                             element_type_name(want), element_type_name(*type)),
                                 "read tensor"});
  auto count = element_count();
  if (!count) return std::unexpected(count.error());
  void* data = nullptr;
  if (auto err = take_status(api().GetTensorMutableData(value_, &data), "read tensor"))
    return std::unexpected(*err);
  // Points into the tensor's own memory, so the views made from it end with the Value.
  return std::pair<const void*, std::size_t>{data, *count};
}

template <>
std::expected<std::span<const float>, Error> Value::view<float>() const {
  auto r = raw(element_of<float>());
  if (!r) return std::unexpected(r.error());
  return std::span<const float>(static_cast<const float*>(r->first), r->second);
}
template <>
std::expected<std::span<const std::int64_t>, Error> Value::view<std::int64_t>() const {
  auto r = raw(element_of<std::int64_t>());
  if (!r) return std::unexpected(r.error());
  return std::span<const std::int64_t>(static_cast<const std::int64_t*>(r->first), r->second);
}
template <>
std::expected<std::span<const std::int32_t>, Error> Value::view<std::int32_t>() const {
  auto r = raw(element_of<std::int32_t>());
  if (!r) return std::unexpected(r.error());
  return std::span<const std::int32_t>(static_cast<const std::int32_t*>(r->first), r->second);
}

// ---------------------------------------------------------------------------------------------
// Session

Session::Session(Session&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

// Releases the session held so far before taking over the other. The source is left with a null
// session, and run() on it answers "session not loaded".
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (session_) api().ReleaseSession(session_);
    session_ = std::exchange(other.session_, nullptr);
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

Session::~Session() {
  if (session_) api().ReleaseSession(session_);
}

// Applies the setup to fresh session options, then loads the model from its path or from edited
// bytes, and finally reads the inputs and outputs. A step that fails returns at once with its own
// stage.
std::expected<Session, Error> Session::create(const std::filesystem::path& model,
                                              const SessionSetup& setup) {
  // Has to come before environment(), which already calls through the table.
  if (!runtime()) return std::unexpected(runtime().error());
  std::optional<Error> env_error;
  OrtEnv* env = environment(env_error);
  if (!env) return std::unexpected(*env_error);

  OrtSessionOptions* options = nullptr;
  if (auto err = take_status(api().CreateSessionOptions(&options), "create session options"))
    return std::unexpected(*err);
  // Frees the options on every way out, the successful one included, since a built session no
  // longer needs them.
  struct OptionsGuard {
    OrtSessionOptions* o;
    ~OptionsGuard() { api().ReleaseSessionOptions(o); }
  } guard{options};

  // The 1.21 header has no name for level 3 (it stops at ORT_ENABLE_ALL = 99).
  if (auto err = take_status(
          api().SetSessionGraphOptimizationLevel(
              options, static_cast<GraphOptimizationLevel>(setup.graph_optimization_level)),
          "set graph optimization level"))
    return std::unexpected(*err);
  // Without a number nothing is set, and the runtime keeps its own default pool size.
  if (const auto intra = pool_size(setup.intra_op_threads)) {
    if (auto err = take_status(api().SetIntraOpNumThreads(options, *intra), "set intra-op threads"))
      return std::unexpected(*err);
  }
  if (const auto inter = pool_size(setup.inter_op_threads)) {
    if (auto err = take_status(api().SetInterOpNumThreads(options, *inter), "set inter-op threads"))
      return std::unexpected(*err);
  }
  // A pool worker spins for a while after each operator waiting for the next; a recording runs
  // the decoder step by step, dozens of small runs a second, so its workers spun most of the time
  // and on two or more allowed cores a recording cost several times what it costs on one.
  if (!setup.spinning) {
    // Configuration entries are strings, so spinning is turned off with "0". Both pools have their
    // own key.
    for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"})
      if (auto err = take_status(api().AddSessionConfigEntry(options, key, "0"), "stop spinning"))
        return std::unexpected(*err);
  }
  if (setup.execution_mode) {
    if (auto err = take_status(api().SetSessionExecutionMode(options, *setup.execution_mode),
                               "set execution mode"))
      return std::unexpected(*err);
  }
  // The name is that of a symbolic dimension in the model, as ValueInfo::symbolic_shape lists it,
  // not the name of an input.
  for (const auto& [name, size] : setup.fixed_dimensions) {
    if (auto err = take_status(api().AddFreeDimensionOverrideByName(options, name.c_str(), size),
                               "fix dimension"))
      return std::unexpected(*err);
  }
  if (!setup.cpu_memory_arena) {
    if (auto err = take_status(api().DisableCpuMemArena(options), "disable memory arena"))
      return std::unexpected(*err);
  }
  if (setup.honour_accelerator) {
    // The choice of an accelerator never fails the load: 2 to 8 give a warning and the session is
    // built for the CPU, while other values pass silently.
    std::uint8_t wanted = accel::ort_accelerator();
    if (wanted >= 2 && wanted <= 8)
      builder_log()->warn(
          "{} execution provider requested, but this build has no {} support; using the CPU",
          accel::accelerator_name(wanted), accel::accelerator_name(wanted));
  }
  if (setup.append_cpu_provider_without_arena) {
    // The 0 tells the provider not to use its memory arena.
    if (auto err = take_status(runtime()->append_cpu_provider(options, 0), "append CPU provider"))
      return std::unexpected(*err);
  }
  if (setup.check_path_first) {
    // Asked ahead of the runtime so that a missing model gets a message and stage of its own. The
    // error_code overloads keep the file system from throwing.
    std::error_code ec;
    (void)std::filesystem::status(model, ec);
    if (ec || !std::filesystem::exists(model, ec))
      return std::unexpected(Error{ORT_NO_SUCHFILE,
                                   fmt::format("File at `{}` does not exist", model.string()),
                                   "check model path"});
  }

  // The runtime writes the new session straight into s, so a later failure, such as in reading the
  // inputs, releases it through the destructor.
  Session s;
  if (setup.fixed_int64_inputs.empty()) {
    if (auto err = take_status(api().CreateSession(env, model.c_str(), options, &s.session_),
                               "create session"))
      return std::unexpected(*err);
  } else {
    auto bytes = util::read_file(model);
    if (!bytes)
      return std::unexpected(Error{
          ORT_NO_SUCHFILE, fmt::format("{}: {}", model.string(), bytes.error()), "fix input"});
    std::string edited = std::move(*bytes);
    // Each edit works on the result of the one before, so several inputs can be fixed. One that
    // does not fit fails the whole creation.
    for (const auto& [name, value] : setup.fixed_int64_inputs) {
      auto next = fix_int64_input(edited, name, value);
      if (!next) return std::unexpected(Error{ORT_INVALID_GRAPH, next.error(), "fix input"});
      edited = std::move(*next);
    }
    // edited must stay alive until this call has parsed it.
    if (auto err = take_status(
            api().CreateSessionFromArray(env, edited.data(), edited.size(), options, &s.session_),
            "create session"))
      return std::unexpected(*err);
  }
  // Read from the built session rather than from the file, so inputs that were fixed above no
  // longer appear.
  auto inputs = list_values(s.session_, api().SessionGetInputCount, api().SessionGetInputName,
                            api().SessionGetInputTypeInfo);
  if (!inputs) return std::unexpected(inputs.error());
  auto outputs = list_values(s.session_, api().SessionGetOutputCount, api().SessionGetOutputName,
                             api().SessionGetOutputTypeInfo);
  if (!outputs) return std::unexpected(outputs.error());
  s.inputs_ = std::move(*inputs);
  s.outputs_ = std::move(*outputs);
  if (setup.log_inputs_outputs) {
    for (const auto& in : s.inputs_)
      builder_log()->info("Model input: name={}, type={}", in.name, in.type_text());
    for (const auto& out : s.outputs_)
      builder_log()->info("Model output: name={}, type={}", out.name, out.type_text());
  }
  return s;
}

// Compares names exactly and returns null when none matches. The pointer leads into inputs_, so it
// must not be used after the session is destroyed or assigned to.
const ValueInfo* Session::find_input(std::string_view name) const {
  for (const auto& v : inputs_)
    if (v.name == name) return &v;
  return nullptr;
}

const ValueInfo* Session::find_output(std::string_view name) const {
  for (const auto& v : outputs_)
    if (v.name == name) return &v;
  return nullptr;
}

// Feeds the named values and returns the outputs in the order of output_names. The input values
// are only borrowed and must stay alive until the call returns.
std::expected<std::vector<Value>, Error> Session::run(
    std::span<const std::pair<std::string_view, const Value*>> inputs,
    std::span<const std::string_view> output_names) const {
  if (!session_) return std::unexpected(Error{ORT_FAIL, "session not loaded", "run"});
  // A string_view need not end in a null character, which the C API requires, so the names are
  // copied into strings first.
  std::vector<std::string> in_names_store;
  in_names_store.reserve(inputs.size());
  std::vector<const char*> in_names;
  std::vector<const OrtValue*> in_values;
  for (const auto& [name, value] : inputs) {
    in_names_store.emplace_back(name);
    in_values.push_back(value ? value->get() : nullptr);
  }
  // The pointers are taken only once all strings are in place: if the vector grew, short strings
  // would move and earlier pointers would dangle.
  for (const auto& n : in_names_store) in_names.push_back(n.c_str());
  std::vector<std::string> out_names_store(output_names.begin(), output_names.end());
  std::vector<const char*> out_names;
  for (const auto& n : out_names_store) out_names.push_back(n.c_str());
  // A null entry asks the runtime to allocate that output itself.
  std::vector<OrtValue*> out_values(out_names.size(), nullptr);
  auto err =
      take_status(api().Run(session_, nullptr, in_names.data(), in_values.data(), in_values.size(),
                            out_names.data(), out_names.size(), out_values.data()),
                  "run");
  std::vector<Value> out;
  out.reserve(out_values.size());
  // Adopted before the error is checked, so outputs that exist after a failed run are released as
  // well.
  for (OrtValue* v : out_values) out.push_back(Value::adopt(v));
  if (err) return std::unexpected(*err);
  return out;
}

// ---------------------------------------------------------------------------------------------

namespace session {

std::expected<Session, Error> create_session(const std::filesystem::path& model) {
  return Session::create(model, SessionSetup{});
}

// Chooses the file for a quantization: "encoder" with Int8 gives encoder.int8.onnx when that
// exists, else encoder.onnx with a warning. The plain name is returned without checking that it
// exists, so a missing file shows up only when the session is created.
std::filesystem::path resolve_model_path(const std::filesystem::path& folder, std::string_view name,
                                         Quantization q) {
  auto full = folder / fmt::format("{}.onnx", name);
  if (q == Quantization::Full) return full;
  std::string_view suffix = q == Quantization::Fp16   ? "fp16"
                            : q == Quantization::Int8 ? "int8"
                                                      : "int4";
  auto candidate = folder / fmt::format("{}.{}.onnx", name, suffix);
  std::error_code ec;
  // With the error_code overload, a folder that cannot be read leads to the fallback instead of an
  // exception.
  auto st = std::filesystem::status(candidate, ec);
  if (!ec && std::filesystem::exists(st)) {
    builder_log()->info("Loading {} model: {}", suffix, candidate.string());
    return candidate;
  }
  builder_log()->warn("{} model not found at {}, falling back to {}.onnx", suffix,
                      candidate.string(), name);
  return full;
}

}  // namespace session
}  // namespace onnx
}  // namespace quill::engine
