// quill_webview_world: the private desktop the webview flows drive the real program in. It
// starts Xvfb with openbox, a session bus with the accessibility bus, a PulseAudio daemon with
// null sinks and a StatusNotifier watcher (the tray host), prints one line
//
//   webview_world: {"DISPLAY": ..., "DBUS_SESSION_BUS_ADDRESS": ..., "AT_SPI_BUS_ADDRESS": ...,
//                   "PULSE_SERVER": ..., "control": "http://127.0.0.1:<port>"}
//
// and runs until its standard input closes. The control server does for the flows what a person
// at the desktop would (all answers are JSON):
//   GET  /tray                 the newest tray item's menu: {"ok", "menu": [{"id", "label",
//                              "children"}...]}
//   POST /tray/click {label}   clicks the newest item's entry with that label
//   POST /speak {text, voice}  speaks `text` (espeak-ng with `voice`, "en-us" by default; sox
//                              to 48 kHz mono) into the microphone's sink and answers once it
//                              has been played
//   POST /screenshot {path}    a PNG of the whole screen
//   POST /type {text}          types `text` through XTest (xdotool) where the keyboard focus is
//   POST /pointer {x, y}       moves the pointer to (x, y) on the screen through XTest
//   GET  /active               the name of the active window ({"ok", "name"})
//   POST /keys {keys, action}  presses ("down"), releases ("up") or taps ("tap", the default)
//                              the keys named by keysym ("Control_L", "n") through XTest, the
//                              presses in order and the releases in reverse
//   GET  /windows              the names of the shown top-level windows ({"ok", "names"})
//   POST /press {window, button}  presses the button named `button` in the top-level window
//                              of any program that is named `window` or shows it as a text (a
//                              message box's title), through the accessibility bus (what a
//                              screen reader does), and answers once it was pressed
//   POST /sound-server {on}    kills the sound server (as a crash) or starts it again on the
//                              same socket with the same devices; answers once it is done
//   POST /compositor {on}      starts xcompmgr and answers once it holds the screen, or stops it
//
// With QUILL_WEBVIEW_TRAY_HOST=0 no tray host runs (a stock GNOME desktop has none); the tray
// requests then fail.
//
// With QUILL_WEBVIEW_MODELS=1 it also runs a fake cloud (support/fake_cloud): the downloads host
// with the generated test models (Parakeet-shaped, the speaker models, the text embedder, a tiny
// Whisper model as "whisper-small") and the Silero detector under a manifest signed with a key made
// for this run; the sign-in service; and the API's AI and share routes. The line then carries
// QUILL_TEST_CLOUD and QUILL_TEST_MODELS_KEY, which the program takes under its test switch
// (util/test_switch.h), and
//   POST /sign-in {email}      the tokens of a completed sign-in of that user, as the token
//                              file an older version kept ({id_token, access_token,
//                              refresh_token, expires_at})
// The downloads host answers "/update-manifest.json" with 204 (no update) until
//   POST /releases {folder}    offers the release scripts/release wrote into that folder (its
//                              update-manifest.json, its archives under "/releases/{name}"),
// signed with the run's key, whose secret half, as a minisign key file, is at
//   GET  /release-key          {"ok", "path"}
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <httplib.h>
#include <signal.h>

#include "support/fake_cloud.h"
#include "support/fake_cloud_ai.h"
#include "support/fake_cloud_api.h"
#include "support/fake_cloud_auth.h"
#include "support/fake_cloud_downloads.h"
#include "support/fake_cloud_releases.h"
#include "support/minisign_test_keys.h"
#include "support/model_cache.h"
#include "support/pulse_server.h"
#include "support/status_notifier.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/xvfb.h"
#include "util/crypto.h"
#include "util/json.h"

// Xlib last: its macros (Status, None, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quill::test {
namespace {

using Json = util::Json;
using namespace std::chrono_literals;

// Turns a DBusMenu label ("_" marks a mnemonic, "__" is an underscore) into its text.
std::string plain_label(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 < label.size() && label[i + 1] == '_') {
        out.push_back('_');
        ++i;
      }
      continue;
    }
    out.push_back(label[i]);
  }
  return out;
}

