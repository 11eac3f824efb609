// Test-only stand-in for libwhisper.so.1: the whisper.cpp and ggml functions the Whisper runner
// resolves, answering from a script, so the runner and its adapter can be checked end to end on
// a machine without whisper.cpp.
//
// A "model file" is text: a first line "multilingual" or "english", then one segment per line:
// "<t0 centiseconds> <t1 centiseconds> <no-speech probability> <text>". A file whose first line
// is "broken" fails to load. The test drives the rest through the fake_whisper_* functions.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <whisper.h>

#ifndef QUILL_WHISPER_VERSION
#error "QUILL_WHISPER_VERSION must be defined"
#endif

namespace {

struct FakeSegment {
  long long t0 = 0, t1 = 0;
  float no_speech = 0;
  std::string text;
};

struct FakeDevice {
  std::string description;
  // Keeps a null description apart from an empty one, so a test can offer a device that has no
  // description.
  bool has_description = true;
  enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
  size_t total = 0, free = 0;
};

// Holds the added devices without the CPU. The CPU takes device index 0, so index n refers to
// g_devices[n - 1]. Nothing here empties the list, so devices stay for the life of the library.
std::vector<FakeDevice> g_devices;
// Whether the CPU device is there: 1 always, 0 never, 2 once back ends were loaded from a folder.
int g_cpu = 1;
// The folders back ends were asked for, one per line; "(ggml's own search)" for a load of all.
std::string g_back_end_calls;
ggml_log_callback g_log = nullptr;
void* g_log_data = nullptr;
std::string g_version = QUILL_WHISPER_VERSION;

// What the last whisper_full_with_state call was given.
struct LastCall {
  int calls = 0;
  // Fields such as this one start at values no normal call would pass, so a test can tell that
  // nothing has been recorded yet.
  int strategy = -1;
  int beam_size = 0;
  float patience = 0;
  std::string language;  // "<none>" when no language
  std::string prompt;    // "<none>" when no prompt
  float no_speech_thold = 0;
  int n_threads = 0;
  bool suppress_blank = false, suppress_nst = false, translate = true, print_special = true;
  int n_samples = 0;
  // These two and gpu_device are filled when a model loads, not by the transcription call.
  bool use_gpu = false, flash_attn = false;
  int gpu_device = -2;
  // Running totals, raised by each init and lowered by each free; both return to 0 once the runner
  // has released everything.
  int states_alive = 0, contexts_alive = 0;
} g_last;

}  // namespace

// whisper.h only declares this type, which leaves the library free to define it. The scripted
// segments live here and are copied into a state by each successful run.
struct whisper_context {
  bool multilingual = false;
  std::vector<FakeSegment> segments;
};
struct whisper_state {
  // Not owned: the context must stay alive for as long as the state is used to transcribe.
  whisper_context* ctx = nullptr;
  std::vector<FakeSegment> result;
};
struct ggml_backend_device {
  int index;
};

