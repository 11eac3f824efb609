#include "support/private_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quill::test {
namespace {

// Names the folder to the processes started below this one.
constexpr const char* ROOT_VARIABLE = "QUILL_TEST_ROOT";

fs::path root;
pid_t owner = 0;

void set(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

void use_private_home() {
  if (!root.empty()) return;
  if (const char* given = std::getenv(ROOT_VARIABLE);
      given && *given == '/' && fs::is_directory(given)) {
    root = given;
    return;
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "quill-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("no private home: mkdtemp in " + base.string() + " failed");
  root = pattern;
  owner = ::getpid();
  std::atexit(remove_private_home);

  const fs::path home = root / "home";
  for (const auto& dir : {home, root / "tmp", root / "run"}) {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
  }
  // Others may pass through to the temporary folder, as they may through /tmp: a test that runs
  // a step as another user (a system-wide install as seen by someone else) hands it a folder
  // made there. They can list neither, and the home and runtime folder stay the user's alone.
  ::chmod(root.c_str(), 0711);
  ::chmod((root / "tmp").c_str(), 0711);
  set(ROOT_VARIABLE, root);
  set("HOME", home);
  set("XDG_CONFIG_HOME", home / ".config");
  set("XDG_DATA_HOME", home / ".local" / "share");
  set("XDG_CACHE_HOME", home / ".cache");
  set("XDG_STATE_HOME", home / ".local" / "state");
  // The runtime folder holds the single-instance socket and the session's sockets: a test's
  // program must never find the running desktop's there.
  set("XDG_RUNTIME_DIR", root / "run");
  set("TMPDIR", root / "tmp");
}

const fs::path& private_root() { return root; }

void remove_private_home() {
  if (root.empty() || owner != ::getpid()) return;
  // A daemon a test started may still be writing its last files as it ends: try again.
  for (int attempt = 0; attempt < 5 && fs::exists(root); ++attempt) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  owner = 0;
}

}  // namespace quill::test
