// The setup step: every shared object of the desktop process, created and registered in a fixed
// order, with the long-lived threads and tasks that go with them. It runs once on the main thread
// when the loop starts, after the windows exist and before the ready event.
#include "app/setup.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "ai/notes_cleanup.h"
#include "ai/notes_pass.h"
#include "app/app_log.h"
#include "app/data_files.h"
#include "app/desktop.h"
#include "app/private_folder.h"
#include "app/startup_tasks.h"
#include "capture/audio_length.h"
#include "capture/audio_store.h"
#include "capture/call_names.h"
#include "capture/controller.h"
#include "capture/mic_choice.h"
#include "capture/notes.h"
#include "cloud/api.h"
#include "cloud/auth.h"
#include "commands/app_errors.h"
#include "commands/dictation_settings.h"
#include "commands/dispatcher.h"
#include "commands/general.h"
#include "commands/overlay_commands.h"
#include "commands/update_commands.h"
#include "commands/voice_commands.h"
#include "desktop/call_detect.h"
#include "desktop/tray.h"
#include "dictation/bar.h"
#include "dictation/bar_events.h"
#include "dictation/bar_window.h"
#include "dictation/corrections_watch.h"
#include "dictation/desktop.h"
#include "dictation/history_writer.h"
#include "dictation/polish_changes.h"
#include "dictation/start.h"
#include "dictation/system_os.h"
#include "dictation/voice_shortcuts.h"
#include "dictation/word_reporter.h"
#include "engine/select.h"
#include "engine/stt.h"
#include "engine/voice_model/setup.h"
#include "engine/voice_model/wiring.h"
#include "knowledge/commands.h"
#include "metrics/crash.h"
#include "metrics/launch.h"
#include "metrics/sink.h"
#include "platform/linux/desktop.h"
#include "platform/overlay.h"
#include "quill/build_settings.h"
#include "shell/desktop_shortcuts.h"
#include "shell/remote_keyboard.h"
#include "shell/session.h"
#include "store/dictionary.h"
#include "store/history.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "store/startup.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/perf.h"
#include "util/test_switch.h"
#include "util/thread.h"

namespace quill::app {

namespace {

using Json = util::Json;

std::optional<Json> setting(const shell::SettingsStore* store, std::string_view key) {
  if (!store) return std::nullopt;
  return store->get(key);
}

bool flag_is(const shell::SettingsStore* store, std::string_view key, bool value) {
  auto v = setting(store, key);
  return v && v->is_boolean() && v->get<bool>() == value;
}

[[noreturn]] void fatal(const std::string& text) {
  log()->critical("{}", text);
  util::flush_logs();
  std::fprintf(stderr, "quill: %s\n", text.c_str());
  std::abort();
}

template <class F>
void detached(std::string name, F&& fn) {
  if (auto started = util::spawn_detached_thread(std::move(name), std::forward<F>(fn)); !started)
    fatal(started.error());
}

// Whether dictation may go ahead as far as the sign-in goes: yes until the saved sign-in has been
// read, and while someone else holds the session; then with a session, or while the interface's
// try-it step is open.
bool sign_in_check(const cloud::AuthState& auth) {
  if (!auth.is_loaded() || auth.session_busy()) return true;
  return auth.session().has_value() || commands::TRY_IT_OPEN.load();
}

// Where the shell has no global-shortcut component every key is refused (and listed as such).
class NoShortcuts : public dictation::voice_shortcuts::Registrar {
 public:
  std::expected<void, std::string> register_key(
      const std::string&, dictation::voice_shortcuts::ShortcutHandler) override {
    return std::unexpected(std::string("global shortcuts are not available"));
  }
  void unregister(const std::string&) override {}
};

std::shared_ptr<dictation::voice_shortcuts::Registrar> shortcut_registrar(shell::App& app) {
  if (auto keys = app.component<shell::GlobalShortcuts>())
    return std::make_shared<dictation::voice_shortcuts::OsRegistrar>(keys);
  return std::make_shared<NoShortcuts>();
}

}  // namespace

bool settings_readable(const std::filesystem::path& folder) {
  const auto file = folder / "settings.json";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return true;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return false;
  // The settings store's own reader, depth limit included: a deeply nested file is refused as
  // soon as it is too deep, not built in full.
  auto parsed = util::parse(bytes.str());
  return parsed && parsed->is_object();
}

std::optional<std::string> appearance_theme(const shell::SettingsStore* store) {
  auto v = setting(store, "appearance");
  if (v && v->is_string() && (*v == "dark" || *v == "light")) return v->get<std::string>();
  return std::nullopt;
}

bool cloud_at_start(bool unreadable, const shell::SettingsStore* store) {
  if (unreadable) return false;
  if (!store) return true;
  for (const char* key : {"cloudEnabled", "cloudCleanup"})
    if (auto v = store->get(key); v && v->is_boolean()) return v->get<bool>();
  return true;
}

std::expected<std::shared_ptr<util::FileLock>, std::string> hold_data_folder(
    shell::App& app, const std::filesystem::path& folder) {
  if (auto instance = app.component<shell::SingleInstance>())
    if (auto lock = instance->data_lock()) return lock;
  auto lock = util::FileLock::take(folder / shell::DATA_LOCK_FILE);
  if (!lock) {
    if (lock.error().held_elsewhere) return std::unexpected(std::string(shell::ANOTHER_RUNNING));
    return std::unexpected("could not lock the data folder: " + lock.error().text);
  }
  return std::make_shared<util::FileLock>(std::move(*lock));
}

void private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  make_private(folder);
}

