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
//   POST /speak {text}         speaks `text` (espeak-ng, sox to 48 kHz mono) into the
//                              microphone's sink and answers once it has been played
//   POST /screenshot {path}    a PNG of the whole screen
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <httplib.h>
#include <signal.h>

#include "support/pulse_server.h"
#include "support/status_notifier.h"
#include "support/xvfb.h"
#include "util/json.h"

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
  auto watcher = StatusNotifierWatcher::start();
  if (!watcher) {
    std::fprintf(stderr, "webview_world: %s\n", watcher.error().c_str());
    return 1;
  }

  httplib::Server control;
  control.Get("/tray", [&](const httplib::Request&, httplib::Response& res) {
    auto tray = newest_tray(**watcher);
    if (!tray) return reply(res, failure(tray.error()));
    auto layout = (*tray)->layout();
    if (!layout) return reply(res, failure(layout.error()));
    Json root = menu_json(*layout);
    reply(res, {{"ok", true}, {"menu", root["children"]}});
  });
  control.Post("/tray/click", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("label")) return reply(res, failure("no label"));
    auto tray = newest_tray(**watcher);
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
    auto made = run_capture("espeak-ng -v en-us -s 150 -w " + quoted(raw) + " " +
                            quoted(body["text"].get<std::string>()) + " && sox " + quoted(raw) +
                            " -r 48000 -c 1 " + quoted(wav) + " pad 0.3 0.8 2>&1");
    if (!made) return reply(res, failure("speech: " + made.error()));
    const pid_t player = (*pulse)->play(wav, "micfeed");
    if (!(*pulse)->wait_player(player, 30s)) return reply(res, failure("the speech did not play"));
    reply(res, {{"ok", true}});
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
               {"control", "http://127.0.0.1:" + std::to_string(port)}};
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
