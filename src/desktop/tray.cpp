#include "desktop/tray.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "capture/notes.h"
#include "cloud/api.h"
#include "platform/main_window.h"
#include "platform/native/devices.h"
#include "shell/components.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quill::desktop::tray {

namespace {

using shell::MenuKind;
using shell::MenuPtr;
using util::Json;

auto log() { return util::logger("tray"); }

constexpr std::string_view MIC_PREFIX = "mic:";
constexpr std::string_view CLICK_THROUGH_OFF = "click_through_off";

// Emits to every window; the shell drops what it can't deliver.
void emit(shell::App& app, std::string_view event, const Json& payload) {
  app.emit(event, payload);
}

// How long an item's event waits for the main window's page, and how often it looks.
constexpr auto PAGE_PATIENCE = std::chrono::seconds(60);
constexpr auto PAGE_POLL = std::chrono::milliseconds(100);

struct PendingEvent {
  shell::App* app;
  std::weak_ptr<TrayState> state;  // gone with the app: the wait ends
  std::string event;
  Json payload;
  std::chrono::steady_clock::time_point give_up;
};

void deliver_when_heard(std::shared_ptr<PendingEvent> p) {
  (void)util::runtime().call_after(PAGE_POLL, [p] {
    auto state = p->state.lock();
    if (!state) return;
    if (p->app->emit_to("main", p->event, p->payload)) {
      log()->info("tray: {} reached the page once it listened", p->event);
      return;
    }
    if (std::chrono::steady_clock::now() >= p->give_up) {
      log()->warn("tray: the page never listened to {}; the item went unanswered", p->event);
      return;
    }
    deliver_when_heard(p);
  });
}

// Items whose work the main window's page does. Its page loads after the tray is shown, and its
// views listen later still (the home view once the sign-in state is known), so an item chosen
// in the first seconds found nobody: it only brought the window forward. What the page doesn't
// listen to yet reaches it as soon as it does, so every item answers, however early it is chosen.
void tell_page(shell::App& app, std::string_view event, const Json& payload) {
  if (app.emit_to("main", event, payload)) return;
  emit(app, event, payload);  // the core's own listeners, and any other window that listens
  auto state = app.state<TrayState>();
  if (!state) return;
  deliver_when_heard(std::make_shared<PendingEvent>(PendingEvent{
      &app, state, std::string(event), payload, std::chrono::steady_clock::now() + PAGE_PATIENCE}));
}

// The inputs watch: the tray's state outlives nothing, so a late call after the app is gone finds
// the state expired and does nothing.
struct InputsListener {
  shell::App* app;
  std::weak_ptr<TrayState> state;
};

void on_inputs_changed(void* ctx) {
  auto* l = static_cast<InputsListener*>(ctx);
  if (auto st = l->state.lock()) mic_menu(*l->app);
}

// Sets each microphone item's check to what the entries say (a click flips the item it lands on
// before the handler runs, also when the pick stays the same).
void sync_mic_checks(shell::App& app, TrayState& st) {
  std::lock_guard lock(st.mics_mutex);
  auto& menus = app.menus();
  for (const auto& entry : st.mic_entries) {
    auto item = menus.find(st.mics, fmt::format("{}{}", MIC_PREFIX, entry.id));
    if (!item) continue;
    auto checked = menus.checked(item);
    if (checked && *checked != entry.checked) (void)menus.set_checked(item, entry.checked);
  }
}

std::string elapsed_text(std::int64_t e) {
  if (e < 0) e = 0;
  const auto h = e / 3'600'000, m = (e / 60'000) % 60, s = (e / 1'000) % 60;
  if (e < 3'600'000) return fmt::format("{}:{:02}", m, s);
  return fmt::format("{}:{:02}:{:02}", h, m, s);
}

}  // namespace

// ---- labels and entries ----------------------------------------------------------------------

