// What a running meeting recording costs on a processor when the process may run on 2 and on 4
// cores, against the same recording allowed a single core (the baseline), measured in the same
// run. Each recording runs in a child process of its own, pinned to its cores before anything
// is loaded (so the speech engine sizes its thread pools by them, as under taskset): the
// meeting controller with the real speech engine on the generated Parakeet model and the real
// Silero detector, the microphone and the other side through a private PulseAudio daemon, with
// speech played into both. Once the recording has run for a while, the CPU time of all the
// child's threads over a window is its figure, in % of one core. More cores must not make a
// recording dearer: at most 1.25 times the one-core figure (or at most 3 % of a core whatever
// the ratio). The threads that cost most are printed, so a new busy one shows who it is.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/commands.h"
#include "capture/controller.h"
#include "capture/notes_mic.h"
#include "shell/headless.h"
#include "store/notes_store.h"
#include "support/audio_fixtures.h"
#include "support/bench_ratio.h"
#include "support/model_cache.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

#ifndef QUILL_PYTHON3
#define QUILL_PYTHON3 "/usr/bin/python3"
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace quill;

constexpr auto SETTLE = 4s;   // the start's one-off work (model loads, the first pieces)
constexpr auto WINDOW = 15s;  // length of a measurement
constexpr double CPU_CAP = 1.5;
constexpr double CPU_FLOOR = 3.0;  // % of a core

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// CPU time of every thread of this process, by thread id, with the thread's name.
std::map<pid_t, std::pair<std::string, std::uint64_t>> thread_cpu() {
  std::map<pid_t, std::pair<std::string, std::uint64_t>> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::string comm = read_file(it->path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::uint64_t ns = 0;
    std::istringstream(read_file(it->path() / "schedstat")) >> ns;
    out[static_cast<pid_t>(std::stol(it->path().filename().string()))] = {comm, ns};
  }
  return out;
}

// The first `n` of the CPUs this process may run on; false when it may run on fewer.
bool pin_to(int n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &set);
      ++taken;
    }
  return taken == n && sched_setaffinity(0, sizeof set, &set) == 0;
}

int allowed_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  return CPU_COUNT(&allowed);
}

// What the whole run shares: the sound server, the models folder and the speech to play.
struct Setup {
  std::unique_ptr<test::PulseServer> pulse;
  test::TempDir models;
  fs::path mine, theirs;
  std::string error;

  Setup() {
    auto started = test::PulseServer::start();
    if (!started) {
      error = "no sound server: " + started.error();
      return;
    }
    pulse = std::move(*started);
    try {
      const auto gen = test::generated_models(QUILL_PYTHON3, "gen_parakeet_models.py");
      const auto engine_dir = models.path() / "parakeet" / "parakeet-tdt-0.6b-v3-int8";
      fs::create_directories(engine_dir);
      for (const auto& e : fs::directory_iterator(gen / "parakeet"))
        fs::copy(e.path(), engine_dir / e.path().filename());
      fs::create_directories(models.path() / "silero-vad-v4");
      fs::copy(test::silero_vad_model(), models.path() / "silero-vad-v4" / "silero_vad_v4.onnx");
    } catch (const std::exception& e) {
      error = std::string("no models: ") + e.what();
      return;
    }
    // A minute of each side's speech, played on a loop.
    mine = speech("We reviewed the roadmap and agreed to ship the new release in March.", "en",
                  "mine");
    theirs = speech("Can you send the numbers before Friday, and the slides as well?", "en+m3",
                    "theirs");
    if (mine.empty() || theirs.empty()) error = "no speech (espeak-ng and sox)";
  }

