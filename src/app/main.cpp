#include <sys/stat.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "mcp/mcp.h"
#include "util/root_start.h"

#ifdef QUILL_DESKTOP_LIBRARY
#include <dlfcn.h>
#else
#include "app/lib.h"
#endif

namespace {

// The desktop application: GTK, WebKitGTK, GStreamer, PulseAudio and the rest. `quill` loads it
// from the private library beside the executable only when it is needed, so the MCP server,
// which AI applications start for every session, maps none of it.
int run_desktop(int argc, char** argv) {
#ifdef QUILL_DESKTOP_LIBRARY
  void* library = ::dlopen("$ORIGIN/" QUILL_DESKTOP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "quill: %s\n", ::dlerror());
    return 127;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(library, "quill_desktop_main"));
  if (entry == nullptr) {
    std::fprintf(stderr, "quill: %s\n", ::dlerror());
    return 127;
  }
  return entry(argc, argv);
#else
  (void)argc;
  (void)argv;
  return quill::app::run();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing this process creates is readable by other users, even before folders are made
  // private.
  ::umask(077);
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Help, the version and a mistyped option are answered here, before the desktop half is even
  // loaded: none of them may open a window or reach a running Quill.
  const auto command = quill::app::read_command_line(args);
  using Kind = quill::app::CommandLine::Kind;
  switch (command.kind) {
    case Kind::help:
      std::fputs(quill::app::help_text().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Kind::version:
      std::fputs(quill::app::version_text().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Kind::refused:
      std::fputs(command.error.c_str(), stderr);
      return 2;
    case Kind::mcp:
    case Kind::uninstall:
    case Kind::desktop:
      break;
  }
  const bool mcp = command.kind == Kind::mcp;
  // Neither the desktop program nor the server, which AI apps start and which writes to-dos into
  // the user's data folder, runs as root; nothing is opened or written before this. An uninstall
  // does: a copy installed as root (`sudo make install PREFIX=/opt/...`) is removed as root.
  if (command.kind != Kind::uninstall) {
    if (auto refused = quill::util::root_refusal(quill::util::RootStart::of_process())) {
      std::fprintf(stderr, "%s: %s\n", mcp ? "quill --mcp" : "quill", refused->c_str());
      return 1;
    }
  }
  if (mcp) return quill::mcp::run_stdio();
  return run_desktop(argc, argv);
}
