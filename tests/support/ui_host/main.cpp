// ui_host: the real core on the headless shell, serving the packed interface and its commands
// over HTTP on 127.0.0.1 so headless Chromium can stand in for the web views. Test-only: it
// trusts the window label a page sends (X-Quill-Window), which the program's shell never does.
//
//   quill_ui_host            prints "ui_host: http://127.0.0.1:<port>" once it serves, and
//                            runs until its standard input closes.
//
// The caller gives it a temporary HOME (and XDG folders). Routes:
//   GET  /<path>              the packed table as the shell serves it (lookup, policy header)
//   POST /ipc/<command>       one command call as the window of X-Quill-Window; answers
//                             {"ok": bool, "value": ...}
//   GET  /events/<label>      the events delivered to that window's page (server-sent events)
// A page may name the build of its window it was opened for (X-Quill-Window-Build, and
// ?build= on its event stream; GET /__test/windows gives each window's): as in the program, a
// window destroyed and built again is a new window with a page of its own, and a page left over
// from the destroyed one reaches nothing.
//   /__test/...               see add_test_routes() below; later areas add theirs.
//   POST /__test/drop         files dropped on a window as the shell reports them.
//
// With QUILL_UI_CAPTURE=1 the host also runs the meeting recorder for real: a private sound
// server with null sinks (support/pulse_server), a notes store in the temporary home, the
// generated test models, and the controller on a clock of its own that only the test moves
// (add_capture_routes()). With QUILL_UI_CLOUD=1 as well, a user is signed in against the host's
// fake cloud, whose AI and share routes answer the commands that reach the cloud
// (start_cloud()). QUILL_UI_ACCOUNT=1 adds the account, feedback and update routes and points
// the updater at the fake cloud (account_mode.cpp). With QUILL_UI_KB=1 the knowledge base runs
// for real on the generated test embedding model (kb_mode.cpp).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai/notes_finalize.h"
#include "app/desktop.h"
#include "app/log_setup.h"
#include "app/nav_guard.h"
#include "capture/audio_store.h"
#include "capture/cleanup.h"
#include "capture/controller.h"
#include "capture/notes.h"
#include "commands/dispatcher.h"
#include "commands/general.h"
#include "config/app_config.h"
#include "engine/loader.h"
#include "engine/testing/generated_models.h"
#include "engine/vad.h"
#include "knowledge/kb.h"
#include "platform/overlay.h"
#include "shell/components.h"
#include "shell/file_drop.h"
#include "shell/gtk_shell.h"
#include "shell/headless.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_ai.h"
#include "support/fake_cloud_api.h"
#include "support/meetings_store.h"
#include "support/pulse_server.h"
#include "support/signed_in_cloud.h"
#include "support/test_paths.h"
#include "support/ui_host/account_mode.h"
#include "support/ui_host/http_json.h"
#include "support/ui_host/kb_mode.h"
#include "util/clock.h"
#include "util/log.h"

namespace quill::test {
namespace {

using shell::Json;

// The overlay windows the program builds on demand; here they exist from the start (hidden) so
// each can have its page.
const char* const OVERLAYS[] = {"voicebar", "callbanner", "quicktodo", "polishchanges"};

// The builds of the windows: each window made under a label is a build of its own, numbered
// from 1 up across all labels. A window destroyed and made again is a new build.
class Builds {
 public:
  // The build of the window of `label` as it is now; 0 when there is none.
  std::uint64_t current(shell::App& app, const std::string& label) {
    auto window = app.get_window(label);
    if (!window) return 0;
    std::lock_guard lock(mutex_);
    auto& seen = seen_[label];
    // The window held last is gone (or another one), so this one is new.
    if (seen.window.lock() != window) {
      seen.window = window;
      seen.number = ++last_;
    }
    return seen.number;
  }