// ---------------------------------------------------------------------------------------------
// The setup step's stages, in its order (main thread)

namespace {

using VoiceTx = util::WatchSender<engine::voice_model::VoiceState>;
using VoiceRx = util::WatchReceiver<engine::voice_model::VoiceState>;

// The two data folders and the data folder's lock, held from here to the end of the process.
struct Folders {
  std::filesystem::path app_data;
  std::filesystem::path local_data;
  std::shared_ptr<util::FileLock> owner;

  std::filesystem::path models() const { return local_data / "models"; }
};

// The settings store (none in some tests) and whether its file could not be read.
struct Settings {
  std::shared_ptr<shell::SettingsStore> store;
  bool unreadable = false;
};

// Sign-in state, the cloud client and the dictated-word count.
struct Account {
  std::shared_ptr<cloud::AuthState> auth;
  std::shared_ptr<cloud::Api> api;
  std::shared_ptr<dictation::WordReporter> words;
};

// The voice-model setup's config, and the voice state (its sending end goes to the setup task).
struct Voice {
  engine::voice_model::VoiceSetupConfig config;
  VoiceTx status_tx;
  VoiceRx status_rx;
};

// The engine choice and the metric sink.
struct EngineChoice {
  std::shared_ptr<engine::stt::Selection> selection;
  bool stt_flag = false;
  std::shared_ptr<metrics::MetricSink> sink;
};

// The dictionary as read at start and its store.
struct DictionaryParts {
  std::vector<std::string> words;
  std::shared_ptr<store::Dictionary> dictionary;
};

// What the dictation worker runs on: its channel, and the Os over the desktop.
struct DictationDesktop {
  dictation::EventSender tx;
  dictation::EventReceiver rx;
  std::shared_ptr<dictation::SystemOs> os;
};

// What dictation hands on: the history store and the openers started so far, the dictionary,
// the Os, the worker's sender, whether it holds a voice and its Cloud flag.
struct DictationParts {
  store::StoreHandle<history::History> history;
  std::vector<store::Opener> openers;
  std::shared_ptr<store::Dictionary> dictionary;
  std::shared_ptr<dictation::SystemOs> os;
  dictation::EventSender sender;
  std::shared_ptr<std::atomic<bool>> voice_loaded;
  std::shared_ptr<std::atomic<bool>> cloud_flag;
};

// A launch by one of GNOME's shortcuts, pressed while no Quill ran, starts Quill behind the
// application the key was pressed in: its window comes only if the press asks for it. Gives the
// shortcut's name.
std::optional<std::string> read_launch(shell::App& app) {
  const auto launched_by = launch_shortcut(shell::launch_arguments(shell::process_args()));
  if (launched_by)
    if (auto main = app.get_window("main")) (void)main->hide();
  return launched_by;
}

// The hardware class is worked out once per process; the probe overlaps the work below.
void start_hardware_probe() {
  detached("hardware-probe", [] {
    const auto start = std::chrono::steady_clock::now();
    const auto cls = engine::select::hardware_class();
    log()->debug("startup: hardware probe {} took {:.1f}ms",
                 engine::select::hardware_class_name(cls),
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  });
}

// The data folders, private, and the data folder's lock.
std::expected<Folders, std::string> take_folders(shell::App& app) {
  const auto& identifier = app.context().identifier;
  auto app_data_opt = shell::app_data_folder(identifier);
  if (!app_data_opt) fatal("failed to resolve app data dir");
  const auto A = *app_data_opt;
  // On this platform the app local data folder is the app data folder.
  const auto L = A;
  // Private before any store opens a file in them.
  private_folder(A);
  if (L != A) private_folder(L);
  // This program owns the data folder for its whole life: the single-instance component took its
  // lock at start (without that component, as in tests, it is taken here). No store is opened,
  // recovered or written without it.
  auto owner = hold_data_folder(app, A);
  if (!owner) return std::unexpected(owner.error());
  app.manage(*owner);
  return Folders{A, L, *owner};
}

// Settings: an unreadable file is never written over; Cloud starts off.
Settings read_settings(shell::App& app, const Folders& folders) {
  const bool unreadable = !settings_readable(folders.app_data);
  if (unreadable) log()->warn("cloud: settings.json unreadable, Cloud starts disabled");
  auto store = app.component<shell::SettingsStore>();
  if (store && !unreadable && store->entries().empty()) {
    store->set("appearance", "light");
    (void)store->save();
  }
  app.set_theme(appearance_theme(store.get()));
  if (flag_is(store.get(), "showInDock", false))
    if (auto main = app.get_window("main")) (void)main->set_skip_taskbar(true);
  return Settings{std::move(store), unreadable};
}

// The data files moved to the local data folder, where the two differ.
void move_to_local_data(const Folders& folders) {
  if (folders.app_data != folders.local_data) move_data_files(folders.app_data, folders.local_data);
}

// Sign-in state and the cloud client.
Account sign_in(shell::App& app, const Folders& folders) {
  const auto& A = folders.app_data;
  const auto& L = folders.local_data;
  auto auth = std::make_shared<cloud::AuthState>(
      cloud::AuthConfig::from_build(data_file_folder(A, L, "auth_tokens.json")));
  app.manage(auth);
  start_signed_out_emitter(app, auth);
  auto api = std::make_shared<cloud::Api>(cloud::Api::create());
  app.manage(api);
  // The dictated-word count: reported every five minutes, sent once more before the program
  // ends or installs an update, and reset by every sign-in, sign-out and refused session.
  auto word_reporter = dictation::WordReporter::for_account(*api, auth);
  word_reporter->start_report_task();
  app.manage(word_reporter);
  app.manage(std::make_shared<commands::WordFlush>(
      commands::WordFlush{[word_reporter] { word_reporter->flush_now(); }}));
  return Account{std::move(auth), std::move(api), std::move(word_reporter)};
}

// The voice-model setup's config: the downloads host, the models folder and the signing key.
Voice voice_config_and_state(shell::App& app, const Folders& folders) {
  engine::voice_model::VoiceSetupConfig voice_config;
  voice_config.base = build::DOWNLOADS_BASE_URL;
  voice_config.dir = folders.models().string();
  voice_config.pubkey = build::UPDATER_PUBKEY;
  if (auto it = app.context().components.find("updater");
      it != app.context().components.end() && it->is_object()) {
    auto key = it->find("pubkey");
    voice_config.pubkey = key != it->end() && key->is_string() ? key->get<std::string>() : "";
  }
  // The test switch's stand-in downloads host and its key (util/test_switch.h).
  if (auto cloud = util::test_switch::cloud()) {
    voice_config.base = *cloud;
    voice_config.pubkey = util::test_switch::models_key().value_or("");
  }
  app.manage(std::make_shared<engine::voice_model::VoiceSetupConfig>(voice_config));

  // The voice state, "preparing" until the setup task says otherwise; without a key it is
  // "unavailable" from the first read on, so no page offers what can't help first.
  auto [status_tx, status_rx] = util::make_watch(
      voice_config.pubkey.empty()
          ? engine::voice_model::VoiceState{engine::voice_model::VoiceStatus::Unavailable,
                                            std::string(engine::voice_model::NO_SIGNING_KEY)}
          : engine::voice_model::VoiceState{});
  app.manage(std::make_shared<commands::VoiceStatusCell>(status_rx));
  return Voice{std::move(voice_config), std::move(status_tx), std::move(status_rx)};
}

// The engine choice, the metric sink and the crash marker.
EngineChoice engine_and_metrics(shell::App& app, const Folders& folders, const Account& account) {
  const auto& A = folders.app_data;
  auto selection = engine::stt::Selection::at_start_up(A);
  const bool stt_flag = engine::stt::file_exists(A / "stt-flag");
  auto sink = std::make_shared<metrics::MetricSink>(app, account.auth, selection->hardware_class(),
                                                    commands::app_error_reporter(app));
  app.manage(sink);
  metrics::recorder_slot().set(
      metrics::engine_recorder(selection->follow_engine(), metrics::MetricSink::as_sink(sink)));
  {
    std::error_code ec;
    std::filesystem::create_directories(A, ec);
  }
  app.manage(
      metrics::start_running_marker(A, selection->current_engine(), selection->hardware_class()));
  metrics::install_panic_hook(metrics::MetricSink::as_sink(sink), selection->follow_engine());
  app.manage(selection);
  return EngineChoice{std::move(selection), stt_flag, std::move(sink)};
}

// The steps of start_dictation, in its order.

// The dictionary's words as saved, and its store.
DictionaryParts read_dictionary(const Folders& folders) {
  auto dictionary_file =
      data_file_folder(folders.app_data, folders.local_data, "dictionary") / "dictionary";
  auto words = store::Dictionary::read(dictionary_file);
  auto dictionary = std::make_shared<store::Dictionary>(dictionary_file, words);
  return DictionaryParts{std::move(words), std::move(dictionary)};
}

// The history store over memory first; its opener swaps the file in. Its opener is the first in
// `openers`.
store::StoreHandle<history::History> open_history(const Folders& folders,
                                                  std::vector<store::Opener>& openers) {
  auto history_mem = history::History::open(":memory:");
  if (!history_mem) fatal("in-memory store: " + history_mem.error().text());
  auto history = store::make_shared_store(std::move(*history_mem));
  if (auto opener = store::start_history_opener(
          data_file_folder(folders.app_data, folders.local_data, "history.db") / "history.db",
          history))
    openers.push_back(std::move(*opener));
  else
    fatal("failed to spawn thread");
  return history;
}

// The worker's channel, the desktop, the session and the Os over them, with the bar's listeners.
DictationDesktop dictation_desktop(shell::App& app, const Folders& folders,
                                   const store::StoreHandle<history::History>& history,
                                   const std::shared_ptr<store::Dictionary>& dictionary) {
  const auto& A = folders.app_data;
  const auto& L = folders.local_data;
  auto [dtx, drx] = dictation::make_channel();
  auto desktop = dictation::Desktop::linux_desktop();
  // The session, its ways and their changes for the interface; in a Wayland session the
  // desktop's keyboard for Wayland windows, asked for at the first paste into one.
  auto session = shell::process_session();
  app.manage(session);
  session->on_change([&app](const Json& now) { app.emit(shell::DESKTOP_SESSION_EVENT, now); });
  if (session->facts().wayland())
    desktop->use_wayland({std::make_shared<shell::RemoteKeyboard>(A / "desktop-keyboard-grant"),
                          [] { return dictation::x11_front_is_none(); }, session});
  auto writer = std::make_shared<dictation::HistoryWriter>(
      history, A / "dictation-history-noticed",
      [&app] { app.emit("dictation-history-first", nullptr); });
  auto os = std::make_shared<dictation::SystemOs>(&app, desktop, dtx, L, writer,
                                                  dictation::restore_delay_from_env());
  auto corrections = dictation::corrections::Corrections::create(
      dictation::corrections::system_setup(app, dictionary, dtx, desktop));
  os->use_corrections(corrections);
  app.manage(os);
  dictation::voice_bar().set_view(std::make_shared<dictation::OverlayBarView>(app));
  dictation::listen_bar_events(app, dictation::voice_bar(), dtx,
                               {dictation::corrections::remember_listener(corrections)});
  dictation::polish_changes::ActionDeps polish_deps;
  polish_deps.sender = dtx;
  polish_deps.write_clipboard_text = [desktop](std::string_view text) {
    return desktop->write_clipboard_text(text);
  };
  dictation::polish_changes::listen(app, std::move(polish_deps));
  return DictationDesktop{std::move(dtx), std::move(drx), std::move(os)};
}

// Dictation: the worker, the bar's listeners, the dictionary and the saved settings.
DictationParts start_dictation(shell::App& app, const Folders& folders, const Settings& settings,
                               const Account& account, const Voice& voice,
                               const EngineChoice& choice) {
  DictationParts parts;
  auto dictionary = read_dictionary(folders);
  parts.dictionary = dictionary.dictionary;
  parts.history = open_history(folders, parts.openers);
  auto desk = dictation_desktop(app, folders, parts.history, parts.dictionary);
  parts.os = desk.os;

  dictation::WorkerSetup worker;
  worker.os = desk.os.get();
  const auto models = folders.models();
  // Whether the worker holds a voice: a dictate key that started Quill waits for it.
  auto voice_loaded = std::make_shared<std::atomic<bool>>(false);
  worker.load_engine = [models, voice_loaded](engine::Engine e) {
    auto loaded = engine::stt::engine(e, models, "engine_wait_dictation");
    if (loaded) voice_loaded->store(true);
    return loaded;
  };
  worker.load_vad = dictation::silero_detector(models);
  worker.release_engine = [] { (void)engine::stt::shared_cache().release_if_unused(); };
  worker.sign_in_gate = [auth = account.auth] { return sign_in_check(*auth); };
  worker.voice_problem = [status_rx = voice.status_rx] {
    return engine::voice_model::bar_reason(status_rx.borrow());
  };
  worker.voice_blocked = [status_rx = voice.status_rx] {
    const auto state = status_rx.borrow();
    return state.blocked() ? engine::voice_model::bar_reason(state) : std::string();
  };
  const auto* store = settings.store.get();
  auto cloud_flag = std::make_shared<std::atomic<bool>>(cloud_at_start(settings.unreadable, store));
  worker.cloud = cloud_flag;
  worker.metric = metrics::MetricSink::as_sink(choice.sink);
  worker.words = account.words;
  worker.language = choice.selection->snapshot();
  Json saved = store && !settings.unreadable ? store->entries() : Json::object();
  auto dictation = dictation::start_with(&app, std::move(worker), std::move(desk.tx),
                                         std::move(desk.rx), saved, std::move(dictionary.words));
  app.manage(parts.dictionary);
  app.manage(std::make_shared<dictation::EventSender>(dictation.sender));
  parts.sender = dictation.sender;
  parts.voice_loaded = std::move(voice_loaded);
  parts.cloud_flag = std::move(cloud_flag);
  return parts;
}

// Process-wide microphone rules and the history retention.
void microphone_rules(shell::App& app, const Settings& settings,
                      const store::StoreHandle<history::History>& history) {
  const auto* store = settings.store.get();
  mic_choice::headsetMic.store(flag_is(store, "headsetMic", true));
  mic_choice::dictationBuiltInMic.store(flag_is(store, "dictationBuiltInMic", true));
  if (auto pick = setting(store, "microphone"); pick && pick->is_string())
    mic_choice::set_pick(pick->get<std::string>());
  app.manage(history);
}

// The Cloud switch; off is written back (unless the file couldn't be read: it stays as it is).
void cloud_switch_at_start(const Settings& settings, cloud::Api& api) {
  const auto& [store, unreadable] = settings;
  const bool on = cloud_at_start(unreadable, store.get());
  (void)api.swap_cloud(on);
  if (!on && store && !unreadable) {
    store->set("cloudEnabled", false);
    if (auto saved = store->save(); !saved)
      log()->warn("cloud: setting not saved: {}", saved.error());
  }
}

// The knowledge base and its model; its opener joins `openers`.
void knowledge_base(shell::App& app, const Folders& folders, std::vector<store::Opener>& openers) {
  if (auto opener = knowledge::setup_share(
          app,
          data_file_folder(folders.app_data, folders.local_data, "knowledge.db") / "knowledge.db",
          folders.models()))
    openers.push_back(std::move(*opener));
  else
    fatal("in-memory store: " + opener.error());
}

// Voice shortcuts, upgraded from older defaults, each registered on its own.
void voice_shortcuts(shell::App& app, const Settings& settings,
                     const std::optional<std::string>& launched_by, const DictationParts& dictation,
                     const Voice& voice, const Account& account) {
  const auto* store = settings.store.get();
  auto registrar = shortcut_registrar(app);
  auto stored_keys = setting(store, "voiceShortcuts");
  auto keys = std::make_shared<dictation::voice_shortcuts::Keys>(
      dictation.sender, registrar,
      dictation::voice_shortcuts::startup_shortcuts(stored_keys,
                                                    flag_is(store, "windowsDefaults", true)));
  // GNOME's custom shortcuts, where the user said yes to them: set again for this run's keys.
  if (auto session_keys = app.component<shell::SessionShortcuts>();
      session_keys && flag_is(store, shell::GNOME_SHORTCUTS_SETTING, true))
    if (auto on = session_keys->use_gnome_shortcuts(true); !on)
      log()->info("shortcuts: GNOME's custom shortcuts can't be set: {}", on.error());
  keys->register_all();
  // The press that started Quill, once its shortcut is registered (the window's own come when
  // its page runs); the dictate key's once the voice is loaded, or at once when it can't be had
  // by waiting (the bar then says why, as for any press).
  if (launched_by) {
    LaunchPress press;
    press.name = *launched_by;
    const auto dictate = shell::parse_accelerator(keys->current().dictate);
    if (dictate && shell::shortcut_name(*dictate) == *launched_by)
      press.ready = [voice_loaded = dictation.voice_loaded, status_rx = voice.status_rx,
                     auth = account.auth] {
        const auto voice = status_rx.borrow();
        return voice_loaded->load() || voice.status == engine::voice_model::VoiceStatus::Failed ||
               voice.status == engine::voice_model::VoiceStatus::Unavailable ||
               !sign_in_check(*auth);
      };
    press_after_launch(app, std::move(press));
  }
  app.manage(keys);
  app.manage(std::make_shared<dictation::voice_shortcuts::AnswerKeys>(
      shortcut_registrar(app),
      [&app](std::string_view name) { app.emit("answer-shortcut", Json(std::string(name))); }));
}

// The voice-model setup task (without a signing key it only says that voice is unavailable). It
// takes the voice state's sending end.
void start_voice_model_task(const Folders& folders, const Voice& voice, VoiceTx status,
                            const Account& account, const EngineChoice& choice,
                            const dictation::EventSender& sender) {
  engine::voice_model::route_load_failures();
  engine::voice_model::RunInputs in;
  in.config = voice.config;
  in.wake = account.auth->voice_setup_retry();
  in.engine = engine::voice_model::follow_selection(*choice.selection);
  in.status = std::move(status);
  in.stt_flag_present = choice.stt_flag;
  in.hooks.ready_engine = [sender](const std::optional<std::string>& id) {
    std::optional<engine::Engine> e;
    if (id)
      if (auto parsed = engine::engine_from_str(*id)) e = *parsed;
    dictation::send(sender, dictation::Event::EngineChanged{e});
  };
  in.hooks.since_launch = [] { return std::chrono::steady_clock::now() - perf::launch_instant(); };
  // After a failed load, voice is ready only once the model loads as its users load it.
  in.hooks.check_load = engine::voice_model::check_through_cache(folders.models());
  detached("voice-model",
           [in = std::make_shared<engine::voice_model::RunInputs>(std::move(in))]() mutable {
             engine::voice_model::run(std::move(*in));
           });
}

// The meeting store, its opener and the joiner of all three openers (it takes `openers`).
store::StoreHandle<store::NotesStore> open_meeting_store(shell::App& app, const Folders& folders,
                                                         std::vector<store::Opener> openers) {
  const auto& A = folders.app_data;
  const auto& L = folders.local_data;
  auto rewrite = std::make_shared<store::NotesToRewrite>();
  app.manage(rewrite);
  auto notes_mem = store::NotesStore::open(":memory:");
  if (!notes_mem) fatal("in-memory store: " + notes_mem.error().text());
  auto notes_store = store::make_shared_store(std::move(*notes_mem));
  if (auto opener =
          store::start_notes_opener(data_file_folder(A, L, "notes.db") / "notes.db", notes_store,
                                    rewrite, audio_store::orphan_audio(L / "audio"), folders.owner))
    openers.push_back(std::move(*opener));
  else
    fatal("meeting store: " + opener.error());
  auto held = std::make_shared<metrics::HeldStores>();
  app.manage(held);
  metrics::JoinInputs join;
  join.openers = std::move(openers);
  join.app_data = A;
  join.local_data = L;
  join.held = held;
  join.app = &app;
  join.make_private = make_private;
  detached("store-join", [join = std::make_shared<metrics::JoinInputs>(std::move(join))]() mutable {
    metrics::join_store_openers(std::move(*join));
  });
  return notes_store;
}

// The meetings' audio files.
std::shared_ptr<audio_store::AudioStore> open_audio_store(shell::App& app, const Folders& folders,
                                                          const Settings& settings) {
  auto audio = std::make_shared<audio_store::AudioStore>(
      folders.local_data / "audio", flag_is(settings.store.get(), "keepAudio", true));
  app.manage(audio);
  return audio;
}

// Transcript cleanup and the meeting controller; gives the controller's sender.
notes::NotesTx meeting_controller(shell::App& app, const Folders& folders, const Account& account,
                                  const Voice& voice, const EngineChoice& choice,
                                  const DictationParts& dictation,
                                  const store::StoreHandle<store::NotesStore>& notes_store,
                                  const std::shared_ptr<audio_store::AudioStore>& audio) {
  auto [cleanup_tx, cleanup_rx] = util::make_channel<notes::cleanup::Msg>();
  detached("notes-cleanup",
           [&app, notes_store,
            rx = std::make_shared<notes::cleanup::CleanupRx>(std::move(cleanup_rx))]() mutable {
             ai::notes_cleanup::run(app, notes_store, std::move(*rx));
           });
  notes::ControllerDeps deps;
  deps.app = &app;
  deps.store = notes_store;
  deps.audio = audio;
  deps.cloud_enabled = [api = account.api] { return api->cloud_enabled(); };
  deps.cleanup = std::move(cleanup_tx);
  deps.models_dir = folders.models();
  deps.keep_dir = folders.local_data / "diarize";
  deps.engine_ready = notes::engine_ready(
      voice.status_rx,
      [](const engine::voice_model::VoiceState& s) {
        return s.status == engine::voice_model::VoiceStatus::Ready;
      },
      choice.selection->follow_engine());
  // A refusal during a download says how long the rest takes at the pace it comes, read from
  // the files and the downloads as they stand.
  deps.voice_not_ready = [status_rx = voice.status_rx, voice_config = voice.config,
                          selection = choice.selection] {
    const auto state = status_rx.borrow();
    engine::voice_model::FetchProgress progress;
    if (state.status == engine::voice_model::VoiceStatus::Preparing && state.fetching)
      progress = engine::voice_model::fetch_progress(
          voice_config.dir, voice_config.pubkey, engine::engine_name(selection->current_engine()));
    return notes::VoiceNotReady{engine::voice_model::not_ready_text(state, progress),
                                engine::voice_model::bar_reason(state)};
  };
  deps.metric_sink = metrics::MetricSink::as_sink(choice.sink);
  deps.call_windows = call_names::desktop_reader();
  deps.dictionary_words = [dictionary = dictation.dictionary] { return dictionary->words(); };
  deps.language = [selection = choice.selection] {
    return std::optional<std::string>(selection->notes_language());
  };
  deps.desk.show_bar = [](std::string_view state) {
    if (auto s = dictation::bar_state_from_wire(state)) dictation::voice_bar().show_bar(*s);
  };
  deps.desk.show_voice_unavailable = [os = dictation.os](std::string_view reason) {
    os->voice_unavailable(std::string(reason));
  };
  deps.desk.bar_state = [] {
    return std::string(dictation::wire_name(
        dictation::voice_bar().with_bar([](const dictation::Bar& b) { return b.shown; })));
  };
  deps.desk.set_recording = [&app](notes::TrayState state, std::int64_t elapsed_ms) {
    desktop::tray::set_recording(app, static_cast<int>(state), elapsed_ms);
  };
  ai::notes_finalize::plug_into(deps.desk, app);
  auto assembled =
      std::make_shared<Assembled>(Assembled{folders.app_data, folders.local_data, deps.desk});
  app.manage(assembled);
  auto tx = notes::spawn_controller(std::move(deps));
  app.manage(std::make_shared<notes::NotesTx>(tx));
  app.manage(notes_store);
  return tx;
}

// The voice state's events for the pages, the overlay's ready, and whether the bar always shows.
void voice_state_and_bar(shell::App& app, const Settings& settings, const Voice& voice) {
  start_voice_status_emitter(app, voice.status_rx);
  platform::overlay::listen_ready(app);
  dictation::voice_bar().set_show_bar_always(
      !flag_is(settings.store.get(), "showBarAlways", false));
}

// The tray and its menus. A desktop without a tray host still gets it, hidden.
std::expected<void, std::string> tray_and_cloud_effects(
    shell::App& app, const notes::NotesTx& tx,
    const std::shared_ptr<std::atomic<bool>>& cloud_flag) {
  desktop::tray::Hooks hooks;
  hooks.click_through_off = [](shell::App& a) { (void)commands::with_main_ns_window(a, false); };
  if (auto built = desktop::tray::build(app, hooks); !built) return built;
  // Turning Cloud on or off also reaches the dictation worker's polish.
  cloud::CloudSwitchEffects effects;
  if (auto more = app.state<cloud::CloudSwitchEffects>()) effects = *more;
  if (!effects.process_queued_notes)
    effects.process_queued_notes = ai::notes_finalize::queued_notes_effect(app);
  if (!effects.notes_cloud_changed)
    effects.notes_cloud_changed = [tx] { (void)tx.send(notes::Msg{notes::msg::CloudChanged{}}); };
  effects.set_tray_check = [&app, cloud_flag, tray_check = effects.set_tray_check](bool on) {
    cloud_flag->store(on);
    if (tray_check) return tray_check(on);
    if (auto st = app.state<desktop::tray::TrayState>())
      (void)app.menus().set_checked(st->cloud, on);
  };
  app.manage(std::make_shared<cloud::CloudSwitchEffects>(std::move(effects)));
  return {};
}

// The call detection: the session's desktop behind the call-window reader, then the task (it
// lives as long as the process).
void call_detection(shell::App& app, const notes::NotesTx& tx) {
  platform::desktop_linux::install();
  desktop::call_detect::watch(app, tx);
}

// The commands, the restart's wait and the deep links.
void commands_and_links(shell::App& app) {
  // An update downloaded and waiting for its install.
  app.manage(std::make_shared<commands::PendingUpdate>());
  commands::setup(app);
  // A restart waits until no meeting is being recorded or finished.
  commands::set_busy_check([] { return notes::BUSY.any(); });
  // Links that started this launch wait in the component until the handler is here.
  if (auto links = app.component<shell::DeepLink>()) links->on_open_urls(open_urls);
}

// The setup's time in the log, and the idle sampler.
void setup_done(std::chrono::steady_clock::time_point began) {
  log()->debug(
      "startup: setup returned after {:.1f}ms",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  perf::since_launch("launch_setup_end");
  perf::start_idle_sampler();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The setup step

std::expected<void, std::string> setup(shell::App& app) {
  const auto began = std::chrono::steady_clock::now();
  // The shortcut press that launched Quill, if one did (the main window then hides).
  const auto launched_by = read_launch(app);
  // The hardware class, on a thread of its own.
  start_hardware_probe();
  // The private data folders and the data folder's lock.
  auto folders = take_folders(app);
  if (!folders) return std::unexpected(folders.error());
  // The settings, the theme and the dock.
  const auto settings = read_settings(app, *folders);
  // The data files moved to the local data folder, where the two differ.
  move_to_local_data(*folders);
  // Sign-in state, the cloud client and the dictated-word count.
  const auto account = sign_in(app, *folders);
  // The voice-model setup's config and the voice state.
  auto voice = voice_config_and_state(app, *folders);
  // The engine choice, the metric sink and the crash marker.
  const auto choice = engine_and_metrics(app, *folders, account);
  // The dictionary, the history store, the desktop and session, the dictation worker.
  auto dictation = start_dictation(app, *folders, settings, account, voice, choice);
  // The microphone rules and the history retention.
  microphone_rules(app, settings, dictation.history);
  // The Cloud switch, written back when off.
  cloud_switch_at_start(settings, *account.api);
  // The knowledge base and its model.
  knowledge_base(app, *folders, dictation.openers);

  // ---- second stage ----

  // The voice shortcuts, GNOME's custom shortcuts and the press that launched Quill.
  voice_shortcuts(app, settings, launched_by, dictation, voice, account);
  // The voice-model setup task, given the voice state's sending end.
  start_voice_model_task(*folders, voice, std::move(voice.status_tx), account, choice,
                         dictation.sender);
  // The meeting store and the join of the three stores' openers.
  const auto notes_store = open_meeting_store(app, *folders, std::move(dictation.openers));
  // The meetings' audio store.
  const auto audio = open_audio_store(app, *folders, settings);
  // Transcript cleanup and the meeting controller.
  const auto tx =
      meeting_controller(app, *folders, account, voice, choice, dictation, notes_store, audio);
  // The voice state's emitter, the overlay's ready and the bar's always-shown setting.
  voice_state_and_bar(app, settings, voice);
  // The tray and the Cloud switch's effects.
  if (auto tray = tray_and_cloud_effects(app, tx, dictation.cloud_flag); !tray) return tray;
  // Call detection.
  call_detection(app, tx);
  // The commands, the restart's busy check and the deep links.
  commands_and_links(app);
  // The setup's time in the log, and the idle sampler.
  setup_done(began);
  return {};
}

}  // namespace quill::app