extern "C" {

// ---- test controls ---------------------------------------------------------------------------

__attribute__((visibility("default"))) void fake_whisper_set_version(const char* v) {
  g_version = v;
}

__attribute__((visibility("default"))) void fake_whisper_add_device(const char* description,
                                                                    int type, size_t total_mb) {
  FakeDevice d;
  d.has_description = description != nullptr;
  // A std::string can't be built from null, so the missing description is stored as "" and the
  // flag above remembers the difference.
  d.description = description ? description : "";
  d.type = static_cast<enum ggml_backend_dev_type>(type);
  // Megabytes to bytes: 8192 becomes 8589934592, of which half is reported as free.
  d.total = total_mb << 20;
  d.free = d.total / 2;
  g_devices.push_back(d);
}

// Also empties the record of back-end loads. Mode 2 turns into 1 after a load from a folder, so a
// test that needs it again must set it again.
__attribute__((visibility("default"))) void fake_whisper_set_cpu(int mode) {
  g_cpu = mode;
  g_back_end_calls.clear();
}

__attribute__((visibility("default"))) void fake_whisper_back_end_calls(char* out, size_t size) {
  std::strncpy(out, g_back_end_calls.c_str(), size - 1);
  // strncpy adds no terminator when it cuts the text short. `size` must be at least 1, since size
  // - 1 would wrap round at 0.
  out[size - 1] = '\0';
}

// Fills `out` with "key=value" lines describing the last transcription call.
__attribute__((visibility("default"))) void fake_whisper_last_call(char* out, size_t size) {
  // Flags are printed as 0 or 1 and a patience of 1.0 as "1", so a test has to compare with those
  // forms.
  std::ostringstream s;
  s << "calls=" << g_last.calls << "\nstrategy=" << g_last.strategy
    << "\nbeam_size=" << g_last.beam_size << "\npatience=" << g_last.patience
    << "\nlanguage=" << g_last.language << "\nprompt=" << g_last.prompt
    << "\nno_speech_thold=" << g_last.no_speech_thold << "\nn_threads=" << g_last.n_threads
    << "\nsuppress_blank=" << g_last.suppress_blank << "\nsuppress_nst=" << g_last.suppress_nst
    << "\ntranslate=" << g_last.translate << "\nprint_special=" << g_last.print_special
    << "\nn_samples=" << g_last.n_samples << "\nuse_gpu=" << g_last.use_gpu
    << "\nflash_attn=" << g_last.flash_attn << "\ngpu_device=" << g_last.gpu_device
    << "\nstates_alive=" << g_last.states_alive << "\ncontexts_alive=" << g_last.contexts_alive
    << "\n";
  std::strncpy(out, s.str().c_str(), size - 1);
  out[size - 1] = '\0';
}

// ---- whisper.cpp -----------------------------------------------------------------------------

const char* whisper_version(void) { return g_version.c_str(); }

void whisper_log_set(ggml_log_callback callback, void* user_data) {
  g_log = callback;
  g_log_data = user_data;
}

struct whisper_context_params whisper_context_default_params(void) {
  whisper_context_params p{};
  p.use_gpu = true;
  p.flash_attn = false;
  p.gpu_device = 0;
  p.dtw_token_timestamps = true;  // so the runner must switch it off
  return p;
}

struct whisper_context* whisper_init_from_file_with_params_no_state(
    const char* path, struct whisper_context_params params) {
  std::ifstream in(path);
  if (!in) return nullptr;
  std::string first;
  std::getline(in, first);
  // A runner that leaves the timestamp option at its default fails here just as with a broken
  // file, so forgetting to switch it off can't pass unnoticed.
  if (first == "broken" || params.dtw_token_timestamps) {
    if (g_log) {
      g_log(GGML_LOG_LEVEL_INFO, "fake_model_load: loading model\n", g_log_data);
      // The message arrives in two pieces, the second at the CONT level, so the receiver has to
      // join them into "invalid model data (broken)" before it has a whole line.
      g_log(GGML_LOG_LEVEL_ERROR, "fake_model_load: invalid model data ", g_log_data);
      g_log(GGML_LOG_LEVEL_CONT, "(broken)\n", g_log_data);
      g_log(GGML_LOG_LEVEL_ERROR, "fake_init: failed to load model\n", g_log_data);
    }
    return nullptr;
  }
  auto* ctx = new whisper_context;
  ctx->multilingual = first == "multilingual";
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    FakeSegment s;
    // "0 150 0.1 Hello" gives t0 0, t1 150 (1.5 s), a probability of 0.1 and the rest of the line,
    // " Hello".
    ls >> s.t0 >> s.t1 >> s.no_speech;
    std::getline(ls, s.text);
    // Removes only the separating space; a second one stays, so a script can produce text that
    // begins with a space.
    if (!s.text.empty() && s.text[0] == ' ') s.text.erase(0, 1);
    ctx->segments.push_back(s);
  }
  // Recorded only after a successful load, so a failed one leaves the previous model's values in
  // place.
  g_last.use_gpu = params.use_gpu;
  g_last.flash_attn = params.flash_attn;
  g_last.gpu_device = params.gpu_device;
  ++g_last.contexts_alive;
  return ctx;
}

int whisper_is_multilingual(struct whisper_context* ctx) { return ctx->multilingual ? 1 : 0; }

struct whisper_state* whisper_init_state(struct whisper_context* ctx) {
  auto* s = new whisper_state;
  s->ctx = ctx;
  ++g_last.states_alive;
  return s;
}

void whisper_free_state(struct whisper_state* state) {
  --g_last.states_alive;
  delete state;
}

void whisper_free(struct whisper_context* ctx) {
  --g_last.contexts_alive;
  delete ctx;
}

