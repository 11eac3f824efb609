#include "engine/whisper_runner.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <system_error>

#include <dlfcn.h>
#include <fmt/format.h>
#include <ggml-backend.h>
#include <link.h>
#include <spdlog/spdlog.h>
#include <whisper.h>

#include "util/log.h"
#include "util/text.h"

#ifndef QUILL_WHISPER_VERSION
#error "QUILL_WHISPER_VERSION must name the whisper.cpp version of the headers"
#endif

namespace quill::engine::whisper_cpp {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("runners::whisper_cpp");
  return l;
}
}  // namespace

std::string_view expected_version() { return QUILL_WHISPER_VERSION; }

namespace {

// whisper.cpp and ggml report through one log callback. Their lines go to our log at debug level
// (warnings and errors at theirs), and the error lines of the current call on this thread are
// kept, so that a failure can say what whisper.cpp said.
thread_local std::string t_errors;
thread_local bool t_continues_error = false;

void on_whisper_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  std::string_view line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const bool error =
      level == GGML_LOG_LEVEL_ERROR || (level == GGML_LOG_LEVEL_CONT && t_continues_error);
  if (level != GGML_LOG_LEVEL_CONT) t_continues_error = level == GGML_LOG_LEVEL_ERROR;
  if (line.empty()) return;
  if (error) {
    if (!t_errors.empty() && level != GGML_LOG_LEVEL_CONT) t_errors += "; ";
    t_errors += line;
    log()->warn("whisper.cpp: {}", line);
  } else if (level == GGML_LOG_LEVEL_WARN) {
    log()->warn("whisper.cpp: {}", line);
  } else {
    log()->debug("whisper.cpp: {}", line);
  }
}

// The error lines whisper.cpp logged on this thread since the last call, then none.
std::string take_errors() {
  std::string out = util::to_utf8(util::to_u32(t_errors));
  t_errors.clear();
  t_continues_error = false;
  return out;
}

// "<what>", or "<what>: <whisper.cpp's error lines>" when it logged any.
std::string with_errors(std::string what) {
  auto errors = take_errors();
  if (!errors.empty()) what += ": " + errors;
  return what;
}

// GPU back ends ggml may build as modules beside its library (the CPU ones excluded).
bool has_gpu_back_end(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    for (std::string_view gpu : {"cuda", "hip", "vulkan", "sycl", "opencl", "musa", "cann", "metal",
                                 "webgpu", "virtgpu"}) {
      if (name.starts_with(fmt::format("libggml-{}", gpu)) && name.ends_with(".so")) return true;
    }
  }
  return false;
}

std::atomic<bool> g_library_tried{false};

}  // namespace

// The functions we call, resolved from the loaded library (ggml's come in with it).
struct Library {
  void* handle = nullptr;
  decltype(&::whisper_version) version = nullptr;
  decltype(&::whisper_context_default_params) context_default_params = nullptr;
  decltype(&::whisper_init_from_file_with_params_no_state) init_from_file_no_state = nullptr;
  decltype(&::whisper_is_multilingual) is_multilingual = nullptr;
  decltype(&::whisper_init_state) init_state = nullptr;
  decltype(&::whisper_full_default_params) full_default_params = nullptr;
  decltype(&::whisper_full_with_state) full_with_state = nullptr;
  decltype(&::whisper_full_n_segments_from_state) n_segments = nullptr;
  decltype(&::whisper_full_get_segment_text_from_state) segment_text = nullptr;
  decltype(&::whisper_full_get_segment_t0_from_state) segment_t0 = nullptr;
  decltype(&::whisper_full_get_segment_t1_from_state) segment_t1 = nullptr;
  decltype(&::whisper_full_get_segment_no_speech_prob_from_state) segment_no_speech = nullptr;
  decltype(&::whisper_free_state) free_state = nullptr;
  decltype(&::whisper_free) free = nullptr;
  decltype(&::ggml_backend_dev_count) dev_count = nullptr;
  decltype(&::ggml_backend_dev_get) dev_get = nullptr;
  decltype(&::ggml_backend_dev_type) dev_type = nullptr;
  decltype(&::ggml_backend_dev_description) dev_description = nullptr;
  decltype(&::ggml_backend_dev_memory) dev_memory = nullptr;
  decltype(&::ggml_backend_load_all_from_path) load_all_from_path = nullptr;
  decltype(&::whisper_log_set) log_set = nullptr;

