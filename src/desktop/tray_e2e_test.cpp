// The tray on a private desktop, read and clicked the way a panel does it: a stand-in
// StatusNotifierWatcher on the session bus, so AppIndicator exports the menu over DBusMenu, and
// the microphone list from a private sound server.
#include <atomic>
#include <cctype>
#include <thread>

#include <gtest/gtest.h>

#include "capture/mic_choice.h"
#include "desktop/tray.h"
#include "shell/components.h"
#include "shell/gtk_shell.h"
#include "support/drive_app.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/status_notifier.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace quill::desktop::tray {
namespace {

using namespace std::chrono_literals;
using test::MenuEntry;
using util::Json;

// The label a panel shows for an exported one: "__" is a plain underscore.
std::string shown(const std::string& exported) {
  std::string out;
  for (std::size_t i = 0; i < exported.size(); ++i) {
    if (exported[i] == '_' && i + 1 < exported.size() && exported[i + 1] == '_') ++i;
    out += exported[i];
  }
  return out;
}

const MenuEntry* find_shown(const MenuEntry& menu, const std::string& label) {
  for (const auto& c : menu.children) {
    if (shown(c.label) == label) return &c;
    if (auto* f = find_shown(c, label)) return f;
  }
  return nullptr;
}

class Events {
 public:
  void add(const std::string& name, const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(name, payload);
  }
  std::optional<Json> last(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->first == name) return it->second;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

class TrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    test::shared_pulse();
    test::shared_display();
    ASSERT_TRUE(shell::gtk_display_available());
    auto w = test::StatusNotifierWatcher::start();
    ASSERT_TRUE(w.has_value()) << w.error();
    watcher = std::move(*w);
    mic_choice::reset_for_tests();
  }

  // Runs the GTK app with the tray; `steps` drives it from another thread and the loop ends
  // when the app exits.
  void run(const std::function<void(shell::App&)>& steps) {
    shell::GtkBuilder builder;
    builder.plugin(shell::make_tray());
    builder.plugin(std::make_shared<shell::SettingsStore>(dir.path()));
    shell::Context ctx;
    ctx.product_name = "Quill";
    ctx.version = "9.8.7";
    ctx.identifier = "com.larkwell.quill.traytest";
    shell::WindowConfig main;
    main.label = "main";
    main.visible = false;
    ctx.windows.push_back(main);
    ctx.serve = [](std::string_view) {
      return shell::ServedFile{"<!doctype html><title>Quill</title>", "text/html", {}};
    };
    ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
    auto app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    auto code = test::drive_app(
        **app, steps,
        [this](shell::App& handle) {
          for (const char* e : {"tray-action", "tray-mic", "tray-hidden"}) {
            std::string name = e;
            handle.listen(name, [this, name](const Json& p) { events.add(name, p); });
          }
        },
        [this](const shell::RunEvent& event) {
          if (event.kind() == shell::RunEventKind::exit_requested) exiting = true;
        });
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
  }

  std::unique_ptr<test::TrayClient> client() {
    auto item = watcher->wait_item(20s);
    EXPECT_TRUE(item.has_value());
    if (!item) return nullptr;
    std::unique_ptr<test::TrayClient> c;
    // The menu is exported shortly after the item registers.
    test::eventually([&] {
      auto made = test::TrayClient::connect(*item);
      if (!made) return false;
      auto layout = (*made)->layout();
      if (!layout || !layout->find("Quit")) return false;
      c = std::move(*made);
      return true;
    });
    return c;
  }

  // The layout once `check` holds for it.
  std::optional<MenuEntry> layout_when(test::TrayClient& c,
                                       const std::function<bool(const MenuEntry&)>& check) {
    std::optional<MenuEntry> seen;
    test::eventually([&] {
      auto l = c.layout();
      if (!l || !check(*l)) return false;
      seen = *l;
      return true;
    });
    return seen;
  }

  test::TempDir dir;
  std::atomic<bool> exiting{false};
  std::unique_ptr<test::StatusNotifierWatcher> watcher;
  Events events;
};