struct whisper_full_params whisper_full_default_params(enum whisper_sampling_strategy strategy) {
  whisper_full_params p{};
  p.strategy = strategy;
  p.n_threads = 4;
  p.translate = true;  // defaults the runner must override
  p.print_special = true;
  p.no_speech_thold = 0.6f;
  p.beam_search.beam_size = 5;
  p.beam_search.patience = 1.0f;
  return p;
}

int whisper_full_with_state(struct whisper_context*, struct whisper_state* state,
                            struct whisper_full_params p, const float*, int n_samples) {
  // Counted and recorded before the scripted failure, so a test can also inspect a call that
  // failed. Strings are copied because the caller's pointers need not outlast the call.
  ++g_last.calls;
  g_last.strategy = p.strategy;
  g_last.beam_size = p.beam_search.beam_size;
  g_last.patience = p.beam_search.patience;
  g_last.language = p.language ? p.language : "<none>";
  g_last.prompt = p.initial_prompt ? p.initial_prompt : "<none>";
  g_last.no_speech_thold = p.no_speech_thold;
  g_last.n_threads = p.n_threads;
  g_last.suppress_blank = p.suppress_blank;
  g_last.suppress_nst = p.suppress_nst;
  g_last.translate = p.translate;
  g_last.print_special = p.print_special;
  g_last.n_samples = n_samples;
  if (n_samples == 12345) return -7;  // a scripted failure
  // The audio is never read: the result is the model file's segments, whatever the samples. After
  // a failure the state keeps its earlier result.
  state->result = state->ctx->segments;
  return 0;
}

int whisper_full_n_segments_from_state(struct whisper_state* state) {
  return static_cast<int>(state->result.size());
}

const char* whisper_full_get_segment_text_from_state(struct whisper_state* state, int i) {
  // An index out of range gives null here, while the time and probability functions below index
  // directly and need i to be below the segment count.
  if (i < 0 || static_cast<size_t>(i) >= state->result.size()) return nullptr;
  return state->result[static_cast<size_t>(i)].text.c_str();
}

int64_t whisper_full_get_segment_t0_from_state(struct whisper_state* state, int i) {
  return state->result[static_cast<size_t>(i)].t0;
}

int64_t whisper_full_get_segment_t1_from_state(struct whisper_state* state, int i) {
  return state->result[static_cast<size_t>(i)].t1;
}

float whisper_full_get_segment_no_speech_prob_from_state(struct whisper_state* state, int i) {
  return state->result[static_cast<size_t>(i)].no_speech;
}

// ---- ggml devices ----------------------------------------------------------------------------

size_t ggml_backend_dev_count(void) {
  // Until back ends are loaded in mode 2, the added devices are hidden along with the CPU.
  if (g_cpu != 1) return 0;
  return g_devices.size() + 1;  // plus one CPU
}

// Records the call but leaves mode 2 as it is, so only a load from a folder makes devices appear.
void ggml_backend_load_all(void) { g_back_end_calls += "(ggml's own search)\n"; }
void ggml_backend_load_all_from_path(const char* dir) {
  g_back_end_calls += std::string(dir ? dir : "(null)") + "\n";
  if (g_cpu == 2) g_cpu = 1;
}

ggml_backend_dev_t ggml_backend_dev_get(size_t index) {
  // Static, so the returned pointers stay valid after the call. With two added devices, indexes 0
  // to 2 work and 3 gives null; the array allows the CPU and at most 15 others.
  static ggml_backend_device devices[16];
  if (index > g_devices.size() || index >= 16) return nullptr;
  devices[index].index = static_cast<int>(index);
  return &devices[index];
}

enum ggml_backend_dev_type ggml_backend_dev_type(ggml_backend_dev_t device) {
  if (device->index == 0) return GGML_BACKEND_DEVICE_TYPE_CPU;
  return g_devices[static_cast<size_t>(device->index - 1)].type;
}

const char* ggml_backend_dev_description(ggml_backend_dev_t device) {
  if (device->index == 0) return "CPU";
  const auto& d = g_devices[static_cast<size_t>(device->index - 1)];
  return d.has_description ? d.description.c_str() : nullptr;
}

void ggml_backend_dev_memory(ggml_backend_dev_t device, size_t* free, size_t* total) {
  // The CPU reports no memory of its own, so both sizes are 0.
  if (device->index == 0) {
    *free = *total = 0;
    return;
  }
  const auto& d = g_devices[static_cast<size_t>(device->index - 1)];
  *free = d.free;
  *total = d.total;
}

}  // extern "C"