  ~Library() {
    if (handle) dlclose(handle);
  }
};

namespace {

// The folder of the library `lib` was resolved from (found through one of its own symbols), or
// nothing when it is not known as an absolute path.
std::filesystem::path library_folder(const Library& lib) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(lib.version), &info) || !info.dli_fname) return {};
  std::filesystem::path file(info.dli_fname);
  // A library found through a relative search path names a folder relative to the working
  // folder, which says nothing about where the library lies.
  if (!file.is_absolute()) return {};
  return file.parent_path();
}

}  // namespace

std::filesystem::path loader_folder() {
  // This code's own object (the program, or the desktop library of an install folder), found
  // through one of its functions, and its handle for the loader's questions.
  Dl_info info{};
  link_map* own = nullptr;
  if (!dladdr1(reinterpret_cast<void*>(&loader_folder), &info, reinterpret_cast<void**>(&own),
               RTLD_DL_LINKMAP) ||
      !own)
    return {};
  void* handle = nullptr;
  void* program = dlopen(nullptr, RTLD_LAZY);
  link_map* program_map = nullptr;
  if (program && dlinfo(program, RTLD_DI_LINKMAP, &program_map) == 0 && program_map == own) {
    handle = program;
  } else {
    if (program) dlclose(program);
    program = nullptr;
    if (own->l_name && *own->l_name) handle = dlopen(own->l_name, RTLD_LAZY | RTLD_NOLOAD);
  }
  if (!handle) return {};
  std::filesystem::path found;
  Dl_serinfo size{};
  if (dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<std::max_align_t> room(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* list = reinterpret_cast<Dl_serinfo*>(room.data());
    *list = size;
    if (dlinfo(handle, RTLD_DI_SERINFO, list) == 0) {
      for (unsigned i = 0; i < list->dls_cnt && found.empty(); ++i) {
        const char* name = list->dls_serpath[i].dls_name;
        if (!name || *name != '/') continue;  // a relative entry names the working folder
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::path(name) / LIBRARY_NAME, ec)) found = name;
      }
    }
  }
  dlclose(handle);
  return found;
}

std::vector<std::filesystem::path> back_end_folders(const std::filesystem::path& library_dir) {
  std::vector<std::filesystem::path> out;
  if (library_dir.is_absolute()) out.push_back(library_dir);
  std::filesystem::path system(SYSTEM_BACK_END_DIR);
  if (std::find(out.begin(), out.end(), system) == out.end()) out.push_back(std::move(system));
  return out;
}