Json menu_json(const MenuEntry& entry) {
  Json children = Json::array();
  for (const auto& c : entry.children) {
    if (c.type == "separator" || !c.visible) continue;
    children.push_back(menu_json(c));
  }
  return {{"id", entry.id},
          {"label", plain_label(entry.label)},
          {"enabled", entry.enabled},
          {"toggle", entry.toggle_state},
          {"children", children}};
}

void reply(httplib::Response& res, const Json& body) {
  res.set_content(body.dump(), "application/json");
}

Json failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }

// A panel's view of the tray item registered last (each start of the program registers anew).
std::expected<std::unique_ptr<TrayClient>, std::string> newest_tray(
    const StatusNotifierWatcher& watcher) {
  auto items = watcher.items();
  if (items.empty()) return std::unexpected("no tray item registered");
  return TrayClient::connect(items.back());
}

const MenuEntry* find_plain(const MenuEntry& entry, const std::string& label) {
  for (const auto& c : entry.children) {
    if (plain_label(c.label) == label) return &c;
    if (const auto* below = find_plain(c, label)) return below;
  }
  return nullptr;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// The voice models of a downloads host: the generated ones and the Silero detector, each file
// under its model id as the program lays them out.
struct Models {
  TempDir folder;
  FakeCloud cloud;
  DownloadsHost host;
  MinisignTestKey key;
  FakeIdentity identity{cloud};
  FakeApi api{cloud};
  FakeAi ai{cloud};
  // model id -> its manifest entry ({"files": [...]}), and when the manifest was signed.
  Json manifest = Json::object();
  std::int64_t signed_at = 1'700'000'000;

  // Puts the manifest on the host, signed.
  void publish() {
    const std::string text = Json{{"models", manifest}}.dump();
    host.put("models-manifest.json", text);
    host.put("models-manifest.json.sig", key.signature_text(text, signed_at));
  }
  // Serves `body` as the file `path` of model `id`, listed in a manifest signed anew.
  void serve(const std::string& id, const std::string& path, std::string body) {
    for (auto& entry : manifest[id]["files"])
      if (entry["path"] == path) {
        entry["sha256"] = util::hex(util::sha256(body));
        entry["size"] = body.size();
      }
    host.put(id + "/" + path, std::move(body));
    ++signed_at;
    publish();
  }
  // No update is offered until a flow hands over a release.
  ReleaseHost releases;
};

std::expected<std::unique_ptr<Models>, std::string> serve_models() {
  auto m = std::make_unique<Models>();
  add_downloads_routes(m->cloud, m->host);
  add_release_routes(m->cloud, m->releases);
  const auto gen = m->folder.path();
  const auto scripts = std::filesystem::path(source_dir()) / "tests" / "support";
  for (const char* script :
       {"gen_parakeet_models.py", "gen_speaker_models.py", "gen_embed_models.py"}) {
    auto made = run_capture(std::string(QUILL_PYTHON3) + " " + quoted((scripts / script).string()) +
                            " " + quoted(gen.string()) + " 2>&1");
    if (!made) return std::unexpected(std::string(script) + ": " + made.error());
  }
  // model id -> (path in the model's folder -> file)
  std::map<std::string, std::map<std::string, std::filesystem::path>> files;
  for (const auto& e : std::filesystem::directory_iterator(gen / "parakeet"))
    files["parakeet"]["parakeet-tdt-0.6b-v3-int8/" + e.path().filename().string()] = e.path();
  files["silero-vad-v4"]["silero_vad_v4.onnx"] = silero_vad_model();
  // The generated Whisper model stands in for the model of a Whisper-only language on a machine
  // without a GPU; it is fetched only when that engine is chosen.
  files["whisper-small"]["ggml-small-q5_1.bin"] = generated_whisper_model();
  for (const char* id : {"pyannote-segmentation-3", "wespeaker-resnet34", "embed-small"})
    for (const auto& e : std::filesystem::recursive_directory_iterator(gen / id))
      if (e.is_regular_file())
        files[id][std::filesystem::relative(e.path(), gen / id).string()] = e.path();
  for (const auto& [id, list] : files) {
    Json entries = Json::array();
    for (const auto& [path, file] : list) {
      std::string body = read_text(file);
      entries.push_back(
          {{"path", path}, {"sha256", util::hex(util::sha256(body))}, {"size", body.size()}});
      m->host.put(id + "/" + path, std::move(body));
    }
    m->manifest[id] = {{"files", entries}};
  }
  m->publish();
  return m;
}

// ---- the accessibility bus: pressing a named button of a named window ----

// An object on the accessibility bus: its program's bus name and its path.
struct A11yRef {
  std::string bus;
  std::string path;
};

GVariant* a11y_call(GDBusConnection* c, const A11yRef& ref, const char* interface,
                    const char* method, GVariant* params, const char* reply) {
  GError* error = nullptr;
  GVariant* v = g_dbus_connection_call_sync(c, ref.bus.c_str(), ref.path.c_str(), interface, method,
                                            params, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE,
                                            3000, nullptr, &error);
  g_clear_error(&error);
  return v;
}

std::vector<A11yRef> a11y_children(GDBusConnection* c, const A11yRef& ref) {
  std::vector<A11yRef> out;
  GVariant* v = a11y_call(c, ref, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
  if (!v) return out;
  GVariantIter* it = nullptr;
  g_variant_get(v, "(a(so))", &it);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_loop(it, "(&s&o)", &bus, &path)) out.push_back({bus, path});
  g_variant_iter_free(it);
  g_variant_unref(v);
  return out;
}

std::string a11y_name(GDBusConnection* c, const A11yRef& ref) {
  GVariant* v = a11y_call(c, ref, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)");
  if (!v) return {};
  GVariant* inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  std::string name = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(inner, nullptr)
                         : "";
  g_variant_unref(inner);
  g_variant_unref(v);
  return name;
}

// Depth first below `ref`, at most `budget` objects: the first object named `name` whose first
// action could be done.
bool a11y_press_below(GDBusConnection* c, const A11yRef& ref, const std::string& name,
                      int& budget) {
  for (const auto& child : a11y_children(c, ref)) {
    if (--budget < 0) return false;
    if (a11y_name(c, child) == name) {
      GVariant* done =
          a11y_call(c, child, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 0), "(b)");
      if (done) {
        gboolean ok = FALSE;
        g_variant_get(done, "(b)", &ok);
        g_variant_unref(done);
        if (ok) return true;
      }
    }
    if (a11y_press_below(c, child, name, budget)) return true;
  }
  return false;
}