 private:
  struct Seen {
    std::weak_ptr<shell::Window> window;
    std::uint64_t number = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Seen> seen_;
  std::uint64_t last_ = 0;
};

// The key of the event queue of build `build` of the window of `label`.
std::string stream_key(const std::string& label, const std::string& build) {
  return label + "#" + build;
}

// Events per window build, kept until that build's stream takes them.
class EventStreams {
 public:
  void push(const std::string& label, Json message) {
    {
      std::lock_guard lock(mutex_);
      queues_[label].push_back(std::move(message));
    }
    cv_.notify_all();
  }
  // The next message for `label`, or none after `wait` (a keep-alive is sent then).
  std::optional<Json> pop(const std::string& label, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return stopping_ || !queues_[label].empty(); }))
      return std::nullopt;
    if (stopping_ || queues_[label].empty()) return std::nullopt;
    Json m = std::move(queues_[label].front());
    queues_[label].pop_front();
    return m;
  }
  // A message whose write failed (the page's stream had gone; it connects again) goes back
  // first in line, so the stream that follows still delivers it.
  void put_back(const std::string& label, Json message) {
    {
      std::lock_guard lock(mutex_);
      queues_[label].push_front(std::move(message));
    }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Json>> queues_;
  bool stopping_ = false;
};

// Answers for commands the tree doesn't have yet, set by a test; and every program command
// call, for tests to read.
class Commands {
 public:
  void set_answer(const std::string& name, bool ok, Json value, bool hold) {
    std::lock_guard lock(mutex_);
    answers_[name] = {ok, std::move(value), hold};
  }
  // Keeps a call of a held command until release().
  void hold(const std::string& name, shell::Reply reply) {
    std::lock_guard lock(mutex_);
    held_[name].push_back(std::move(reply));
  }
  // Answers the held calls of `name` with its canned answer; how many there were.
  std::size_t release(const std::string& name) {
    std::vector<shell::Reply> replies;
    std::optional<Canned> canned;
    {
      std::lock_guard lock(mutex_);
      replies = std::exchange(held_[name], {});
      if (auto it = answers_.find(name); it != answers_.end()) {
        it->second.hold = false;
        canned = it->second;
      }
    }
    for (auto& r : replies) answer(r, canned.value_or(Canned{false, Json("released"), false}));
    return replies.size();
  }
  struct Canned {
    bool ok;
    Json value;
    bool hold;
  };
  static void answer(const shell::Reply& reply, const Canned& canned) {
    if (canned.ok) {
      reply.ok(canned.value);
    } else {
      reply.error(canned.value.is_string() ? canned.value.get<std::string>() : canned.value.dump());
    }
  }
  void clear_answer(const std::string& name) {
    std::lock_guard lock(mutex_);
    answers_.erase(name);
  }
  void record(const shell::CommandCall& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Json{{"name", call.name}, {"window", call.window}, {"args", call.args}});
  }
  Json calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<Canned> answer(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(name);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Canned> answers_;
  std::map<std::string, std::vector<shell::Reply>> held_;
  Json calls_ = Json::array();
};

struct Host {
  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<shell::FakeGlobalShortcuts> keys;
  std::shared_ptr<shell::SettingsStore> store;
  std::shared_ptr<shell::Tray> tray;
  Builds builds;
  EventStreams streams;
  Commands commands;
  FakeCloud cloud;
  std::mutex heard_mutex;
  Json heard = Json::array();
};

// The meeting recorder of a capture host: the real controller over the sound server of this
// process, on a clock that moves only when the test says. The controller's thread lives as long
// as the process (as in the program), so a capture host never destroys this: it ends with
// end_capture_host().
struct Capture {
  std::unique_ptr<test::PulseServer> pulse;
  util::FakeClock clock{std::chrono::system_clock::now()};
  store::StoreHandle<store::NotesStore> notes;
  std::shared_ptr<audio_store::AudioStore> audio;
  notes::cleanup::CleanupRx cleanup_rx;  // kept so the controller's sends have a receiver
};

bool capture_wanted() {
  const char* v = std::getenv("QUILL_UI_CAPTURE");
  return v && std::string_view(v) == "1";
}

bool cloud_wanted() {
  const char* v = std::getenv("QUILL_UI_CLOUD");
  return v && std::string_view(v) == "1";
}

// The signed-in user's side of the fake cloud: the sign-in service, and the AI and share
// routes, which take only that user's token.
struct CloudSession {
  explicit CloudSession(FakeCloud& fake) : identity(fake), ai(fake), shares(fake) {}
  FakeIdentity identity;
  FakeAi ai;
  FakeApi shares;
};

// The host's data folder, in the temporary home the test gave.
std::expected<std::filesystem::path, std::string> data_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (!data) return std::unexpected(std::string("XDG_DATA_HOME is not set"));
  const auto folder = std::filesystem::path(data) / "com.larkwell.quill";
  std::filesystem::create_directories(folder);
  return folder;
}