std::pair<std::string, bool> meeting_label(int state, std::int64_t elapsed_ms) {
  switch (state) {
    case 1:
      return {fmt::format("Stop recording \u00b7 {}", elapsed_text(elapsed_ms)), true};
    case 2:
      return {"Finishing notes\u2026", false};
    default:
      return {std::string(START_LABEL), true};
  }
}

void set_recording(shell::App& app, int state, std::int64_t elapsed_ms) {
  auto st = app.state<TrayState>();
  if (!st) return;
  auto [text, enabled] = meeting_label(state, elapsed_ms);
  std::lock_guard lock(st->label_mutex);
  if (text == st->meeting_label) return;
  st->meeting_label = text;
  app.menus().set_text(st->meeting, std::move(text));
  app.menus().set_enabled(st->meeting, enabled);
}

std::vector<MicEntry> mic_entries(const std::vector<mic_choice::Device>& inputs,
                                  const std::string& pick) {
  bool present = false;
  const mic_choice::Device* system_default = nullptr;
  for (const auto& d : inputs) {
    if (d.name == pick) present = true;
    if (d.default_ && !system_default) system_default = &d;
  }
  std::vector<MicEntry> out;
  out.push_back({"default",
                 system_default ? fmt::format("System default ({})", system_default->name)
                                : std::string("System default"),
                 !present});
  for (const auto& d : inputs) out.push_back({d.name, d.name, d.name == pick});
  return out;
}

void mic_menu(shell::App& app) {
  auto st = app.state<TrayState>();
  if (!st) return;
  auto entries = mic_entries(mic_choice::inputs(), mic_choice::pick());
  std::lock_guard lock(st->mics_mutex);
  if (entries == st->mic_entries) return;
  st->mic_entries = entries;
  auto& menus = app.menus();
  for (const auto& old : menus.items(st->mics)) (void)menus.remove(st->mics, old);
  for (const auto& entry : entries) {
    // Linux menus take "_" as their mnemonic marker and these items are made without one, so a
    // device name shows exactly as the sound server gives it.
    auto item = menus.make(MenuKind::check, fmt::format("{}{}", MIC_PREFIX, entry.id), entry.label);
    if (!menus.set_checked(item, entry.checked)) continue;
    if (auto added = menus.insert(st->mics, item); !added)
      log()->debug("tray: microphone item not added: {}", added.error());
  }
}

// ---- windows and the icon --------------------------------------------------------------------

std::expected<void, std::string> set_icon_visible(shell::App& app, bool visible) {
  auto tray = app.component<shell::Tray>();
  if (!tray || !tray->exists(ICON_ID)) return std::unexpected("Tray icon not found");
  return tray->set_visible(ICON_ID, visible);
}

bool tray_icon_hidden(shell::App& app) {
  auto store = app.component<shell::SettingsStore>();
  if (!store) return false;
  auto value = store->get("hideTrayIcon");
  return value && value->is_boolean() && value->get<bool>();
}

void set_cloud_enabled(shell::App& app, bool enabled) {
  auto api = app.state<cloud::Api>();
  if (!api) return;
  cloud::CloudSwitchEffects effects;
  // What other parts do on a change (queued notes, the meeting controller) they register as one
  // object; the setting, the event and the check mark are filled in here when they don't.
  if (auto more = app.state<cloud::CloudSwitchEffects>()) effects = *more;
  if (!effects.save_setting)
    effects.save_setting = [&app](bool on) -> std::expected<void, std::string> {
      auto settings = app.component<shell::SettingsStore>();
      if (!settings) return std::unexpected("the settings store isn't running");
      settings->set("cloudEnabled", on);
      return settings->save();
    };
  if (!effects.emit)
    effects.emit = [&app](std::string_view event, const Json& payload) {
      app.emit(event, payload);
    };
  if (!effects.set_tray_check)
    effects.set_tray_check = [&app](bool on) {
      if (auto st = app.state<TrayState>()) (void)app.menus().set_checked(st->cloud, on);
    };
  cloud::set_cloud_enabled(*api, enabled, effects);
}