// Whether `ref` or an object below it is named `name`.
bool a11y_holds(GDBusConnection* c, const A11yRef& ref, const std::string& name, int& budget) {
  if (a11y_name(c, ref) == name) return true;
  for (const auto& child : a11y_children(c, ref)) {
    if (--budget < 0) return false;
    if (a11y_holds(c, child, name, budget)) return true;
  }
  return false;
}

std::expected<void, std::string> press_button(const std::string& window,
                                              const std::string& button) {
  const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
  if (!address || !*address) return std::unexpected("no accessibility bus");
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    std::string text = error ? error->message : "no connection";
    g_clear_error(&error);
    return std::unexpected("the accessibility bus: " + text);
  }
  bool found = false, pressed = false;
  std::string seen;  // for the failure's text
  const A11yRef root{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
  for (const auto& app : a11y_children(c, root)) {
    for (const auto& top : a11y_children(c, app)) {
      // A message box is named by its kind ("Question"); its window title is its first text.
      const std::string name = a11y_name(c, top);
      seen += (seen.empty() ? "" : ", ") + a11y_name(c, app) + ": \"" + name + "\"";
      int look = 2000;
      if (!a11y_holds(c, top, window, look)) continue;
      found = true;
      int budget = 2000;
      if ((pressed = a11y_press_below(c, top, button, budget))) break;
    }
    if (pressed) break;
  }
  g_object_unref(c);
  if (!found) return std::unexpected("no window " + window + " (seen: " + seen + ")");
  if (!pressed) return std::unexpected("no button " + button + " in " + window);
  return {};
}