std::expected<std::shared_ptr<const Library>, std::string> load_library(const std::string& name) {
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return std::unexpected(fmt::format("whisper.cpp is not installed ({} could not be loaded: {})",
                                       name, why ? why : "unknown error"));
  }
  auto lib = std::make_shared<Library>();
  lib->handle = handle;
  std::string missing;
  auto resolve = [&](auto& fn, const char* symbol) {
    dlerror();
    void* p = dlsym(handle, symbol);
    if (!p) {
      if (!missing.empty()) missing += ", ";
      missing += symbol;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  resolve(lib->version, "whisper_version");
  if (!lib->version)
    return std::unexpected(fmt::format(
        "whisper.cpp at {} is not usable: it does not report its version (version {} needed)", name,
        expected_version()));
  const char* found = lib->version();
  std::string found_version = found ? found : "";
  if (found_version != expected_version())
    return std::unexpected(fmt::format("whisper.cpp {} is installed, but version {} is needed",
                                       found_version, expected_version()));
  resolve(lib->context_default_params, "whisper_context_default_params");
  resolve(lib->init_from_file_no_state, "whisper_init_from_file_with_params_no_state");
  resolve(lib->is_multilingual, "whisper_is_multilingual");
  resolve(lib->init_state, "whisper_init_state");
  resolve(lib->full_default_params, "whisper_full_default_params");
  resolve(lib->full_with_state, "whisper_full_with_state");
  resolve(lib->n_segments, "whisper_full_n_segments_from_state");
  resolve(lib->segment_text, "whisper_full_get_segment_text_from_state");
  resolve(lib->segment_t0, "whisper_full_get_segment_t0_from_state");
  resolve(lib->segment_t1, "whisper_full_get_segment_t1_from_state");
  resolve(lib->segment_no_speech, "whisper_full_get_segment_no_speech_prob_from_state");
  resolve(lib->free_state, "whisper_free_state");
  resolve(lib->free, "whisper_free");
  resolve(lib->dev_count, "ggml_backend_dev_count");
  resolve(lib->dev_get, "ggml_backend_dev_get");
  resolve(lib->dev_type, "ggml_backend_dev_type");
  resolve(lib->dev_description, "ggml_backend_dev_description");
  resolve(lib->dev_memory, "ggml_backend_dev_memory");
  resolve(lib->load_all_from_path, "ggml_backend_load_all_from_path");
  resolve(lib->log_set, "whisper_log_set");
  if (!missing.empty())
    return std::unexpected(
        fmt::format("whisper.cpp at {} is not usable: missing {}", name, missing));
  lib->log_set(on_whisper_log, nullptr);

  // whisper.cpp does not load ggml's back ends (the CPU one included) itself. They are taken
  // from the folder the library came from, else from the system's back-end folder; never by
  // ggml's own search, which also looks in the working folder.
  if (lib->dev_count() == 0) {
    const auto folders = back_end_folders(library_folder(*lib));
    for (const auto& folder : folders) {
      std::error_code ec;
      if (!std::filesystem::is_directory(folder, ec)) continue;
      lib->load_all_from_path(folder.c_str());
      if (lib->dev_count() > 0) break;
    }
    take_errors();
    if (lib->dev_count() == 0) {
      std::string searched;
      for (const auto& folder : folders) {
        if (!searched.empty()) searched += ", ";
        searched += folder.string();
      }
      return std::unexpected(fmt::format(
          "whisper.cpp at {} is not usable: ggml found no back end (libggml-cpu-*.so) to run on "
          "in {}",
          name, searched));
    }
  }
  return std::shared_ptr<const Library>(std::move(lib));
}

std::expected<std::shared_ptr<const Library>, std::string> library() {
  static const auto loaded = [] {
    g_library_tried.store(true);
    auto lib = load_library(LIBRARY_NAME);
    if (!lib) log()->info("{}", lib.error());
    return lib;
  }();
  return loaded;
}

// ---------------------------------------------------------------------------------------------

TranscribeResult<WhisperEngine> WhisperEngine::load(const std::filesystem::path& path) {
  return load_with_params(path, WhisperLoadParams{});
}

TranscribeResult<WhisperEngine> WhisperEngine::load_with_params(const std::filesystem::path& path,
                                                                const WhisperLoadParams& params) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path))
    return std::unexpected(TranscribeError::model_not_found(path.string()));

  // What runs the model is missing or unusable: the model itself is not at fault.
  auto lib = library();
  if (!lib) return std::unexpected(TranscribeError::other(lib.error()));
  const Library& L = **lib;

  int device = 0;
  if (params.use_gpu) {
    if (params.gpu_device == -1) {
      device = gpu::auto_select_gpu_device();
    } else {
      log()->info("Using user-selected GPU device {}", params.gpu_device);
      device = params.gpu_device;
    }
  }
  whisper_context_params cparams = L.context_default_params();
  cparams.use_gpu = params.use_gpu;
  cparams.flash_attn = params.flash_attn;
  cparams.gpu_device = device;
  cparams.dtw_token_timestamps = false;

  take_errors();
  whisper_context* ctx = L.init_from_file_no_state(path.string().c_str(), cparams);
  if (!ctx)
    return std::unexpected(TranscribeError::inference(with_errors(
        fmt::format("failed to create the whisper.cpp context from {}", path.string()))));
  auto lib_ref = *lib;
  std::shared_ptr<whisper_context> context(ctx,
                                           [lib_ref](whisper_context* c) { lib_ref->free(c); });
  const bool multilingual = L.is_multilingual(ctx) != 0;
  whisper_state* st = L.init_state(ctx);
  if (!st)
    return std::unexpected(
        TranscribeError::inference(with_errors("failed to create the whisper.cpp decoding state")));
  take_errors();
  // The state keeps the context (and the library) alive until it is freed.
  std::shared_ptr<whisper_state> state(
      st, [lib_ref, context](whisper_state* s) { lib_ref->free_state(s); });

  WhisperEngine e;
  e.lib_ = lib_ref;
  e.context_ = std::move(context);
  e.state_ = std::move(state);
  e.multilingual_ = multilingual;
  return e;
}

