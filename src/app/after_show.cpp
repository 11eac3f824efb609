// The start-up work that can wait until the main window is on screen. Each job goes to the
// subsystem that owns it, mostly on a thread or task of its own, so the window stays responsive.
#include <chrono>
#include <filesystem>

#include "ai/todo_digest.h"
#include "app/app_log.h"
#include "app/desktop.h"
#include "app/registration.h"
#include "app/setup.h"
#include "app/startup_tasks.h"
#include "capture/audio_store.h"
#include "capture/internal.h"
#include "cloud/api.h"
#include "cloud/auth.h"
#include "cloud/shares.h"
#include "cloud/store_shares.h"
#include "dictation/event.h"
#include "dictation/start.h"
#include "knowledge/commands.h"
#include "platform/native/notifications.h"
#include "store/history.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "store/startup.h"
#include "util/install_folder.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::app {

namespace {

template <class T>
std::shared_ptr<T> need(shell::App& app, const char* name) {
  auto value = app.state<T>();
  if (!value) throw std::runtime_error(fmt::format("state() called before manage() for {}", name));
  return value;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A background loop of the running program; without it the program goes on, short of that loop.
void start_loop(std::string name, util::ThreadBody body) {
  std::string what = name;
  if (auto started = util::spawn_detached_thread(std::move(name), std::move(body)); !started)
    log()->error("startup: {} not started: {}", what, started.error());
}

}  // namespace

void after_show(shell::App& app) {
  try {
    const auto start = std::chrono::steady_clock::now();
    auto sender = need<dictation::EventSender>(app, "EventSender");
    auto auth = need<cloud::AuthState>(app, "AuthState");
    auto api = need<cloud::Api>(app, "Api");
    auto audio = need<audio_store::AudioStore>(app, "AudioStore");
    auto history = need<store::SharedStore<history::History>>(app, "History");
    auto notes = need<store::SharedStore<store::NotesStore>>(app, "NotesStore");
    auto rewrite = need<store::NotesToRewrite>(app, "NotesToRewrite");
    auto assembled = need<Assembled>(app, "Assembled");

    // Once the saved sign-in has been read, the dictation worker hears of it.
    start_sign_in_wait(auth, [sender] { dictation::send(*sender, dictation::Event::SignInLoaded{}); });
    // The session upkeep keeps the tokens fresh for the life of the process, and warms the
    // cloud connection at start when there is a saved sign-in; a later sign-in warms it then.
    start_loop("session-upkeep", [auth, api] { cloud::auth::session_upkeep(*auth, *api, {}); });
    start_loop("sign-in-warm-up",
               [auth, api] { cloud::auth::warm_up_after_sign_in(*auth, *api, {}); });

    // Every wake from sleep loads the dictation engine again, checks the session and warms the
    // cloud connection.
    register_wake_handler(
        {[sender] { dictation::send(*sender, dictation::Event::Woke{}); }, auth, api});
    // The voice bar comes a second later.
    dictation::after_show(&app, dictation::Dictation{*sender});

    const auto& A = assembled->app_data;
    const auto& L = assembled->local_data;

    // Launch at login is one autostart entry here: there is no older agent to move, but an
    // installed copy takes the entry over from another copy, and registers its desktop entry.
    const auto registration_start = std::chrono::steady_clock::now();
    register_installed_copy(app, util::running_executable());
    log()->debug("startup: login item migration took {:.1f}ms", ms_since(registration_start));

    const auto purge_start = std::chrono::steady_clock::now();
    audio_store::purge(audio->folder(), std::chrono::system_clock::now());
    start_loop("audio-purge", [weak = std::weak_ptr<audio_store::AudioStore>(audio)] {
      audio_store::purge_hourly(weak, std::chrono::seconds(3600));
    });
    // The speaker-separation keep files of older runs.
    std::error_code ec;
    std::filesystem::remove_all(L / "diarize", ec);
    log()->debug("startup: audio purge took {:.1f}ms", ms_since(purge_start));

    start_loop("history-purge",
               [history] { history::History::purge_loop(history, util::system_clock()); });

    (void)app.run_on_main_thread([&app, notes, A] {
      hn_setup();
      ai::todo_digest::start(app, A, notes);
    });

    // Notes an earlier run left unfinished. The list is filled by the meeting store's opener,
    // which holds the store until it is done: waiting for the store waits for the list.
    notes->with([](store::NotesStore&) {});
    std::vector<std::int64_t> ids;
    {
      std::lock_guard lock(rewrite->mutex);
      ids.swap(rewrite->ids);
    }
    for (auto id : ids) {
      log()->info("notes: note {} was left unfinished; writing its notes again", id);
      notes::finish_recovered(assembled->desk, id);
    }
    cloud::shares::drain_in_background(*api, [auth] { return auth->token(); },
                                       std::make_shared<cloud::StoreShareRecords>(notes));

    knowledge::after_show(app);
    log()->debug("startup: after-show work done in {:.1f}ms", ms_since(start));
  } catch (const std::exception& e) {
    log()->error("startup: after-show work stopped: {}", e.what());
  }
}

}  // namespace quill::app