// Presses or releases `keys` on the display through XTest.
std::expected<void, std::string> press(const std::vector<std::string>& keys, bool down, bool up) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::unexpected("no display");
  std::vector<KeyCode> codes;
  for (const auto& k : keys) {
    const KeySym sym = XStringToKeysym(k.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (!code) {
      XCloseDisplay(dpy);
      return std::unexpected("no key " + k);
    }
    codes.push_back(code);
  }
  if (down)
    for (KeyCode c : codes) XTestFakeKeyEvent(dpy, c, True, 0);
  if (up)
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return {};
}

// The pointer moved through XTest, as a mouse moves it: programs that follow raw motion see it
// (a warp of the pointer, as xdotool makes, is no motion to them).
std::expected<void, std::string> move_pointer(int x, int y) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::unexpected("no display");
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return {};
}

// Starts xcompmgr on the desktop unless it runs already, and answers once it holds the screen.
std::expected<void, std::string> start_compositor(Compositor& compositor) {
  if (auto started = compositor.start(); !started) return started;
  // It holds the screen once it owns the compositing manager's selection.
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::unexpected(std::string("no display"));
  const Atom cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
  bool held = false;
  for (int i = 0; i < 200 && !(held = XGetSelectionOwner(dpy, cm) != 0); ++i)
    std::this_thread::sleep_for(50ms);
  XCloseDisplay(dpy);
  if (!held) return std::unexpected(std::string("xcompmgr never took the screen"));
  return {};
}

