#include "app/lib.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <curl/curl.h>

#include "app/desktop.h"
#include "app/log_setup.h"
#include "commands/dispatcher.h"
#include "commands/general.h"
#include "config/app_config.h"
#include "quill/build_settings.h"
#include "shell/components.h"
#include "shell/gtk_shell.h"
#include "util/log.h"
#include "util/perf.h"
#include "util/thread.h"

namespace quill::app {

std::expected<shell::Context, int> build_context(
    std::function<std::expected<shell::Context, std::string>()> make, std::FILE* err) {
  auto thread = util::spawn_with_result("quill-context", CONTEXT_STACK_SIZE, std::move(make));
  if (!thread) {
    std::fprintf(err, "unable to create thread with 8MiB stack\n");
    return std::unexpected(101);
  }
  auto context = thread->join();
  if (!context || !*context) {
    std::fprintf(err, "quill: creating the generated application context failed%s%s\n",
                 context ? ": " : "", context ? context->error().c_str() : "");
    return std::unexpected(101);
  }
  return std::move(**context);
}

int run() {
  // The process-wide TLS set-up that every HTTPS connection uses; done once, before any thread.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "quill: could not set up TLS for the process\n");
    return 101;
  }
  perf::launch_instant();
  // The program's path as started: an installed update replaces the file (or its folder), and
  // the restart must run the new one, not the old one that /proc/self/exe still names.
  std::error_code own_error;
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", own_error);
  install_log(LogEnv::from_process());
  auto log = util::logger("app");
  log->info("startup: quill {} starting", build::APP_VERSION);

  shell::GtkBuilder builder;
  auto handed_over = [] {
    // This launch's arguments are with the running instance; nothing else to do here.
    util::flush_logs();
    std::exit(0);
  };
  auto other_running = [] {
    // Another program owns the data folder and did not take this launch: it is left alone.
    std::fprintf(stderr, "quill: %s; this launch ends\n",
                 std::string(shell::ANOTHER_RUNNING).c_str());
    util::flush_logs();
    std::exit(1);
  };
  for (auto& component : desktop_components(shell::process_args(), handed_over, other_running)) {
    builder.plugin(std::move(component));
  }
  builder.setup(setup).invoke_handler(commands::invoke_handler).on_window_event(hide_on_close);

  auto context =
      build_context([] { return config::generate_context(config::ui_assets()); }, stderr);
  if (!context) return context.error();

  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error while running the app: %s\n", app.error().c_str());
    return 101;
  }
  auto code = (*app)->run(on_run_event);
  if (!code) {
    std::fprintf(stderr, "quill: the setup step failed: %s\n", code.error().c_str());
    return 101;
  }
  // The exit work has run. Threads started by the setup step live for the whole process and
  // hold the application, so it is never torn down: the single-instance socket is given up first
  // (its descriptor and the data folder's lock close with the process, or at the exec of a
  // restart), then the process ends or becomes the new one.
  if (auto instance = (*app)->handle().component<shell::SingleInstance>())
    instance->remove_socket();
  if (*code == shell::RESTART_EXIT_CODE) {
    const auto args = shell::process_args();
    log->info("app: restarting");
    util::flush_logs();
    const std::string error =
        commands::reexecute(own_error ? std::filesystem::path("/proc/self/exe") : own, args);
    std::fprintf(stderr, "quill: could not restart: %s\n", error.c_str());
    std::_Exit(1);
  }
  util::flush_logs();
  std::fflush(nullptr);
  std::_Exit(*code);
}

}  // namespace quill::app
