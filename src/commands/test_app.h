// Test helpers for the commands: a headless application with the program's access lists, its
// windows and the settings store in a temporary home, a dispatcher of its own, and the shared
// objects the arms bind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "capture/audio_store.h"
#include "capture/notes.h"
#include "cloud/api.h"
#include "cloud/auth.h"
#include "cloud/secrets.h"
#include "commands/dispatcher.h"
#include "commands/voice_commands.h"
#include "config/app_config.h"
#include "dictation/event.h"
#include "dictation/voice_shortcuts.h"
#include "engine/stt.h"
#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "metrics/launch.h"
#include "metrics/sink.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "store/dictionary.h"
#include "store/history.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "support/temp_dir.h"

namespace quill::commands::testing {

using util::Json;

// A call handed to a dispatcher directly, with its answer when it comes.
class DirectCall {
 public:
  // What the dispatcher returned for the call. It says nothing about the answer, which may come
  // later from another thread.
  bool taken = false;
  // Looks without waiting, so a test can check that a call is still open.
  bool answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->answer.has_value();
  }
  // The answer: (ok, value); waits up to 10 s.
  std::pair<bool, Json> wait() const {
    std::unique_lock lock(state_->mutex);
    // The predicate is tested before sleeping, so an answer that came before wait() was called
    // returns at once, and a spurious wake-up doesn't end the wait.
    state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->answer.has_value(); });
    // After a timeout the caller gets (false, "no answer"), so a lost reply fails the test instead
    // of hanging it. The answer is copied out, so wait() can be called again.
    return state_->answer.value_or(std::make_pair(false, Json("no answer")));
  }

  // Held by shared pointer in both the DirectCall and the reply callback. A reply that comes after
  // the test dropped its DirectCall still has somewhere to write.
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::pair<bool, Json>> answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Builds and starts a headless application in its constructor and routes the application's calls
// to its own dispatcher. The shared objects are left out until a test asks for them with the
// register functions, so a fresh instance also serves to test what a command answers when its
// state is absent. The handlers keep a pointer to this object, so it must stay where it was built.
class CommandApp {
 public:
  // Adds components and their settings before the application is built.
  using Prepare = std::function<void(shell::HeadlessBuilder&, shell::Context&)>;