int run() {
  DesktopOptions options;
  options.width = 1280;
  options.height = 1024;
  options.accessibility = true;
  options.window_manager = true;
  auto desktop = TestDesktop::start(options);
  if (!desktop) {
    std::fprintf(stderr, "webview_world: %s\n", desktop.error().c_str());
    return 1;
  }
  auto pulse = PulseServer::start();
  if (!pulse) {
    std::fprintf(stderr, "webview_world: %s\n", pulse.error().c_str());
    return 1;
  }
  std::unique_ptr<StatusNotifierWatcher> watcher;
  if (const char* v = std::getenv("QUILL_WEBVIEW_TRAY_HOST"); !v || std::string_view(v) != "0") {
    auto started = StatusNotifierWatcher::start();
    if (!started) {
      std::fprintf(stderr, "webview_world: %s\n", started.error().c_str());
      return 1;
    }
    watcher = std::move(*started);
  }

  // An unlocked keyring in the session (as a desktop login leaves one), so the program's
  // credential store answers at once instead of asking to make a keyring; it leaves with the bus.
  TempDir keyring_home;
  auto keyring = run_capture("HOME=" + quoted(keyring_home.path().string()) +
                             " XDG_DATA_HOME=" + quoted((keyring_home.path() / "data").string()) +
                             " sh -c 'printf quill-test | gnome-keyring-daemon --unlock "
                             "--components=secrets' >/dev/null 2>&1");
  if (!keyring) {
    std::fprintf(stderr, "webview_world: no keyring: %s\n", keyring.error().c_str());
    return 1;
  }

  std::unique_ptr<Models> models;
  if (const char* v = std::getenv("QUILL_WEBVIEW_MODELS"); v && std::string_view(v) == "1") {
    auto served = serve_models();
    if (!served) {
      std::fprintf(stderr, "webview_world: the models host: %s\n", served.error().c_str());
      return 1;
    }
    models = std::move(*served);
  }

  httplib::Server control;
  control.Get("/tray", [&](const httplib::Request&, httplib::Response& res) {
    if (!watcher) return reply(res, failure("no tray host"));
    auto tray = newest_tray(*watcher);
    if (!tray) return reply(res, failure(tray.error()));
    auto layout = (*tray)->layout();
    if (!layout) return reply(res, failure(layout.error()));
    Json root = menu_json(*layout);
    reply(res, {{"ok", true}, {"menu", root["children"]}});
  });
  control.Post("/tray/click", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("label")) return reply(res, failure("no label"));
    if (!watcher) return reply(res, failure("no tray host"));
    auto tray = newest_tray(*watcher);
    if (!tray) return reply(res, failure(tray.error()));
    auto layout = (*tray)->layout();
    if (!layout) return reply(res, failure(layout.error()));
    const auto* entry = find_plain(*layout, body["label"].get<std::string>());
    if (!entry) return reply(res, failure("no entry " + body["label"].dump()));
    if (auto r = (*tray)->click(entry->id); !r) return reply(res, failure(r.error()));
    reply(res, {{"ok", true}});
  });
  control.Post("/speak", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("text")) return reply(res, failure("no text"));
    static int count = 0;
    const auto base = (*pulse)->folder() / ("speech-" + std::to_string(++count));
    const std::string raw = base.string() + "-raw.wav", wav = base.string() + ".wav";
    const std::string voice = body.contains("voice") && body["voice"].is_string()
                                  ? body["voice"].get<std::string>()
                                  : "en-us";
    auto made = run_capture("espeak-ng -v " + quoted(voice) + " -s 150 -w " + quoted(raw) + " " +
                            quoted(body["text"].get<std::string>()) + " && sox " + quoted(raw) +
                            " -r 48000 -c 1 " + quoted(wav) + " pad 0.3 0.8 2>&1");
    if (!made) return reply(res, failure("speech: " + made.error()));
    const pid_t player = (*pulse)->play(wav, "micfeed");
    if (!(*pulse)->wait_player(player, 30s)) return reply(res, failure("the speech did not play"));
    reply(res, {{"ok", true}});
  });
  control.Get("/release-key", [&](const httplib::Request&, httplib::Response& res) {
    if (!models) return reply(res, failure("no cloud (QUILL_WEBVIEW_MODELS)"));
    const auto path = models->folder.path() / "release.key";
    if (!std::filesystem::exists(path)) {
      write_text(path, models->key.secret_key_file());
      std::filesystem::permissions(
          path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    reply(res, {{"ok", true}, {"path", path.string()}});
  });
  control.Post("/releases", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!models) return reply(res, failure("no cloud (QUILL_WEBVIEW_MODELS)"));
    if (!body.is_object() || !body.contains("folder")) return reply(res, failure("no folder"));
    auto put = models->releases.put_folder(body["folder"].get<std::string>());
    if (!put) return reply(res, failure(put.error()));
    reply(res, {{"ok", true}});
  });
  control.Post("/sign-in", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!models) return reply(res, failure("no cloud (QUILL_WEBVIEW_MODELS)"));
    if (!body.is_object() || !body.contains("email")) return reply(res, failure("no email"));
    const std::string email = body["email"].get<std::string>();
    models->identity.add_user(email, true, "Ada");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    reply(res, {{"ok", true},
                {"tokens",
                 {{"id_token", FakeIdentity::make_id_token("sub-" + email, email, "Ada")},
                  {"access_token", "access"},
                  {"refresh_token", models->identity.issue_refresh_token(email)},
                  {"expires_at", now + 3600}}}});
  });
  // A model file the host serves cut to its first half, under a manifest signed for it: a file
  // that matches its manifest but that its runtime can't load.
  control.Post("/models/truncate", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!models) return reply(res, failure("no cloud (QUILL_WEBVIEW_MODELS)"));
    if (!body.is_object() || !body.contains("model") || !body.contains("path"))
      return reply(res, failure("no model or path"));
    const std::string id = body["model"].get<std::string>();
    const std::string path = body["path"].get<std::string>();
    auto served = models->host.get(id + "/" + path);
    if (!served) return reply(res, failure("the host serves no " + id + "/" + path));
    models->serve(id, path, served->substr(0, served->size() / 2));
    reply(res, {{"ok", true}});
  });
  control.Post("/type", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("text")) return reply(res, failure("no text"));
    auto typed = run_capture("xdotool type --delay 20 -- " +
                             quoted(body["text"].get<std::string>()) + " 2>&1");
    reply(res, typed ? Json{{"ok", true}} : failure(typed.error()));
  });
  control.Post("/pointer", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("x") || !body.contains("y") || !body["x"].is_number() ||
        !body["y"].is_number())
      return reply(res, failure("no x or y"));
    auto moved = move_pointer(body["x"].get<int>(), body["y"].get<int>());
    reply(res, moved ? Json{{"ok", true}} : failure(moved.error()));
  });
  control.Get("/active", [&](const httplib::Request&, httplib::Response& res) {
    auto name = run_capture("xdotool getactivewindow getwindowname 2>/dev/null");
    reply(res, {{"ok", true}, {"name", name ? *name : ""}});
  });
  control.Post("/keys", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("keys") || !body["keys"].is_array())
      return reply(res, failure("no keys"));
    const std::string action = body.value("action", "tap");
    std::vector<std::string> keys;
    for (const auto& k : body["keys"]) keys.push_back(k.get<std::string>());
    auto done = press(keys, action != "up", action != "down");
    reply(res, done ? Json{{"ok", true}} : failure(done.error()));
  });
  control.Get("/windows", [&](const httplib::Request&, httplib::Response& res) {
    auto listed = run_capture(
        "for w in $(xdotool search --onlyvisible --name '' 2>/dev/null); do "
        "xdotool getwindowname \"$w\" 2>/dev/null; done");
    Json names = Json::array();
    std::istringstream lines(listed ? *listed : "");
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) names.push_back(line);
    reply(res, {{"ok", true}, {"names", names}});
  });
  control.Post("/press", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("window") || !body.contains("button"))
      return reply(res, failure("no window or button"));
    auto pressed =
        press_button(body["window"].get<std::string>(), body["button"].get<std::string>());
    reply(res, pressed ? Json{{"ok", true}} : failure(pressed.error()));
  });
  control.Post("/sound-server", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("on")) return reply(res, failure("no on"));
    if (!body["on"].get<bool>()) {
      (*pulse)->crash();
      return reply(res, {{"ok", true}});
    }
    auto started = (*pulse)->start_again();
    reply(res, started ? Json{{"ok", true}} : failure(started.error()));
  });
  Compositor compositor;
  control.Post("/compositor", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("on")) return reply(res, failure("no on"));
    if (!body["on"].get<bool>()) {
      compositor.stop();
      return reply(res, {{"ok", true}});
    }
    auto started = start_compositor(compositor);
    reply(res, started ? Json{{"ok", true}} : failure(started.error()));
  });
  control.Post("/screenshot", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("path")) return reply(res, failure("no path"));
    auto shot = (*desktop)->display().screenshot(body["path"].get<std::string>());
    reply(res, shot ? Json{{"ok", true}} : failure(shot.error()));
  });
  const int port = control.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "webview_world: the control server did not start\n");
    return 1;
  }
  std::thread serving([&] { control.listen_after_bind(); });

  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  Json line = {{"DISPLAY", env("DISPLAY")},
               {"DBUS_SESSION_BUS_ADDRESS", env("DBUS_SESSION_BUS_ADDRESS")},
               {"AT_SPI_BUS_ADDRESS", env("AT_SPI_BUS_ADDRESS")},
               {"PULSE_SERVER", (*pulse)->server()},
               // Test runs may run as root (CI does), which the program otherwise refuses.
               {"QUILL_ALLOW_ROOT", "1"},
               {"control", "http://127.0.0.1:" + std::to_string(port)}};
  if (models) {
    line["QUILL_TEST_CLOUD"] = models->cloud.base_url();
    line["QUILL_TEST_MODELS_KEY"] = models->key.public_key_text();
  }
  std::cout << "webview_world: " << line.dump() << std::endl;

  // Until the flow closes our standard input (or ends).
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  control.stop();
  serving.join();
  return 0;
}

}  // namespace
}  // namespace quill::test

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  return quill::test::run();
}