// ---- handlers --------------------------------------------------------------------------------

void tray_hide_or_click_through(shell::App& app, std::string_view id, const Hooks& hooks) {
  if (id == "quit") {
    // The shell's ordinary exit, so the question asked while recording still comes.
    app.exit(0);
  } else if (id == CLICK_THROUGH_OFF) {
    if (hooks.click_through_off) hooks.click_through_off(app);
    emit(app, "click-through-off", nullptr);
  } else if (id == "show_hide") {
    platform::main_window::toggle_main(app);
  } else if (id == "hide_tray") {
    platform::main_window::show_main(app);
    (void)set_icon_visible(app, false);
    if (auto store = app.component<shell::SettingsStore>()) {
      store->set("hideTrayIcon", true);
      if (auto saved = store->save(); !saved)
        log()->warn("tray: hideTrayIcon not saved: {}", saved.error());
    }
    emit(app, "tray-hidden", nullptr);
  } else {
    on_menu_event(app, id);
  }
}

void on_menu_event(shell::App& app, std::string_view id) {
  if (id == "cloud") {
    auto api = app.state<cloud::Api>();
    if (api) set_cloud_enabled(app, !api->cloud_enabled());
    // The click flipped the check already; it shows the switch, whatever became of it.
    if (auto st = app.state<TrayState>())
      (void)app.menus().set_checked(st->cloud, api && api->cloud_enabled());
  } else if (id == "meeting") {
    if (notes::RECORDING.load()) {
      tell_page(app, "tray-action", "stop");
    } else {
      platform::main_window::show_main(app);
      tell_page(app, "tray-action", "start");
    }
  } else if (id == "settings" || id == "feedback") {
    platform::main_window::show_main(app);
    tell_page(app, "tray-action", std::string(id));
  } else if (id == "check_updates") {
    // In a build that doesn't check for updates the page says so ("Updates aren't available").
    platform::main_window::show_main(app);
    tell_page(app, "tray-check-updates", nullptr);
  } else if (id.starts_with(MIC_PREFIX)) {
    std::string name(id.substr(MIC_PREFIX.size()));
    mic_choice::set_pick(name);
    emit(app, "tray-mic", name);
    mic_menu(app);
    if (auto st = app.state<TrayState>()) sync_mic_checks(app, *st);
  }
}

void help_menu_event(shell::App& app, std::string_view id) {
  if (id == "help_feedback") {
    on_menu_event(app, "feedback");
  } else if (id == "take_tour") {
    platform::main_window::show_main(app);
    tell_page(app, "take-tour", nullptr);
  }
}

// ---- building --------------------------------------------------------------------------------