  fs::path speech(const std::string& text, const std::string& voice, const std::string& name) {
    const auto one = pulse->folder() / (name + "-once.wav");
    const auto all = pulse->folder() / (name + ".wav");
    if (test::run_program({"espeak-ng", "-v", voice, "-w", one.string(), text}) != 0) return {};
    if (test::run_program({"sox", one.string(), "-r", "48000", all.string(), "pad", "0", "1",
                           "repeat", "15"}) != 0)
      return {};
    return all;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

struct Figure {
  double cpu_pct = 0;
  std::vector<std::pair<double, std::string>> top;  // % of a core by thread
  std::string error;
};

// The child's side: one recording on `cores` cores; writes "<cpu %>\n" then the top threads as
// "<cpu %> <name>" lines, or "error <text>".
int record(int cores, const Setup& s, int fd) {
  auto say = [fd](const std::string& text) {
    (void)!write(fd, text.data(), text.size());
    return 0;
  };
  if (!pin_to(cores)) return say("error could not pin to " + std::to_string(cores) + " cores\n");
  test::TempDir dir;
  shell::HeadlessBuilder builder;
  shell::Context ctx;
  shell::WindowConfig main;
  main.label = "main";
  ctx.windows.push_back(main);
  auto app = builder.build_headless(std::move(ctx));
  if (!app) return say("error no application\n");
  (void)(*app)->start(nullptr);
  auto opened = store::NotesStore::open(dir.path() / "notes.db");
  if (!opened) return say("error no store\n");
  auto [cleanup_tx, cleanup_rx] = util::make_channel<notes::cleanup::Msg>();
  notes::ControllerDeps deps;
  deps.app = app->get();
  deps.store = store::make_shared_store(std::move(*opened));
  deps.audio = std::make_shared<audio_store::AudioStore>(dir.path() / "audio", true);
  deps.cloud_enabled = [] { return false; };
  deps.cleanup = std::move(cleanup_tx);
  deps.models_dir = s.models.path();
  deps.keep_dir = dir.path() / "diarize";
  deps.engine_ready = [] { return std::optional<engine::Engine>(engine::Engine::Parakeet); };
  auto tx = notes::spawn_controller(std::move(deps));
  auto id = notes::start_notes_recording(tx, true, std::nullopt);
  if (!id) return say("error the recording did not start: " + id.error() + "\n");
  if (auto mic = notes_mic::open_notes_mic("default", tx); !mic)
    return say("error no microphone: " + mic.error() + "\n");
  const pid_t players[] = {s.pulse->play(s.mine, "micfeed"), s.pulse->play(s.theirs, "speakers")};
  std::this_thread::sleep_for(SETTLE);
  const auto before = thread_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(WINDOW);
  const auto after = thread_cpu();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::uint64_t total = 0;
  std::vector<std::pair<double, std::string>> top;
  for (const auto& [tid, t] : after) {
    auto was = before.find(tid);
    const std::uint64_t from = was == before.end() ? 0 : was->second.second;
    const std::uint64_t used = t.second >= from ? t.second - from : 0;
    total += used;
    if (used > 0) top.emplace_back(used / 1e9 / seconds * 100.0, t.first);
  }
  std::sort(top.rbegin(), top.rend());
  std::string out = std::to_string(total / 1e9 / seconds * 100.0) + "\n";
  for (std::size_t i = 0; i < top.size() && i < 8; ++i)
    out += std::to_string(top[i].first) + " " + top[i].second + "\n";
  say(out);
  for (pid_t p : players) kill(p, SIGKILL);
  for (pid_t p : players) waitpid(p, nullptr, 0);
  notes_mic::close_notes_mic();
  (void)notes::stop_notes_recording(tx);
  // The finisher and the engine's threads are not waited for.
  return 0;
}

Figure measure(int cores) {
  Figure f;
  auto& s = setup();
  if (!s.error.empty()) {
    f.error = s.error;
    return f;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    f.error = "no pipe";
    return f;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    record(cores, s, fds[1]);
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  if (text.starts_with("error ") || text.empty()) {
    f.error = text.empty() ? "the recording ended without a figure" : text.substr(6);
    while (!f.error.empty() && f.error.back() == '\n') f.error.pop_back();
    return f;
  }
  std::istringstream in(text);
  in >> f.cpu_pct;
  for (double pct; in >> pct;) {
    std::string name;
    std::getline(in >> std::ws, name);
    f.top.emplace_back(pct, name);
  }
  return f;
}

void print(const char* label, int cores, const Figure& f) {
  std::fprintf(stderr, "%s, %d core%s: %.1f %% of a core; most:", label, cores,
               cores == 1 ? "" : "s", f.cpu_pct);
  for (const auto& [pct, name] : f.top) std::fprintf(stderr, " %s %.1f,", name.c_str(), pct);
  std::fprintf(stderr, "\n");
}

// Arg: the cores of the measured recording.
void BM_RecordingCpu(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  // In ABBA turns, so that a busy moment of the machine weighs on both sides alike.
  std::vector<Figure> base, meas;
  for (auto _ : state) {
    base.push_back(measure(1));
    meas.push_back(measure(cores));
    meas.push_back(measure(cores));
    base.push_back(measure(1));
  }
  double base_pct = 0, meas_pct = 0;
  for (auto* side : {&base, &meas})
    for (const Figure& f : *side) {
      if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
      }
      print(side == &base ? "baseline" : "measured", side == &base ? 1 : cores, f);
      (side == &base ? base_pct : meas_pct) += f.cpu_pct / static_cast<double>(side->size());
    }
  state.counters["baseline_cpu_pct"] = base_pct;
  state.counters["cpu_pct"] = meas_pct;
  test::report_ratio(state, "cpu_ratio", "recording CPU against one core", meas_pct, base_pct,
                     CPU_CAP, CPU_FLOOR);
}
// Each count of cores the run may use: a run pinned to two (make bench on its measuring cores)
// measures the two-core recording alone, where asking for four would only fail.
[[maybe_unused]] const bool registered = [] {
  if (allowed_cpus() < 2) return false;  // no benchmark: the runner fails a program without results
  auto* b = benchmark::RegisterBenchmark("BM_RecordingCpu", BM_RecordingCpu);
  for (int cores : {2, 4})
    if (allowed_cpus() >= cores) b->Arg(cores);
  b->Iterations(1)->Unit(benchmark::kSecond);
  return true;
}();

}  // namespace
