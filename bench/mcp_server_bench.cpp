// The MCP server's figures: how long "quill --mcp" takes from start to its answer to
// "initialize" (against starting /bin/cat and getting one line back), and list_meetings /
// search_meetings on a store of 10,000 meetings, one call after another as a client makes them
// (against the bare SQL each one needs at least, on a connection kept open and warm, as in an
// interactive SQLite shell: for search, the bare full-text query that finds the same meetings).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mcp/gate.h"
#include "mcp/sql.h"
#include "store/notes_store.h"
#include "support/bench_ratio.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using quill::mcp::Json;

fs::path quill_binary() {
  if (const char* dir = std::getenv("QUILL_TEST_BINARY_DIR")) return fs::path(dir) / "quill";
  // Benchmarks live in <build>/bench, the executable in <build>.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quill";
}

// The high-water mark of a running process's resident memory in KiB. (The rusage of a spawned
// child would count the parent's memory, which it shared until its exec.)
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// Starts `argv`, writes one line, reads until the first line feed of the answer, closes.
// Returns the child's peak resident memory up to its answer, in KiB.
long round_trip(const std::vector<std::string>& args, const std::string& line) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& s : copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0 ||
        std::string_view(buf, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos)
      break;
  }
  const long peak = peak_kib(pid);
  ::close(in[1]);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return peak;
}

void BM_McpStartToInitializeAnswer(benchmark::State& state) {
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n";
  const std::string quill = quill_binary().string();
  long cat_peak = 0, quill_peak = 0;
  quill::test::ratio_against_baseline(
      state, [&] { cat_peak = std::max(cat_peak, round_trip({"/bin/cat"}, initialize)); },
      [&] {
        quill_peak = std::max(quill_peak, round_trip({quill, "--mcp"}, initialize));
      });
  // Peak resident memory of the whole process, in MiB.
  state.counters["baseline_peak_mib"] = static_cast<double>(cat_peak) / 1024.0;
  state.counters["peak_mib"] = static_cast<double>(quill_peak) / 1024.0;
}
BENCHMARK(BM_McpStartToInitializeAnswer)->Unit(benchmark::kMillisecond);

// 10,000 meetings, three transcript lines each, written notes on every tenth; "quarterly" only in
// the last line of every 500th meeting, so a search scans nearly everything.
struct Store {
  quill::test::TempDir dir;
  quill::mcp::Paths paths{dir / "notes.db", dir / "settings.json"};
  Store() {
    quill::test::write_text(paths.settings, R"({"aiAppsEnabled":true})");
    auto db = quill::store::NotesStore::open(paths.notes_db);
    if (!db) std::abort();
    auto& c = db->connection();
    if (!c.execute_batch("BEGIN")) std::abort();
    for (int i = 0; i < 10000; ++i) {
      const std::int64_t started = 1700000000000 + std::int64_t{i} * 3600000;
      if (!c.execute("INSERT INTO notes (title, started_at, duration_s, status) VALUES (?1, ?2, "
                     "1800, 'ready')",
                     "Meeting " + std::to_string(i), started))
        std::abort();
      const auto id = c.last_insert_rowid();
      for (int l = 0; l < 3; ++l) {
        std::string text =
            "we talked about the plan for item " + std::to_string(l) + " of the week";
        if (l == 2 && i % 500 == 0) text += " and the quarterly numbers";
        if (!c.execute(
                "INSERT INTO segments (note_id, stream, start_ms, end_ms, raw_text, speaker) "
                "VALUES (?1, ?2, ?3, ?3, ?4, ?5)",
                id, l == 0 ? "mic" : "system", std::int64_t{l} * 1000, text, std::int64_t{l}))
          std::abort();
      }
      if (i % 10 == 0 &&
          !c.execute("INSERT INTO note_outputs (note_id, summary, decisions, action_items, "
                     "open_questions, highlights, generated_at, overview) VALUES (?1, "
                     "'[\"A summary line\"]', '[]', '[{\"text\":\"Send the deck\",\"owner\":\"me\","
                     "\"due\":null,\"at_ms\":null}]', '[]', '[]', 0, 'An overview')",
                     id))
        std::abort();
    }
    if (!c.execute_batch("COMMIT")) std::abort();
    // The lines written here directly join the search index as the store would have added them.
    if (!db->index_new_lines()) std::abort();
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_McpListMeetings10k(benchmark::State& state) {
  auto& s = store();
  auto db = quill::mcp::sql::open_read_only(s.paths.notes_db);
  if (!db) std::abort();
  quill::mcp::Session session(s.paths);
  quill::test::ratio_against_baseline(
      state,
      [&] {
        auto rows = db->query_column<std::int64_t>(
            "SELECT id FROM notes ORDER BY started_at DESC, id DESC LIMIT 20");
        benchmark::DoNotOptimize(rows);
      },
      [&] {
        auto out = quill::mcp::call_tool(session, "list_meetings", Json::object());
        if (out.kind != quill::mcp::CallOutcome::Kind::Done) std::abort();
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_McpListMeetings10k)->Unit(benchmark::kMillisecond);

void BM_McpSearchMeetings10k(benchmark::State& state) {
  auto& s = store();
  const Json args = Json::parse(R"({"query":"Quarterly","limit":10})");
  auto db = quill::mcp::sql::open_read_only(s.paths.notes_db);
  if (!db) std::abort();
  quill::mcp::Session session(s.paths);
  quill::test::ratio_against_baseline(
      state,
      [&] {
        // The bare trigram query for the same meetings, newest first.
        auto ids = db->query_column<std::int64_t>(
            "SELECT id FROM notes WHERE id IN (SELECT s.note_id FROM line_search f JOIN segments "
            "s ON s.id = f.rowid WHERE line_search MATCH '\"quarterly\"' UNION SELECT rowid "
            "FROM note_search WHERE note_search MATCH '\"quarterly\"') "
            "ORDER BY started_at DESC, id DESC LIMIT 10");
        if (!ids || ids->size() != 10) std::abort();
        benchmark::DoNotOptimize(ids);
      },
      [&] {
        auto out = quill::mcp::call_tool(session, "search_meetings", args);
        if (out.kind != quill::mcp::CallOutcome::Kind::Done || out.value["matches"].size() != 10)
          std::abort();
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_McpSearchMeetings10k)->Unit(benchmark::kMillisecond);

}  // namespace