TEST_F(TrayE2E, ThePanelReadsTheMenuAndItsClicksReachTheHandlers) {
  run([this](shell::App& app) {
    ASSERT_TRUE(build(app).has_value());
    auto c = client();
    ASSERT_NE(c, nullptr);

    auto menu = c->layout();
    ASSERT_TRUE(menu.has_value()) << menu.error();
    std::vector<std::string> labels;
    for (const auto& e : menu->children)
      labels.push_back(e.type == "separator" ? "-" : shown(e.label));
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Start meeting notes", "Microphone", "-", "Cloud enabled",
                                        "-", "Toggle Window", "Settings\u2026",
                                        "Send feedback\u2026", "Check for updates\u2026", "-",
                                        "Quill 9.8.7", "Hide Tray Icon", "Quit"}));
    EXPECT_FALSE(menu->find("Quill 9.8.7")->enabled);
    EXPECT_EQ(menu->find("Cloud enabled")->toggle_type, "checkmark");
    EXPECT_EQ(menu->find("Cloud enabled")->toggle_state, 0);
    EXPECT_EQ(menu->find("Click-through on"), nullptr);
    // The private sound server's microphone, the system default, checked through the default.
    const auto* mics = menu->find("Microphone");
    ASSERT_NE(mics, nullptr);
    ASSERT_EQ(mics->children.size(), 2u);
    EXPECT_EQ(shown(mics->children[0].label), "System default (fake_mic)");
    EXPECT_EQ(mics->children[0].toggle_state, 1);
    EXPECT_EQ(shown(mics->children[1].label), "fake_mic");
    EXPECT_EQ(mics->children[1].toggle_state, 0);

    // Toggle Window and the middle click toggle the main window.
    auto main = app.get_window("main");
    ASSERT_TRUE(c->click(menu->find("Toggle Window")->id).has_value());
    EXPECT_TRUE(test::eventually([&] { return main->is_visible(); }));
    ASSERT_TRUE(c->secondary_activate().has_value());
    EXPECT_TRUE(test::eventually([&] { return !main->is_visible(); }));

    ASSERT_TRUE(c->click(menu->find("Settings\u2026")->id).has_value());
    EXPECT_TRUE(test::eventually([&] { return events.last("tray-action") == Json("settings"); }));

    // The meeting item's label follows the recording.
    set_recording(app, 1, 61'000);
    EXPECT_TRUE(layout_when(
        *c, [](const MenuEntry& m) { return m.find("Stop recording \u00b7 1:01") != nullptr; }));
    set_recording(app, 2, 0);
    auto finishing = layout_when(
        *c, [](const MenuEntry& m) { return m.find("Finishing notes\u2026") != nullptr; });
    ASSERT_TRUE(finishing);
    EXPECT_FALSE(finishing->find("Finishing notes\u2026")->enabled);

    // A microphone plugged in shows up without the menu being opened; its name keeps both "_"
    // and "&".
    const std::string odd = "Desk_Mic & Co";
    auto module = test::shared_pulse().pactl(
        {"load-module", "module-remap-source", "source_name=desk_mic", "master=micfeed.monitor",
         "source_properties=\"device.description='" + odd + "'\""});
    ASSERT_TRUE(module.has_value()) << module.error();
    auto with_desk =
        layout_when(*c, [&](const MenuEntry& m) { return find_shown(m, odd) != nullptr; });
    ASSERT_TRUE(with_desk);
    const auto* desk = find_shown(*with_desk, odd);
    EXPECT_EQ(desk->label.find("&&"), std::string::npos);
    ASSERT_TRUE(c->click(desk->id).has_value());
    EXPECT_TRUE(test::eventually([&] { return events.last("tray-mic") == Json(odd); }));
    EXPECT_EQ(mic_choice::pick(), odd);
    EXPECT_TRUE(layout_when(*c, [&](const MenuEntry& m) {
      // A layout read while the sources are listed again may hold the submenu still empty.
      auto* d = find_shown(m, odd);
      auto* mics = m.find("Microphone");
      auto* def = mics && !mics->children.empty() ? &mics->children[0] : nullptr;
      return d && d->toggle_state == 1 && def && def->toggle_state == 0;
    }));

    // Unplugged: the entry goes and the system default is checked again.
    std::string index = *module;
    while (!index.empty() && std::isspace(static_cast<unsigned char>(index.back())))
      index.pop_back();
    ASSERT_TRUE(test::shared_pulse().pactl({"unload-module", index}).has_value());
    EXPECT_TRUE(layout_when(*c, [&](const MenuEntry& m) {
      auto* mics = m.find("Microphone");
      return !find_shown(m, odd) && mics && !mics->children.empty() &&
             mics->children[0].toggle_state == 1;
    }));

    // Quit ends the app through the shell's ordinary exit.
    auto quit = c->layout();
    ASSERT_TRUE(quit.has_value());
    // The click's own answer may not come: the loop that would send it can end first.
    (void)c->click(quit->find("Quit")->id);
    EXPECT_TRUE(test::eventually([&] { return exiting.load(); }));
  });
}

}  // namespace
}  // namespace quill::desktop::tray
