// The run-loop events: ready starts the after-show work, reopen brings "main" back, an exit
// request during a recording asks the quit question, and the exit gives back what the process
// changed on the desktop.
#include <chrono>
#include <filesystem>

#include "app/app_log.h"
#include "app/desktop.h"
#include "app/setup.h"
#include "capture/notes.h"
#include "commands/update_commands.h"
#include "dictation/media.h"
#include "engine/loader.h"
#include "metrics/crash.h"
#include "platform/main_window.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/perf.h"
#include "util/thread.h"

namespace quill::app {

namespace {

// Set just before the quit path's own exit request, which goes ahead while the recording is still
// being finished.
std::atomic<bool> g_quit_exit{false};

void spawn_detached(std::string name, util::ThreadBody fn) {
  if (auto started = util::spawn_detached_thread(std::move(name), std::move(fn)); !started) {
    log()->critical("failed to spawn thread: {}", started.error());
    util::flush_logs();
    std::abort();
  }
}

// The user's answer to the quit question: true only for "Stop and save". A question that can't
// be shown, or whose answer never comes, counts as "Stop and save": the user asked to quit.
bool ask_quit(shell::App& app) {
  auto dialogs = app.component<shell::Dialogs>();
  if (!dialogs) {
    log()->warn("quit: the question can't be shown; stopping and saving");
    return true;
  }
  auto [tx, rx] = util::make_oneshot<bool>();
  auto sender = std::make_shared<util::OneShotSender<bool>>(std::move(tx));
  shell::MessageBox box;
  box.title = std::string(QUIT_TITLE);
  box.message = std::string(QUIT_MESSAGE);
  box.ok_label = std::string(QUIT_STOP);
  box.cancel_label = std::string(QUIT_KEEP);
  dialogs->ask(std::move(box), [sender](bool stop) { sender->send(stop); });
  sender.reset();
  auto answer = rx.wait();
  if (!answer) {
    log()->warn("quit: the question got no answer; stopping and saving");
    return true;
  }
  return *answer;
}

}  // namespace

void quit_with_recording(shell::App& app, util::Clock& clock) {
  // However this ends, the next quit request may ask again.
  struct Clear {
    ~Clear() { QUIT_QUESTION_OPEN.store(false); }
  } clear;

  if (!ask_quit(app)) return;

  platform::main_window::show_main(app);
  app.emit("quit-saving", nullptr);

  // Stop, and wait (at most QUIT_WAIT) for the controller to take it.
  if (auto tx = app.state<notes::NotesTx>()) {
    auto [reply_tx, reply_rx] = util::make_oneshot<notes::IdReply>();
    if (tx->send(notes::Msg{notes::msg::Stop{std::move(reply_tx)}}))
      (void)reply_rx.wait_for(QUIT_WAIT, clock);
  }

  const auto start = clock.now();
  while (notes::BUSY.any()) {
    if (clock.now() - start >= QUIT_WAIT) {
      log()->warn("quit: the recording was still catching up after 30 s, quitting anyway");
      break;
    }
    clock.sleep_for(QUIT_POLL);
  }
  g_quit_exit.store(true);
  app.exit(0);
}

void exit_work(shell::App& app, std::optional<int> code) {
  // Output devices that dictation muted or turned down come back, the last change first.
  dictation::undo_all_media();
  // The dictated words counted since the last report; gives up after 5 s.
  if (auto flush = app.state<commands::WordFlush>(); flush && flush->flush_now) flush->flush_now();
  if (auto folder = shell::app_data_folder(app.context().identifier))
    metrics::clean_exit(*folder);
  util::flush_logs();
  // A loaded Whisper model makes the normal teardown slow, so the process ends here; a restart
  // must go on to start the new process.
  if (code != shell::RESTART_EXIT_CODE) engine::exit_if_whisper_loaded(0);
}

void on_run_event(shell::App& app, shell::RunEvent& event) {
  switch (event.kind()) {
    case shell::RunEventKind::ready:
      perf::since_launch("launch_window_shown");
      spawn_detached("after-show", [&app] { after_show(app); });
      break;
    case shell::RunEventKind::reopen:
      if (auto main = app.get_window("main")) {
        (void)main->show();
        (void)main->set_focus();
      }
      break;
    case shell::RunEventKind::exit_requested: {
      if (!notes::BUSY.any()) break;
      // SIGTERM or SIGINT (the session ending, a service manager): no question can be answered
      // in the moment left; the next start's recovery closes the recording, as after any end it
      // didn't see coming.
      if (event.by_signal()) {
        log()->warn("quit: a signal ends the program during a recording");
        break;
      }
      if (event.exit_code() == shell::RESTART_EXIT_CODE) break;
      if (g_quit_exit.load()) break;
      event.prevent_exit();
      if (QUIT_QUESTION_OPEN.exchange(true)) break;
      spawn_detached("quit", [&app] { quit_with_recording(app); });
      break;
    }
    case shell::RunEventKind::exit:
      // Launches from here on wait for this program to end and then start anew, instead of
      // handing their arguments to a program that is going away.
      if (auto instance = app.component<shell::SingleInstance>()) instance->stop_listening();
      // GNOME's custom shortcuts stay as they are: the windows' pages go at the teardown and
      // their shortcuts with them, which would otherwise take their entries out one by one. A
      // key of them pressed while Quill isn't running starts it (a restart for an update, too).
      shell::GnomeCustomShortcuts::keep_entries();
      exit_work(app, event.exit_code());
      break;
  }
}

}  // namespace quill::app
