/*
 * Turns requests about Claude Desktop and Cursor into calls of mcp_config and mcpb, and puts their
 * result or error text into the reply. The install arm goes furthest: it checks that the
 * application is there, builds a bundle for Claude or a link for Cursor, and hands it to the
 * desktop's opener as a child process. The add and remove arms take a backup stamp and leave the
 * work on the configuration file to mcp_config. No state is kept here between calls.
 */
#include "commands/ai_app_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "commands/arm_support.h"
#include "mcp/mcp_config.h"
#include "mcp/mcpb.h"
#include "quill/build_settings.h"
#include "util/crypto.h"
#include "util/process.h"

namespace quill::commands {

namespace {
namespace fs = std::filesystem;
using mcp_config::AiApp;

std::string not_installed_text(AiApp app) {
  return app == AiApp::Claude
             ? fmt::format("Claude Desktop isn't installed. Get it from {}.",
                           build::CLAUDE_DOWNLOAD_URL)
             : fmt::format("Cursor isn't installed. Get it from {}.", build::CURSOR_URL);
}

// A new folder "quill-<uuid>" in the temporary folder, private to the user; never a path that
// exists already.
std::expected<fs::path, std::string> fresh_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  fs::path folder = base / ("quill-" + util::uuid_v4());
  // mkdir fails with EEXIST when the name is taken, even by a symbolic link, so success proves the
  // folder is new. errno is read at once, before another call can change it.
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(std::strerror(errno));
  // The umask may have taken bits away, never added any; make it exactly 0700.
  ::chmod(folder.c_str(), 0700);
  return folder;
}
}  // namespace

bool run_and_wait(const std::vector<std::string>& argv) {
  auto pid = util::spawn(argv);
  // An empty pid ends the expression early, so nothing is waited for when the child never started.
  return pid && util::wait_exit(*pid, argv.front()).has_value();
}

void arm_ai_apps_status(shell::App&, shell::CommandCall& call) {
  auto status = mcpb::status();
  if (!status) return (void)call.reply.error(std::move(status.error()));
  call.reply.ok(std::move(*status));
}

void arm_ai_app_install(shell::App&, shell::CommandCall& call) {
  QUILL_BIND(text, arg<std::string>(call, "app"));
  QUILL_BIND(app, mcp_config::parse_app(*text));
  QUILL_BIND(where, mcp_config::locations());
  QUILL_BIND(own, mcp_config::own_path());
  // Checked before a folder is made or an opener started, so a refused install leaves nothing
  // behind.
  if (!mcp_config::app_installed(*app, *where))
    return (void)call.reply.error(not_installed_text(*app));
  std::vector<std::string> command;
  if (*app == AiApp::Cursor) {
    command = mcp_config::open_command(mcpb::cursor_link(*own));
  } else {
    auto folder = fresh_folder();
    if (!folder)
      return (void)call.reply.error(
          fmt::format("Couldn't prepare the Claude extension: {}", folder.error()));
    const fs::path bundle = *folder / "Quill.mcpb";
    // The bundle stays on disk after the reply, as the opener can exit before the application has
    // read it.
    if (auto built = mcpb::build(bundle, build::APP_VERSION, *own); !built)
      return (void)call.reply.error(std::move(built.error()));
    command = mcp_config::open_command(bundle.string());
  }
  // The link or the bundle's path is one argument of the opener; no shell reads it.
  if (!run_and_wait(command)) return (void)call.reply.error(std::string(OPEN_FAILED));
  call.reply.ok(nullptr);
}

void arm_ai_app_add(shell::App&, shell::CommandCall& call) {
  QUILL_BIND(text, arg<std::string>(call, "app"));
  QUILL_BIND(app, mcp_config::parse_app(*text));
  QUILL_BIND(where, mcp_config::locations());
  QUILL_BIND(own, mcp_config::own_path());
  const std::string stamp = mcp_config::backup_stamp();
  QUILL_BIND(added, mcp_config::add_quill(*app, *where, *own, stamp));
  call.reply.ok(added->to_json());
}

void arm_ai_app_remove(shell::App&, shell::CommandCall& call) {
  QUILL_BIND(text, arg<std::string>(call, "app"));
  QUILL_BIND(app, mcp_config::parse_app(*text));
  QUILL_BIND(where, mcp_config::locations());
  const std::string stamp = mcp_config::backup_stamp();
  QUILL_BIND(removed, mcp_config::remove_quill(*app, *where, stamp));
  // False is a success too: there was no entry, and the file was left as it was.
  call.reply.ok(*removed);
}

void arm_ai_apps_snippet(shell::App&, shell::CommandCall& call) {
  // Needs only the program's own path, not locations(), so it also works without a home folder.
  QUILL_BIND(own, mcp_config::own_path());
  call.reply.ok(mcp_config::entry_snippet(*own));
}

}  // namespace quill::commands