TranscribeResult<TranscriptionResult> WhisperEngine::transcribe_with(std::span<const float> samples,
                                                                     const WhisperParams& params) {
  const Library& L = *lib_;
  whisper_full_params p = L.full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = 3;
  p.beam_search.patience = -1.0f;
  p.language = params.language ? params.language->c_str() : nullptr;
  p.translate = params.translate;
  p.print_special = params.print_special;
  p.print_progress = params.print_progress;
  p.print_realtime = params.print_realtime;
  p.print_timestamps = params.print_timestamps;
  p.suppress_blank = params.suppress_blank;
  p.suppress_nst = params.suppress_nst;
  p.no_speech_thold = params.no_speech_thold;
  if (params.n_threads > 0) p.n_threads = params.n_threads;
  if (params.initial_prompt) p.initial_prompt = params.initial_prompt->c_str();

  take_errors();
  int rc = L.full_with_state(context_.get(), state_.get(), p, samples.data(),
                             static_cast<int>(samples.size()));
  if (rc != 0)
    return std::unexpected(TranscribeError::inference(
        with_errors(fmt::format("failed to run the transcription (code {})", rc))));
  take_errors();

  TranscriptionResult result;
  result.segments.emplace();
  std::string full;
  const int n = L.n_segments(state_.get());
  for (int i = 0; i < n; ++i) {
    const char* text = L.segment_text(state_.get(), i);
    if (!text)
      return std::unexpected(
          TranscribeError::inference(fmt::format("segment {} out of bounds", i)));
    std::string t = text;
    if (util::to_utf8(util::to_u32(t)) != t)
      return std::unexpected(
          TranscribeError::inference("Invalid UTF-8 detected in a string from Whisper."));
    Segment s;
    s.start = static_cast<float>(L.segment_t0(state_.get(), i)) / 100.0f;
    s.end = static_cast<float>(L.segment_t1(state_.get(), i)) / 100.0f;
    s.no_speech_prob = L.segment_no_speech(state_.get(), i);
    full += t;
    s.text = std::move(t);
    result.segments->push_back(std::move(s));
  }
  result.text = util::trim(full);
  return result;
}

// ---------------------------------------------------------------------------------------------

namespace gpu {

std::vector<GpuDevice> list_gpu_devices() {
  std::vector<GpuDevice> out;
  // Asking must not load whisper.cpp into a process that has no use for it (the hardware probe
  // runs at every start): unless it is loaded already, it is loaded only when a GPU back end lies
  // beside the library the loader would take (lib/ of the install folder, the dependency cache in
  // the build tree). The bundled build has none, so the list is empty then.
  if (!g_library_tried.load()) {
    void* loaded = dlopen(LIBRARY_NAME, RTLD_LAZY | RTLD_NOLOAD);
    if (loaded) dlclose(loaded);
    if (!loaded && !has_gpu_back_end(loader_folder())) return out;
  }
  auto lib = library();
  if (!lib) return out;
  const Library& L = **lib;
  const std::size_t count = L.dev_count();
  for (std::size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t dev = L.dev_get(i);
    if (!dev) continue;
    auto type = L.dev_type(dev);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    GpuDevice d;
    d.id = static_cast<std::int32_t>(out.size());
    const char* desc = L.dev_description(dev);
    d.name = desc ? util::to_utf8(util::to_u32(desc)) : fmt::format("GPU {}", d.id);
    std::size_t free_b = 0, total_b = 0;
    L.dev_memory(dev, &free_b, &total_b);
    d.free_memory = free_b;
    d.total_memory = total_b;
    d.integrated = type != GGML_BACKEND_DEVICE_TYPE_GPU;
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<GpuDevice> choose_device(const std::vector<GpuDevice>& devices) {
  std::optional<GpuDevice> best;
  for (const auto& d : devices) {
    if (!best || std::pair(!d.integrated, d.total_memory) >=
                     std::pair(!best->integrated, best->total_memory))
      best = d;
  }
  return best;
}

std::int32_t auto_select_gpu_device() {
  auto best = choose_device(list_gpu_devices());
  if (!best) return 0;
  log()->info("Auto-selected GPU device {} '{}' ({}, {} MB VRAM)", best->id, best->name,
              best->integrated ? "Integrated" : "Dedicated", best->total_memory / (1u << 20));
  return best->id;
}

}  // namespace gpu
}  // namespace quill::engine::whisper_cpp