std::expected<void, std::string> build(shell::App& app, Hooks hooks) {
  auto& menus = app.menus();
  auto st = std::make_shared<TrayState>();
  auto item = [&](std::string id, std::string text) {
    return menus.make(MenuKind::item, std::move(id), std::move(text));
  };
  st->meeting = item("meeting", std::string(START_LABEL));
  st->mics = menus.make(MenuKind::submenu, "mics", "Microphone");
  st->cloud = menus.make(MenuKind::check, "cloud", "Cloud enabled");
  auto api = app.state<cloud::Api>();
  if (auto r = menus.set_checked(st->cloud, api && api->cloud_enabled()); !r)
    return std::unexpected(r.error());
  const auto& ctx = app.context();
  auto version = item(
      "version",
      fmt::format("{} {}", ctx.product_name.empty() ? "Quill" : ctx.product_name, ctx.version));
  menus.set_enabled(version, false);

  st->menu = menus.make(MenuKind::menu, "tray-menu");
  const MenuPtr rows[] = {st->meeting,
                          st->mics,
                          menus.make(MenuKind::separator, ""),
                          st->cloud,
                          menus.make(MenuKind::separator, ""),
                          item("show_hide", std::string(TOGGLE_WINDOW_LABEL)),
                          item("settings", "Settings\u2026"),
                          item("feedback", "Send feedback\u2026"),
                          item("check_updates", "Check for updates\u2026"),
                          menus.make(MenuKind::separator, ""),
                          version,
                          item("hide_tray", "Hide Tray Icon"),
                          item("quit", "Quit")};
  for (const auto& row : rows)
    if (auto r = menus.insert(st->menu, row); !r) return std::unexpected(r.error());
  if (!app.manage(st)) return std::unexpected("the tray was built already");
  mic_menu(app);

  auto click_through = item(std::string(CLICK_THROUGH_OFF), "Click-through on");
  (void)app.manage(std::make_shared<ClickThroughItem>(ClickThroughItem{st->menu, click_through}));

  // Only the core's own items of this menu (and the click-through item) reach the handlers; a
  // page's menu may use the same ids.
  std::weak_ptr<TrayState> weak = st;
  menus.on_activate([&app, weak, click_through, hooks](const shell::MenuNode& node) {
    auto state = weak.lock();
    if (!state || !node.owner.empty()) return;
    const bool ours =
        &node == click_through.get() || app.menus().find(state->menu, node.id()).get() == &node;
    if (ours) tray_hide_or_click_through(app, node.id(), hooks);
  });

  auto tray = app.component<shell::Tray>();
  if (!tray) return std::unexpected("the tray is not available");
  shell::TrayOptions options;
  options.id = std::string(ICON_ID);
  options.icon = icon();
  options.menu = st->menu;
  options.tooltip = "Quill";
  options.title = "Quill";
  // The tray host reports no left click; a middle click does what the other platforms' left
  // click does.
  options.secondary_activate = "show_hide";
  if (auto made = tray->create(std::move(options)); !made) return std::unexpected(made.error());
  (void)tray->set_menu_on_left_click(ICON_ID, false);

  // No pointer-enters event reaches us from the tray host: the submenu follows the sound server.
  dc_on_inputs_changed(on_inputs_changed, new InputsListener{&app, weak});

  if (tray_icon_hidden(app)) (void)set_icon_visible(app, false);
  return {};
}

// ---- the icon --------------------------------------------------------------------------------

shell::Image icon() {
  // A microphone: a capsule, the cradle around its lower half, a stem and a foot, drawn with
  // soft edges so the host's scaling stays clean.
  constexpr int N = 32;
  auto coverage = [](double x, double y) {
    auto clamp01 = [](double v) { return v < 0 ? 0.0 : v > 1 ? 1.0 : v; };
    // Signed distance to a vertical capsule from (16, 8) to (16, 15), radius 5.
    double cy = y < 8 ? 8 : y > 15 ? 15 : y;
    double capsule = std::hypot(x - 16, y - cy) - 5;
    // The cradle: a ring of radius 8.5 and width 2 around (16, 15), lower half only.
    double ring = std::abs(std::hypot(x - 16, y - 15) - 8.5) - 1;
    if (y < 15) ring = 1e9;
    // Stem and foot as boxes.
    auto box = [&](double x0, double y0, double x1, double y1) {
      double dx = std::max(x0 - x, x - x1), dy = std::max(y0 - y, y - y1);
      return std::max(dx, dy);
    };
    double stem = box(15, 23.5, 17, 27);
    double foot = box(10, 26, 22, 28);
    double d = std::min({capsule, ring, stem, foot});
    return clamp01(0.5 - d);
  };
  shell::Image image;
  image.width = N;
  image.height = N;
  image.rgba.resize(N * N * 4);
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      auto a = static_cast<unsigned char>(std::lround(255 * coverage(x + 0.5, y + 0.5)));
      auto* p = &image.rgba[static_cast<std::size_t>(y * N + x) * 4];
      p[0] = p[1] = p[2] = static_cast<char>(0xde);
      p[3] = static_cast<char>(a);
    }
  return image;
}

}  // namespace quill::desktop::tray
