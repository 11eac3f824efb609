// One request line to the MCP server, against a small real notes.db in a temporary data folder
// with the AI-apps switch on, so the tool calls reach the database.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "mcp/mcp.h"
#include "store/notes_store.h"

namespace {

namespace fs = std::filesystem;

fs::path data_folder;

void remove_data_folder() {
  std::error_code ec;
  fs::remove_all(data_folder, ec);
}

quill::mcp::Paths make_data_folder() {
  std::string pattern = (fs::temp_directory_path() / "quill-fuzz-mcp-XXXXXX").string();
  const char* dir = ::mkdtemp(pattern.data());
  if (dir == nullptr) std::abort();
  const fs::path folder = dir;
  // The fuzzer and the seed replay both end through exit().
  data_folder = folder;
  std::atexit(remove_data_folder);
  quill::mcp::Paths paths{folder / "notes.db", folder / "settings.json"};
  std::ofstream(paths.settings) << R"({"aiAppsEnabled":true})";
  auto store = quill::store::NotesStore::open(paths.notes_db);
  if (!store) std::abort();
  const std::int64_t day = 1'760'000'000'000;
  for (int i = 0; i < 3; ++i) {
    auto note =
        store->create_note(i == 0 ? "Quarterly planning" : "Weekly sync", day + i * 3'600'000);
    if (!note) std::abort();
    for (int k = 0; k < 4; ++k) {
      quill::store::NewLine line{k % 2 ? "system" : "mic", "Budget review for the next quarter",
                                 k * 1000, k * 1000 + 900, 1.0f};
      (void)store->add_segment(*note, line);
    }
    quill::store::NoteOutput out;
    out.title = "Planning";
    out.summary = {"We agreed on the budget."};
    out.decisions = {"Ship in May"};
    (void)store->save_notes(*note, out, "fuzz", 1);
    (void)store->add_todo(*note, "Send the budget", std::string("Friday"), day);
  }
  return paths;
}

const quill::mcp::Paths& paths() {
  static const quill::mcp::Paths made = make_data_folder();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)paths();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  static quill::mcp::Session session(paths());
  auto out = quill::mcp::answer(session, line);
  // Whatever comes back must be one JSON object that the server's own reader takes.
  if (out && !quill::util::parse(*out)) std::abort();
  return 0;
}