  CommandApp() : CommandApp(Prepare()) {}
  // The environment is set before anything is built, so code that reads these folders finds the
  // temporary home. The variables belong to the whole process: building a second CommandApp points
  // them at the second home.
  explicit CommandApp(const Prepare& prepare) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    settings = std::make_shared<shell::SettingsStore>(home.path() / "data");
    shell::HeadlessBuilder builder;
    builder.plugin(settings);
    // Looks up the dispatcher through this at the time of each call, so it can be installed here
    // although attach() runs only at the end of the constructor.
    builder.invoke_handler([this](shell::CommandCall& call) { return dispatcher(call); });
    shell::Context ctx;
    ctx.product_name = "Quill";
    ctx.version = "1.5.5";
    ctx.identifier = "com.larkwell.quill";
    // The closure owns the access table, which therefore lives as long as the context's access
    // function does. The third argument is ignored.
    ctx.access = [table = std::make_shared<config::AccessTable>()](
                     std::string_view command, std::string_view window, std::string_view,
                     bool local) { return table->allowed(command, window, local); };
    for (const char* label : {"main", "voicebar", "quicktodo", "callbanner"}) {
      shell::WindowConfig w;
      w.label = label;
      // Compared as string_view because label is a plain char pointer, and == on two of those
      // would compare addresses. Only "main" starts visible.
      w.visible = std::string_view(label) == "main";
      ctx.windows.push_back(w);
    }
    // Runs last before the build, so a test can change or add to the defaults set above.
    if (prepare) prepare(builder, ctx);
    auto built = builder.build_headless(std::move(ctx));
    // EXPECT and not ASSERT, because the return inside ASSERT isn't allowed in a constructor.
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    app_ = std::move(*built);
    EXPECT_TRUE(app_->start(nullptr).has_value());
    dispatcher.attach(*app_);
  }

  shell::HeadlessApp& app() { return *app_; }
  // A window of the headless shell, with its recorded calls.
  std::shared_ptr<shell::HeadlessWindow> window(std::string_view label) {
    // The cast gives null for a null window or one of another type, so check the result before
    // using it.
    return std::dynamic_pointer_cast<shell::HeadlessWindow>(app_->get_window(label));
  }

  // Goes through the application's invoke and returns the finished result, while direct() hands
  // the call straight to a dispatcher and leaves the waiting to the test.
  std::expected<Json, std::string> call(std::string_view command, Json args = Json::object(),
                                        std::string_view window = "main") {
    return app_->invoke(window, command, std::move(args));
  }

  DirectCall direct(std::string_view command, Json args) {
    return direct_with(dispatcher, command, std::move(args));
  }
  // Takes the dispatcher as an argument so that a test can try one other than the application's
  // own.
  DirectCall direct_with(Dispatcher& d, std::string_view command, Json args) {
    DirectCall out;
    shell::CommandCall call;
    call.name = std::string(command);
    call.args = std::move(args);
    call.window = "main";
    call.webview = "main";
    // Captures the shared state and not out, which is returned to the caller and may be gone when
    // the reply comes.
    call.reply = shell::Reply([state = out.state_](bool ok, Json value) {
      {
        // The inner block releases the mutex before the notify, so the woken waiter doesn't run
        // straight into a held lock.
        std::lock_guard lock(state->mutex);
        state->answer = std::make_pair(ok, std::move(value));
      }
      state->cv.notify_all();
    });
    out.taken = d(call);
    return out;
  }

  // A second call does nothing, so register_shared_objects() after it keeps the store a test has
  // already filled. The database lives in memory and ends with its connection.
  void register_notes() {
    if (notes_) return;
    notes_ = store::make_shared_store(*store::NotesStore::open(":memory:"));
    app_->manage(notes_);
  }
  // Empty until register_notes() has run.
  store::StoreHandle<store::NotesStore> notes() { return notes_; }

  // Every shared object this build has a type for.
  void register_shared_objects() {
    register_notes();
    app_->manage(store::make_shared_store(*history::History::open(":memory:")));
    cloud::AuthConfig c;
    // Both addresses point at the loopback interface, so a command that reaches the cloud in a
    // test asks this machine and not a real service.
    c.endpoint = "http://127.0.0.1:9/";
    c.hosted_base = "http://127.0.0.1:9";
    c.client_id = "test";
    c.data_dir = home.path();
    c.secrets = std::make_shared<cloud::MemorySecrets>();
    c.allow_loopback_http = true;
    auto auth = std::make_shared<cloud::AuthState>(c);
    app_->manage(auth);
    app_->manage(std::make_shared<cloud::Api>(*cloud::Api::with({"http://127.0.0.1:9", "", true})));
    // The sink gets the same sign-in state that the commands bind, so both see one account.
    app_->manage(std::make_shared<metrics::MetricSink>(*app_, auth, metrics::HardwareClass{},
                                                       metrics::StartReport{}));
    app_->manage(std::make_shared<metrics::LaunchMetrics>());
    app_->manage(std::make_shared<metrics::HeldStores>());
    app_->manage(store::make_shared_store(*knowledge::Kb::open(":memory:")));
    app_->manage(std::make_shared<knowledge::Model>(home.path() / "models"));
    register_capture_and_voice();
  }

  // The app's local data folder in the temporary home.
  std::filesystem::path local_data() const { return home.path() / "data" / "com.larkwell.quill"; }

  // The meeting controller's sender, the audio store, the dictation sender, the engine
  // selection and the voice status; the far ends stay here for tests to read.
  void register_capture_and_voice() {
    // Running twice would replace the receivers tests read from while registering new senders, so
    // a second call returns early.
    if (notes_rx) return;
    auto [tx, rx] = util::make_channel<notes::Msg>();
    notes_rx = std::move(rx);
    app_->manage(std::make_shared<notes::NotesTx>(std::move(tx)));
    app_->manage(std::make_shared<audio_store::AudioStore>(home.path() / "audio", false));
    auto [dtx, drx] = util::make_channel<dictation::Event>();
    dictation_rx = std::move(drx);
    app_->manage(std::make_shared<dictation::EventSender>(std::move(dtx)));
    std::filesystem::create_directories(local_data());
    // The hardware class and language are fixed here, so these inputs don't depend on the machine
    // running the test.
    selection = std::make_shared<engine::stt::Selection>(
        local_data(), engine::select::HardwareClass::CpuOnly, "de");
    app_->manage(selection);
    // Starts with a default state. Tests send later ones through voice_status, and the commands
    // read them from the registered cell.
    auto [status_tx, status_rx] = util::make_watch(engine::voice_model::VoiceState{});
    voice_status =
        std::make_shared<util::WatchSender<engine::voice_model::VoiceState>>(std::move(status_tx));
    app_->manage(std::make_shared<VoiceStatusCell>(std::move(status_rx)));
    // Has to follow the registration of the dictation sender above, which it fetches back from the
    // application.
    register_vocabulary(*app_->state<dictation::EventSender>());
  }

  // The dictionary (empty, in the local data folder) and both shortcut registries over fake
  // global shortcuts.
  void register_vocabulary(const dictation::EventSender& sender) {
    dictionary = std::make_shared<store::Dictionary>(local_data() / "dictionary",
                                                     std::vector<std::string>{});
    app_->manage(dictionary);
    global_shortcuts = std::make_shared<shell::FakeGlobalShortcuts>();
    // One registrar serves both shortcut registries, so their keys all end up in the same
    // global_shortcuts fake.
    auto registrar =
        std::make_shared<dictation::voice_shortcuts::OsRegistrar>(global_shortcuts);
    voice_keys = std::make_shared<dictation::voice_shortcuts::Keys>(
        sender, registrar, dictation::voice_shortcuts::VoiceShortcuts{});
    voice_keys->register_all();
    app_->manage(voice_keys);
    app_->manage(std::make_shared<dictation::voice_shortcuts::AnswerKeys>(
        registrar, [this](std::string_view name) { answer_keys_fired.emplace_back(name); }));
  }

  // Declared first and so destroyed last, after the members that may still use files in it.
  test::TempDir home;
  std::shared_ptr<shell::SettingsStore> settings;
  Dispatcher dispatcher;
  util::Receiver<notes::Msg> notes_rx;
  util::Receiver<dictation::Event> dictation_rx;
  std::shared_ptr<engine::stt::Selection> selection;
  std::shared_ptr<util::WatchSender<engine::voice_model::VoiceState>> voice_status;
  std::shared_ptr<store::Dictionary> dictionary;
  std::shared_ptr<shell::FakeGlobalShortcuts> global_shortcuts;
  std::shared_ptr<dictation::voice_shortcuts::Keys> voice_keys;
  std::vector<std::string> answer_keys_fired;

 private:
  // Declared after the dispatcher and the recorded keys, so the application is destroyed while the
  // members its callbacks reach through this still exist.
  std::unique_ptr<shell::HeadlessApp> app_;
  store::StoreHandle<store::NotesStore> notes_;
};

}  // namespace quill::commands::testing