// Signs a user in against the fake cloud and registers what the commands that reach the cloud
// bind: the API client (Cloud on), the sign-in state, the AI call settings and an empty
// knowledge base in the temporary home.
std::expected<std::unique_ptr<CloudSession>, std::string> start_cloud(shell::App& app,
                                                                      FakeCloud& fake) {
  auto folder = data_folder();
  if (!folder) return std::unexpected(folder.error());
  auto session = std::make_unique<CloudSession>(fake);
  auto api = std::make_shared<cloud::Api>(fake_cloud_api(fake));
  auto auth = std::make_shared<cloud::AuthState>(fake_auth_config(fake, *folder));
  try {
    const auto tokens = sign_in(*auth, session->identity);
    session->ai.require_token(tokens.id_token);
    session->shares.require_token(tokens.id_token);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  ai::CallSettings settings;
  settings.timeout = std::chrono::seconds(10);
  auto kb = knowledge::Kb::open((*folder / "knowledge.db").string());
  if (!kb) return std::unexpected("no knowledge base: " + kb.error().message);
  app.manage(api);
  app.manage(auth);
  app.manage(std::make_shared<ai::CallSettings>(settings));
  app.manage(store::make_shared_store(std::move(*kb)));
  return session;
}

// The generated Parakeet folder laid out as the engine loader expects it.
std::filesystem::path parakeet_folder(const std::filesystem::path& models) {
  auto folder = models / "parakeet";
  auto inner = folder / "parakeet-tdt-0.6b-v3-int8";
  if (std::filesystem::exists(inner)) return folder;
  std::filesystem::create_directories(inner);
  for (const auto& e :
       std::filesystem::directory_iterator(engine::testing::parakeet_models() / "parakeet"))
    std::filesystem::copy(e.path(), inner / e.path().filename());
  return folder;
}

// Starts the sound server, the store and the controller, and registers what the recording
// commands bind. An error text when something can't start.
std::expected<std::unique_ptr<Capture>, std::string> start_capture(shell::App& app) {
  auto c = std::make_unique<Capture>();
  auto pulse = test::PulseServer::start();
  if (!pulse) return std::unexpected("no sound server: " + pulse.error());
  c->pulse = std::move(*pulse);
  auto data = data_folder();
  if (!data) return std::unexpected(data.error());
  const auto folder = *data;
  auto opened = store::NotesStore::open(folder / "notes.db", &c->clock);
  if (!opened) return std::unexpected(opened.error().text());
  c->notes = store::make_shared_store(std::move(*opened));
  c->audio = std::make_shared<audio_store::AudioStore>(folder / "audio", false);

  // The silence detector from the dependency cache, in the folder the controller looks in.
  const auto models = folder / "models";
  std::filesystem::create_directories(models / "silero-vad-v4");
  std::error_code ec;
  std::filesystem::copy_file(quill::test::silero_vad_model(),
                             models / "silero-vad-v4" / "silero_vad_v4.onnx",
                             std::filesystem::copy_options::skip_existing, ec);
  if (ec) return std::unexpected("could not place the detector: " + ec.message());

  auto [cleanup_tx, cleanup_rx] = util::make_channel<notes::cleanup::Msg>();
  c->cleanup_rx = std::move(cleanup_rx);
  notes::ControllerDeps deps;
  deps.app = &app;
  deps.store = c->notes;
  deps.audio = c->audio;
  // Cloud is on only where a signed-in cloud was registered (QUILL_UI_CLOUD).
  deps.cloud_enabled = [&app] {
    auto api = app.state<cloud::Api>();
    return api && api->cloud_enabled();
  };
  deps.cleanup = std::move(cleanup_tx);
  deps.models_dir = models;
  deps.keep_dir = folder / "diarize";
  deps.engine_ready = [] { return std::optional<engine::Engine>(engine::Engine::Parakeet); };
  deps.get_engine = [models](engine::Engine e) -> engine::TranscribeResult<engine::BoxedEngine> {
    std::filesystem::path dir;
    try {
      dir = parakeet_folder(models);
    } catch (const std::exception& ex) {
      return std::unexpected(engine::TranscribeError::other(ex.what()));
    }
    return engine::load_engine(e, dir);
  };
  deps.clock = &c->clock;
  deps.desk.finalize_note = [](std::int64_t) -> std::expected<void, std::string> { return {}; };
  auto tx = notes::spawn_controller(std::move(deps));
  app.manage(c->notes);
  app.manage(c->audio);
  app.manage(std::make_shared<notes::NotesTx>(std::move(tx)));
  return c;
}

void add_capture_routes(httplib::Server& server, Host& host, Capture& capture) {
  // Moves the recorder's clock on: {"ms"}. Recorded time, the status ticks and the finisher's
  // waits follow it; nothing waits out real time.
  server.Post("/__test/clock", [&](const httplib::Request& req, httplib::Response& res) {
    const auto ms = body_json(req).value("ms", std::int64_t{0});
    // A step at a time, so each tick of the recorder sees its own moment.
    for (std::int64_t done = 0; done < ms; done += 500)
      capture.clock.advance(std::chrono::milliseconds(std::min<std::int64_t>(500, ms - done)));
    reply_json(res, Json{{"ok", true}});
  });
  // pactl against the host's sound server: {"args": [...]}; answers {"ok", "out"}.
  server.Post("/__test/pulse", [&](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> args;
    for (const auto& a : body_json(req).value("args", Json::array()))
      if (a.is_string()) args.push_back(a.get<std::string>());
    auto out = capture.pulse->pactl(args);
    reply_json(res, Json{{"ok", out.has_value()}, {"out", out ? *out : out.error()}});
  });
  // A transcript line as the recorder saves one: stored in the note, then sent to the pages.
  // {"note_id", "stream", "start_ms", "end_ms", "text"}; answers the line's id.
  server.Post("/__test/segment", [&](const httplib::Request& req, httplib::Response& res) {
    const Json b = body_json(req);
    store::NewLine line;
    line.stream = b.value("stream", "system");
    line.raw_text = b.value("text", "");
    line.start_ms = b.value("start_ms", std::int64_t{0});
    line.end_ms = b.value("end_ms", line.start_ms + 1000);
    line.confidence = 0.9f;
    const auto note_id = b.value("note_id", std::int64_t{0});
    auto id =
        capture.notes->with([&](store::NotesStore& s) { return s.add_segment(note_id, line); });
    if (!id) return reply_json(res, Json{{"ok", false}, {"error", id.error().text()}}, 500);
    host.app->emit("transcript_segment", Json{{"id", *id},
                                              {"note_id", note_id},
                                              {"stream", line.stream},
                                              {"start_ms", line.start_ms},
                                              {"end_ms", line.end_ms},
                                              {"text", line.raw_text},
                                              {"confidence", line.confidence}});
    reply_json(res, Json{{"ok", true}, {"id", *id}});
  });
}

// A finished meeting in the notes store, as the recorder and the notes pass leave one: {"title",
// "started_at" (Unix ms), "duration_ms", "lines": [{"stream", "start_ms", "end_ms", "text"}],
// "notes": the written notes' object, if any}; answers its id.
void add_note_route(httplib::Server& server, Capture& capture) {
  server.Post("/__test/note", [&](const httplib::Request& req, httplib::Response& res) {
    const Json b = body_json(req);
    const auto started_at = b.value("started_at", std::int64_t{0});
    const auto duration_ms = b.value("duration_ms", std::int64_t{60'000});
    auto id = capture.notes->with([&](store::NotesStore& s) -> store::StoreResult<std::int64_t> {
      auto made = s.create_note(b.value("title", "Meeting"), started_at);
      if (!made) return made;
      for (const auto& l : b.value("lines", Json::array())) {
        store::NewLine line;
        line.stream = l.value("stream", "system");
        line.raw_text = l.value("text", "");
        line.start_ms = l.value("start_ms", std::int64_t{0});
        line.end_ms = l.value("end_ms", line.start_ms + 1000);
        line.confidence = 0.9f;
        if (auto added = s.add_segment(*made, line); !added) return std::unexpected(added.error());
      }
      if (auto done = s.finish_note(*made, started_at + duration_ms, duration_ms); !done)
        return std::unexpected(done.error());
      if (b.contains("notes")) {
        auto notes = store::NoteOutput::deserialize(b["notes"]);
        if (!notes) return std::unexpected(store::StoreError::invalid_parameter(notes.error()));
        if (auto saved = s.save_notes(*made, *notes, "test", started_at + duration_ms); !saved)
          return std::unexpected(saved.error());
      }
      return made;
    });
    if (!id) return reply_json(res, Json{{"ok", false}, {"error", id.error().text()}}, 500);
    reply_json(res, Json{{"ok", true}, {"id", *id}});
  });
}

// Many meetings at once (support/meetings_store.h), written beside the store's own connection:
// {"count", "newest" (Unix ms of the newest)}.
void add_meetings_route(httplib::Server& server) {
  server.Post("/__test/meetings", [&](const httplib::Request& req, httplib::Response& res) {
    const Json b = body_json(req);
    auto data = data_folder();
    const std::string failed =
        data ? test::write_meetings_store(*data / "notes.db", b.value("count", 0),
                                          b.value("newest", std::int64_t{0}))
             : data.error();
    if (!failed.empty()) return reply_json(res, Json{{"ok", false}, {"error", failed}}, 500);
    reply_json(res, Json{{"ok", true}});
  });
}

// The signed-in cloud: the requests it received ({"method", "path", "body"}, oldest first) and
// its share pages ({id: {"draft", "views"}}); POST .../views {"id", "views"} sets a page's count.
void add_cloud_routes(httplib::Server& server, Host& host, CloudSession& cloud) {
  server.Get("/__test/cloud/requests", [&](const httplib::Request&, httplib::Response& res) {
    Json out = Json::array();
    for (const auto& r : host.cloud.requests())
      out.push_back(Json{{"method", r.method}, {"path", r.path}, {"body", r.body}});
    reply_json(res, out);
  });
  server.Get("/__test/cloud/shares", [&](const httplib::Request&, httplib::Response& res) {
    Json out = Json::object();
    for (const auto& [id, page] : cloud.shares.pages())
      out[id] = Json{{"draft", page.draft}, {"views", page.views}};
    reply_json(res, out);
  });
  server.Post("/__test/cloud/views", [&](const httplib::Request& req, httplib::Response& res) {
    const Json b = body_json(req);
    reply_json(res,
               Json{{"ok", cloud.shares.set_views(b.value("id", ""), b.value("views", Json(0)))}});
  });
}

void add_test_routes(httplib::Server& server, Host& host) {
  auto& app = *host.app;
  // A core event: to every window, or to one ("target").
  server.Post("/__test/emit", [&](const httplib::Request& req, httplib::Response& res) {
    const Json b = body_json(req);
    const std::string event = b.value("event", "");
    if (b.contains("target") && b["target"].is_string()) {
      app.emit_to(b["target"].get<std::string>(), event, b.value("payload", Json(nullptr)));
    } else {
      app.emit(event, b.value("payload", Json(nullptr)));
    }
    reply_json(res, Json{{"ok", true}});
  });
  // The log file as written so far.
  server.Get("/__test/log", [&](const httplib::Request&, httplib::Response& res) {
    util::flush_logs();
    auto folder = app::log_folder(app::LogEnv::from_process());
    std::string text;
    if (folder) {
      std::ifstream in(*folder / app::LOG_FILE_NAME);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    reply_body(res, std::move(text), "text/plain");
  });
  // A global shortcut pressed or released: {"shortcut", "state": "press" | "release"}.
  server.Post("/__test/shortcut", [&](const httplib::Request& req, httplib::Response& res) {
    const Json b = body_json(req);
    const std::string key = b.value("shortcut", "");
    const bool found =
        b.value("state", "press") == "release" ? host.keys->release(key) : host.keys->press(key);
    reply_json(res, Json{{"ok", found}});
  });
  server.Get("/__test/shortcut", [&](const httplib::Request& req, httplib::Response& res) {
    reply_json(res, Json{{"registered", host.keys->is_registered(req.get_param_value("key"))}});
  });
  // A canned answer for a command: {"command", "ok", "value", "hold"}; "ok": null removes it.
  // With "hold" the calls wait until POST /__test/release {"command"} answers them, as a
  // task's answer comes later.
  server.Post("/__test/answer", [&](const httplib::Request& req, httplib::Response& res) {
    const Json b = body_json(req);
    const std::string name = b.value("command", "");
    if (b.contains("ok") && b["ok"].is_boolean()) {
      host.commands.set_answer(name, b["ok"].get<bool>(), b.value("value", Json(nullptr)),
                               b.value("hold", false));
    } else {
      host.commands.clear_answer(name);
    }
    reply_json(res, Json{{"ok", true}});
  });
  server.Post("/__test/release", [&](const httplib::Request& req, httplib::Response& res) {
    reply_json(res, Json{{"released", host.commands.release(body_json(req).value("command", ""))}});
  });
  server.Get("/__test/calls", [&](const httplib::Request&, httplib::Response& res) {
    reply_json(res, host.commands.calls());
  });
  // Whether a window's page listens to an event yet (a page subscribes after it renders).
  server.Get("/__test/listens", [&](const httplib::Request& req, httplib::Response& res) {
    reply_json(
        res,
        Json{{"listens", app.listens(req.get_param_value("label"), req.get_param_value("event"))}});
  });
  server.Get("/__test/windows", [&](const httplib::Request&, httplib::Response& res) {
    Json out = Json::object();
    for (const auto& label : app.window_labels()) {
      auto w = std::dynamic_pointer_cast<shell::HeadlessWindow>(app.get_window(label));
      if (!w) continue;
      const auto info = w->info();
      out[label] = {
          {"visible", info.visible},
          {"focused", info.focused},
          {"contentProtected", w->content_protected()},
          {"build", host.builds.current(app, label)},
          {"position", {{"x", info.outer_position.x}, {"y", info.outer_position.y}}},
          {"size", {{"width", info.outer_size.width}, {"height", info.outer_size.height}}}};
    }
    reply_json(res, out);
  });
  // Events the pages emit to the core: POST /__test/watch {"event"} starts keeping them,
  // GET /__test/heard lists them as {"source", "event", "payload"}.
  server.Post("/__test/watch", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string event = body_json(req).value("event", "");
    app.listen_sourced(event, [&host, event](const std::string& source, const Json& payload) {
      std::lock_guard lock(host.heard_mutex);
      host.heard.push_back(Json{{"source", source}, {"event", event}, {"payload", payload}});
    });
    reply_json(res, Json{{"ok", true}});
  });
  server.Get("/__test/heard", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(host.heard_mutex);
    reply_json(res, host.heard);
  });
  server.Get("/__test/store", [&](const httplib::Request&, httplib::Response& res) {
    host.store->flush();
    reply_json(res, host.store->entries());
  });
  server.Get("/__test/received", [&](const httplib::Request& req, httplib::Response& res) {
    Json out = Json::array();
    for (const auto& e : app.received(req.get_param_value("label")))
      out.push_back(Json{{"window", e.window}, {"event", e.event}, {"payload", e.payload}});
    reply_json(res, out);
  });
  // Files dragged from another application onto a window, as the shell reports them:
  // {"paths": [...], "label": "main", "x", "y", "kind": "drop"}. "kind" is "enter", "over",
  // "leave" or "drop"; a drop lets the core import exactly these paths, then tells the page.
  server.Post("/__test/drop", [&](const httplib::Request& req, httplib::Response& res) {
    const Json b = body_json(req);
    const std::string label = b.value("label", "main");
    const shell::Point at{b.value("x", 0), b.value("y", 0)};
    const std::string kind = b.value("kind", "drop");
    std::vector<std::string> paths;
    for (const auto& p : b.value("paths", Json::array()))
      if (p.is_string()) paths.push_back(p.get<std::string>());
    if (kind == "enter") {
      shell::drag_entered(app, label, at);
    } else if (kind == "over") {
      shell::drag_moved(app, label, at);
    } else if (kind == "leave") {
      shell::drag_left(app, label);
    } else if (kind == "drop") {
      shell::files_dropped(app, label, paths, at);
    } else {
      return reply_json(res, Json{{"ok", false}, {"error", "unknown kind " + kind}}, 400);
    }
    reply_json(res, Json{{"ok", true}});
  });
  // The fake cloud: its address, and one scripted reply {"path", "status", "body"}.
  server.Get("/__test/cloud", [&](const httplib::Request&, httplib::Response& res) {
    reply_json(res, Json{{"base", host.cloud.base_url()}});
  });
  server.Post("/__test/cloud/script", [&](const httplib::Request& req, httplib::Response& res) {
    const Json b = body_json(req);
    FakeCloud::Scripted s;
    s.status = b.value("status", 200);
    s.body = b.contains("body")
                 ? (b["body"].is_string() ? b["body"].get<std::string>() : b["body"].dump())
                 : "";
    host.cloud.script(b.value("path", "/"), s);
    reply_json(res, Json{{"ok", true}});
  });
}

// Ends a capture host's process. The recorder's threads hold the application and the capture's
// clock until the process ends, as in the program, so nothing is torn down under them; and an
// exit request during a recording would ask the quit question, which the fake dialogs decline.
// The sound server goes first, then the process ends as the program's does.
[[noreturn]] void end_capture_host(Capture& capture) {
  capture.pulse.reset();
  util::flush_logs();
  std::fflush(nullptr);
  std::_Exit(0);
}

int run() {
  ::umask(077);
  app::install_log(app::LogEnv::from_process());
  Host host;
  host.keys = std::make_shared<shell::FakeGlobalShortcuts>();
  host.store = std::make_shared<shell::SettingsStore>();
  host.tray = shell::make_fake_tray();

  shell::HeadlessBuilder builder;
  builder
      .plugin(std::make_shared<shell::NavGuard>(
          [](std::string_view url) { return app::nav_guard(url); }))
      .plugin(std::make_shared<shell::DeepLink>())
      .plugin(host.keys)
      .plugin(host.store)
      .plugin(std::make_shared<shell::Updater>())
      .plugin(std::make_shared<shell::FakeDialogs>(false))
      .plugin(host.tray);
  // The host tells its address only once the setup step has run: a command sent before it would
  // meet a command surface with no application yet.
  std::promise<void> set_up;
  builder.setup([set_up = &set_up](shell::App& app) -> std::expected<void, std::string> {
    struct Told {
      std::promise<void>* p;
      ~Told() { p->set_value(); }
    } told{set_up};
    // The interface host is the command surface and the links only: each test mode registers
    // the stores, the recorder and the cloud it runs on, and the rest stays unregistered (the
    // program's own setup step, with its real models and cloud, is tested on the real program).
    quill::commands::setup(app);
    quill::commands::set_busy_check([] { return notes::BUSY.any(); });
    // As the program's setup step: an overlay's messages wait for its page's "overlay-ready".
    platform::overlay::listen_ready(app);
    if (auto links = app.component<shell::DeepLink>()) links->on_open_urls(app::open_urls);
    // What the program builds later, on demand: the overlay windows.
    for (const char* label : OVERLAYS) {
      shell::WindowConfig w;
      w.label = label;
      w.visible = false;
      w.focus = false;
      w.decorations = false;
      w.transparent = true;
      if (auto made = app.create_window(w); !made) return std::unexpected(made.error());
    }
    return {};
  });
  Commands* commands = &host.commands;
  builder.invoke_handler([commands](shell::CommandCall& call) {
    // A test's canned answer stands in for the command; every other call meets the real table.
    // A held call is kept before it is listed, so a test that sees it listed can release it.
    auto canned = commands->answer(call.name);
    if (canned && canned->hold) commands->hold(call.name, call.reply);
    commands->record(call);
    if (canned) {
      if (!canned->hold) Commands::answer(call.reply, *canned);
      return true;
    }
    return quill::commands::invoke_handler(call);
  });
  builder.on_window_event(app::hide_on_close);

  auto ctx = config::generate_context(config::ui_assets());
  if (!ctx) {
    std::fprintf(stderr, "ui_host: %s\n", ctx.error().c_str());
    return 101;
  }
  auto account = account_mode(host.cloud, *ctx);
  auto built = builder.build_headless(std::move(*ctx));
  if (!built) {
    std::fprintf(stderr, "ui_host: %s\n", built.error().c_str());
    return 1;
  }
  host.app = std::move(*built);
  std::unique_ptr<CloudSession> cloud;
  if (cloud_wanted()) {
    auto started = start_cloud(*host.app, host.cloud);
    if (!started) {
      std::fprintf(stderr, "ui_host: %s\n", started.error().c_str());
      return 1;
    }
    cloud = std::move(*started);
  }
  std::unique_ptr<Capture> capture;
  if (capture_wanted()) {
    auto started = start_capture(*host.app);
    if (!started) {
      std::fprintf(stderr, "ui_host: %s\n", started.error().c_str());
      return 1;
    }
    capture = std::move(*started);
  }
  std::shared_ptr<KbMode> kb;
  if (kb_wanted()) {
    auto folder = data_folder();
    auto started =
        folder ? start_kb(*host.app, *folder, host.cloud) : std::unexpected(folder.error());
    if (!started) {
      std::fprintf(stderr, "ui_host: %s\n", started.error().c_str());
      return 1;
    }
    kb = std::move(*started);
  }
  host.app->on_delivered([&host](const shell::ReceivedEvent& e) {
    host.streams.push(
        stream_key(e.window, std::to_string(host.builds.current(*host.app, e.window))),
        Json{{"event", e.event}, {"payload", e.payload}});
  });
  // Whether a page that names build `named` of the window of `label` was opened for a build that
  // is gone; a page that names none speaks for whatever window has the label.
  auto gone = [&host](const std::string& label, const std::string& named) {
    return !named.empty() && named != std::to_string(host.builds.current(*host.app, label));
  };

  // The thread standing in for the main thread.
  std::thread main_thread([&] { (void)host.app->run(app::on_run_event); });

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // A connection the browser opened waits up to 60 s for its request, not the library's 5 s: a
  // busy browser can open one and write its request on it seconds later, and a connection
  // closed meanwhile failed that request (net::ERR_SOCKET_NOT_CONNECTED): a lost command, or a
  // page's listening to an event, after which the event never came. For the same reason a
  // connection carries one request ("Connection: close" on every reply), so none is taken up
  // again as its idle time runs out. Each waiting connection holds one of the pool's threads.
  server.set_keep_alive_timeout(60);
  server.set_read_timeout(60, 0);
  server.set_keep_alive_max_count(1);
  const auto& context = host.app->context();
  server.Get(R"(/(?!ipc/|events/|__test/).*)",
             [&](const httplib::Request& req, httplib::Response& res) {
               auto file = context.serve(req.path);
               for (const auto& [name, value] : file.headers) res.set_header(name, value);
               reply_body(res, std::move(file.body), file.content_type);
             });
  server.Post(R"(/ipc/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string label = req.get_header_value("X-Quill-Window");
    // In the program a destroyed window's page is gone with it: nothing it sends arrives, and
    // it hears no answer ("gone": the page's transport leaves the call unanswered).
    if (gone(label, req.get_header_value("X-Quill-Window-Build")))
      return reply_json(
          res, Json{{"ok", false}, {"gone", true}, {"value", "the page's window is gone"}});
    const Json args = body_json(req);
    auto answer =
        host.app->invoke(label, req.matches[1].str(), args, true, std::chrono::seconds(60));
    if (answer) {
      reply_json(res, Json{{"ok", true}, {"value", *answer}});
    } else {
      reply_json(res, Json{{"ok", false}, {"value", answer.error()}});
    }
  });
  server.Get(R"(/events/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string label = req.matches[1].str();
    const std::string named = req.get_param_value("build");
    res.set_header("Cache-Control", "no-store");
    // A stream ends with its build: once the window is destroyed, its page hears nothing more.
    res.set_chunked_content_provider(
        "text/event-stream", [&host, gone, label, named](std::size_t, httplib::DataSink& sink) {
          if (gone(label, named)) {
            sink.done();
            return true;
          }
          const auto key = stream_key(
              label, named.empty() ? std::to_string(host.builds.current(*host.app, label)) : named);
          auto m = host.streams.pop(key, std::chrono::milliseconds(500));
          if (host.streams.stopping()) return false;
          const std::string chunk = m ? "data: " + m->dump() + "\n\n" : std::string(":\n\n");
          if (sink.write(chunk.data(), chunk.size())) return true;
          if (m) host.streams.put_back(key, std::move(*m));
          return false;
        });
  });
  add_test_routes(server, host);
  if (capture) add_capture_routes(server, host, *capture);
  if (capture) {
    add_note_route(server, *capture);
    add_meetings_route(server);
  }
  if (cloud) add_cloud_routes(server, host, *cloud);
  if (account) start_account(server, *account, *host.app, cloud ? &cloud->identity : nullptr);
  if (kb) add_kb_routes(server, *kb);

  // Every request comes on a connection of its own (six at a time from each window's page, and a
  // flow opens several windows), and the library listens with a queue of 5: while the host's one
  // accepting thread waits for a busy core, the kernel drops the connections past the queue
  // without a word and the browser tries each again 1, 3, 7, 15 and 31 s later, a command or a
  // view's piece most of a minute late with the page's other requests queued behind it. The
  // listening socket takes the longest queue the system allows.
  socket_t listener = INVALID_SOCKET;
  server.set_socket_options([&listener](socket_t sock) {
    httplib::default_socket_options(sock);
    listener = sock;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0 || listener == INVALID_SOCKET || ::listen(listener, SOMAXCONN) != 0) {
    std::fprintf(stderr, "ui_host: could not listen on 127.0.0.1\n");
    return 1;
  }
  std::thread http([&] { server.listen_after_bind(); });
  if (set_up.get_future().wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "ui_host: the setup step did not run within 120 s\n");
    std::_Exit(1);
  }
  std::printf("ui_host: http://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  // Runs until the test closes our standard input.
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  host.streams.stop();
  // After a restart was asked for, the program's process ends at once (it starts anew): calls
  // the restart left unanswered are not waited for.
  if (host.app->exit_code() == shell::RESTART_EXIT_CODE) {
    util::flush_logs();
    std::_Exit(0);
  }
  // A capture host ends its process as the program does, at once: the pages are gone, so a call
  // still on its way (a start waiting for the recorder's models) is not waited for, as stopping
  // the server would, for as long as the call may take.
  if (capture) end_capture_host(*capture);
  server.stop();
  http.join();
  host.app->exit(0);
  main_thread.join();
  util::flush_logs();
  return 0;
}

}  // namespace
}  // namespace quill::test

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  return quill::test::run();
}
