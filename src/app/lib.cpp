#include "app/lib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "app/desktop.h"
#include "app/log_setup.h"
#include "app/uninstall.h"
#include "commands/dispatcher.h"
#include "commands/general.h"
#include "config/app_config.h"
#include "quill/build_settings.h"
#include "shell/components.h"
#include "shell/gtk_shell.h"
#include "shell/session.h"
#include "shell/view_settings.h"
#include "util/install_folder.h"
#include "util/log.h"
#include "util/perf.h"
#include "util/thread.h"

namespace quill::app {

std::expected<shell::Context, int> build_context(
    std::function<std::expected<shell::Context, std::string>()> make, std::FILE* err,
    const std::function<void()>& meanwhile) {
  auto thread = util::spawn_with_result("quill-context", CONTEXT_STACK_SIZE, std::move(make));
  if (!thread) {
    std::fprintf(err, "unable to create thread with 8MiB stack\n");
    return std::unexpected(101);
  }
  if (meanwhile) meanwhile();
  auto context = thread->join();
  if (!context || !*context) {
    std::fprintf(err, "quill: creating the generated application context failed%s%s\n",
                 context ? ": " : "", context ? context->error().c_str() : "");
    return std::unexpected(101);
  }
  return std::move(**context);
}

int quit_running(const std::vector<std::string>& args, std::string_view identifier) {
  auto log = util::logger("app");
  auto folder = shell::app_data_folder(identifier);
  if (!folder) {
    std::fprintf(stderr, "quill: no app data folder\n");
    return 1;
  }
  char buf[4096];
  const std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "";
  auto arrived = shell::SingleInstance::arrive(shell::SingleInstance::socket_path(identifier),
                                               *folder, args, cwd);
  if (!arrived) {
    std::fprintf(stderr, "quill: %s\n", arrived.error().c_str());
    return 1;
  }
  if (arrived->reached == shell::SingleInstance::Reach::taken) {
    log->info("quit: asked the running Quill to quit");
    return 0;
  }
  if (arrived->lock) {
    // Nothing runs: the lock is let go at once, and nothing is started.
    arrived->lock.reset();
    std::printf("quill: %s\n", std::string(NOTHING_TO_QUIT).c_str());
    return 0;
  }
  log->warn("single-instance: {}, and it did not take this launch", shell::ANOTHER_RUNNING);
  log_given_up(args);
  std::fprintf(stderr, "quill: %s; this launch ends\n",
               std::string(shell::ANOTHER_RUNNING).c_str());
  return 1;
}

int run() {
  // An uninstall needs nothing of the desktop, and writes no log: it may be taking the log
  // folder away.
  if (const auto args = shell::process_args(); args.size() > 1 && args[1] == UNINSTALL_ARG) {
    const int code = uninstall(args, util::running_executable(), build::BUNDLE_ID, stdout, stderr);
    std::fflush(nullptr);
    return code;
  }
  // Before GTK and before any thread: in a Wayland session Quill's windows go through Xwayland
  // (GDK_BACKEND is set for this process and the web views' processes it starts).
  (void)shell::choose_window_backend();
  shell::prepare_view_environment();
  // The HTTP library and its TLS set-up come with the first request (net::Client), not here: a
  // user who is not signed in may make none all day, and the libraries stay unmapped until then.
  perf::launch_instant();
  // The program's path as started: an installed update replaces the file (or its folder), and
  // the restart must run the new one, not the old one that /proc/self/exe still names.
  std::error_code own_error;
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", own_error);
  install_log(LogEnv::from_process());
  auto log = util::logger("app");
  // Arguments that aren't text a link can be are left out here, with a line in the log, before
  // anything routes or hands them over.
  const auto launch_args = shell::launch_arguments(shell::process_args());
  if (launch_args.size() > 1 && launch_args[1] == QUIT_ARG) {
    const int code = quit_running(launch_args, build::BUNDLE_ID);
    util::flush_logs();
    std::fflush(nullptr);
    return code;
  }
  log->info("startup: quill {} starting", build::APP_VERSION);
  {
    auto session = shell::process_session();
    log->info("{}", session->log_line());
    // The ways change once the desktop has answered (the portal, the user's yes to GNOME's
    // shortcuts, a refused keyboard): each change is logged the same way.
    session->on_change(
        [session](const util::Json&) { util::logger("app")->info("{}", session->log_line()); });
  }

  shell::GtkBuilder builder;
  auto handed_over = [] {
    // This launch's arguments are with the running instance; nothing else to do here.
    util::flush_logs();
    std::exit(0);
  };
  auto other_running = [launch_args] {
    // Another program owns the data folder and did not take this launch: it is left alone.
    log_given_up(launch_args);
    std::fprintf(stderr, "quill: %s; this launch ends\n",
                 std::string(shell::ANOTHER_RUNNING).c_str());
    util::flush_logs();
    std::exit(1);
  };
  for (auto& component : desktop_components(launch_args, handed_over, other_running)) {
    builder.plugin(std::move(component));
  }
  // Window events come only from the running loop, after the application is built.
  auto running = std::make_shared<std::atomic<shell::App*>>(nullptr);
  // A close never waits on the bus: the tray host watch's last answer counts, and before its
  // first one there is no tray icon either.
  builder.setup(setup)
      .invoke_handler(commands::invoke_handler)
      .on_window_event(
          window_event_handler([running] { return running->load(); },
                               [] { return shell::tray_host_known().value_or(false); }));

  // While the context is worked out (the window icon, the access lists), GTK and the web views'
  // context start: the main window's page can only start loading once both are there.
  auto context = build_context([] { return config::generate_context(config::ui_assets()); }, stderr,
                               [] { (void)shell::GtkBuilder::prepare(build::BUNDLE_ID); });
  if (!context) return context.error();

  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error while running the app: %s\n", app.error().c_str());
    return 101;
  }
  running->store(&(*app)->handle());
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
