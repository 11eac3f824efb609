// The shell's page commands through the headless shell, called as a page would.
#include "shell/plugins.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace quill::shell {
namespace {

// Points the home, cache and data variables at the test's own directory. The last argument of
// setenv overwrites what is there, so each test replaces the values left in the process by the one
// before it.
struct Env {
  explicit Env(const test::TempDir& home) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  }
};

class PageCommands : public ::testing::Test {
 protected:
  // Builds a running headless app with fake shortcuts and a fake tray. A failed assertion in here
  // makes the test framework skip the test body, so the tests may use app without checking it.
  void SetUp() override {
    // The plugins are shared between the builder and the fixture, so a test can act from the other
    // side, pressing a key or writing a setting as the core would, and then look at what a page
    // sees.
    keys = std::make_shared<FakeGlobalShortcuts>();
    store = std::make_shared<SettingsStore>(home.path() / "data");
    tray = make_fake_tray();
    HeadlessBuilder builder;
    builder.plugin(keys).plugin(store).plugin(tray);
    auto ctx = config::generate_context(config::ui_assets());
    ASSERT_TRUE(ctx.has_value()) << ctx.error();
    auto built = builder.build_headless(std::move(*ctx));
    ASSERT_TRUE(built.has_value()) << built.error();
    app = std::move(*built);
    ASSERT_TRUE(app->start(nullptr));
    // The window called main isn't made here, though the tests call from it by default. These two
    // join it, which is why a count of web views comes to three.
    for (const char* label : {"voicebar", "quicktodo"}) {
      WindowConfig w;
      w.label = label;
      // Both start hidden, so a later check that one is visible proves that the call under test
      // showed it.
      w.visible = false;
      ASSERT_TRUE(app->create_window(w));
    }
  }

  // Runs a command as the page of the given window. The answer is the value and the refusal text
  // is the error, so a test that expects success asserts it before using the value wherever later
  // steps depend on it.
  std::expected<Json, std::string> call(std::string_view command, Json args = Json::object(),
                                        std::string_view window = "main") {
    return app->invoke(window, command, std::move(args));
  }

  // The order of these members matters. They are built from the top down, so the directory exists
  // before env reads its path, and destroyed from the bottom up, so the app goes first, while the
  // fixture's plugins and the directory are still there.
  test::TempDir home;
  Env env{home};
  std::shared_ptr<FakeGlobalShortcuts> keys;
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<Tray> tray;
  std::unique_ptr<HeadlessApp> app;
};

TEST_F(PageCommands, EveryGrantedShellCommandIsAnswered) {
  config::AccessTable table;
  int shell_commands = 0;
  for (const auto& command : table.commands_of("main")) {
    if (!command.starts_with("plugin:")) continue;
    ++shell_commands;
    // Called with no arguments at all. A refusal over a missing key still counts as an answer; the
    // one result that fails is the text for a command nobody handles.
    auto r = call(command);
    if (!r) {
      EXPECT_NE(r.error(), not_found_text(command));
    }
  }
  // Without this floor an empty access table, or a changed prefix, would let the loop pass having
  // checked nothing.
  EXPECT_GT(shell_commands, 100);
}

TEST_F(PageCommands, WindowsAndMonitors) {
  // Each monitor gives its name, position, size, work area position, work area size and scale. The
  // left one keeps 32 rows free at the top, so its work area is 1080 - 32 = 1048 high. The right
  // one starts at x 1920, where the left one ends.
  app->set_monitors({Monitor{"left", {0, 0}, {1920, 1080}, {0, 32}, {1920, 1048}, 1.0},
                     Monitor{"right", {1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1440}, 2.0}});
  app->set_cursor({2000, 10});
  EXPECT_EQ(call("plugin:window|primary_monitor")->at("name"), "left");
  EXPECT_EQ(call("plugin:window|available_monitors")->size(), 2u);
  // The right monitor covers x from 1920 up to 1920 + 2560 = 4480, so x 2500 falls on it and its
  // scale of 2 comes back.
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 2500}, {"y", 700}})->at("scaleFactor"),
            2.0);
  // A point on no monitor is answered with null and isn't an error.
  EXPECT_EQ(*call("plugin:window|monitor_from_point", {{"x", -5}, {"y", 0}}), Json(nullptr));
  EXPECT_EQ(*call("plugin:window|cursor_position"), Json({{"x", 2000}, {"y", 10}}));
  const Json work = call("plugin:window|current_monitor")->at("workArea");
  EXPECT_EQ(work, Json({{"position", {{"x", 0}, {"y", 32}}},
                        {"size", {{"width", 1920}, {"height", 1048}}}}));

  // The window was on the left monitor until now. At x 2100 it lies beyond 1920, so the current
  // monitor has to follow its position.
  ASSERT_TRUE(call("plugin:window|set_position", {{"x", 2100}, {"y", 50}}));
  EXPECT_EQ(call("plugin:window|current_monitor")->at("name"), "right");
  ASSERT_TRUE(call("plugin:window|set_size", {{"width", 600}, {"height", 500}}));
  // The outer size equals the size just set, so the headless window adds no frame of its own.
  EXPECT_EQ(*call("plugin:window|outer_size"), Json({{"width", 600}, {"height", 500}}));
  EXPECT_EQ(call("plugin:window|set_size", {{"width", 600}}).error(),
            "command plugin:window|set_size missing required key height");
  // A number written as a string isn't converted. A key of the wrong type gets its own wording,
  // different from that of a missing key just above.
  EXPECT_EQ(call("plugin:window|set_size", {{"width", "600"}, {"height", 5}}).error(),
            "invalid args `width` for command `plugin:window|set_size`: invalid type: string "
            "\"600\", expected i32");
  // A page may act on another window by label.
  ASSERT_TRUE(call("plugin:window|show", {{"label", "voicebar"}}));
  EXPECT_TRUE(app->get_window("voicebar")->is_visible());
  EXPECT_EQ(call("plugin:window|title")->get<std::string>(), "Quill");
  EXPECT_EQ(*call("plugin:window|is_maximized"), Json(false));
  ASSERT_TRUE(call("plugin:window|internal_toggle_maximize"));
  EXPECT_EQ(*call("plugin:window|is_maximized"), Json(true));
  EXPECT_EQ(call("plugin:window|show", {{"label", "nowhere"}}).error(), "window not found");
}

TEST_F(PageCommands, WindowsShowWithoutFocusAndRefuseCaptureProtectionHere) {
  // The focus and content protection states are read from the headless window class, hence the
  // cast.
  auto bar = std::dynamic_pointer_cast<HeadlessWindow>(app->get_window("voicebar"));
  ASSERT_TRUE(bar->show_without_focus());
  EXPECT_TRUE(bar->is_visible());
  EXPECT_FALSE(bar->focused());
  // The refusal must leave the state alone too, which the next line checks: a window must not
  // report protection it doesn't have.
  EXPECT_EQ(bar->set_content_protected(true).error(), CONTENT_PROTECTION_UNAVAILABLE);
  EXPECT_FALSE(bar->content_protected());
}

TEST_F(PageCommands, DeveloperToolsOnlyInDebugBuilds) {
  // The expected answer is picked by the NDEBUG setting this test is compiled with, so the test
  // and the shell have to be built alike.
  auto r = call("plugin:webview|internal_toggle_devtools");
#ifdef NDEBUG
  EXPECT_EQ(r.error(), DEVTOOLS_UNAVAILABLE);
#else
  EXPECT_TRUE(r.has_value());
#endif
  // The main window and the two from SetUp. Toggling the tools adds no web view to the list.
  EXPECT_EQ(call("plugin:webview|get_all_webviews")->size(), 3u);
}

TEST_F(PageCommands, ImagesComeFromPixelsBytesOrPackedFilesOnly) {
  // Four bytes a pixel: 2 x 1 x 4 = 8 values. The three values tried further down can't fill the
  // same size and are refused.
  auto rid = call("plugin:image|new",
                  {{"rgba", Json::array({1, 2, 3, 4, 5, 6, 7, 8})}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(rid) << rid.error();
  EXPECT_EQ(*call("plugin:image|size", {{"rid", *rid}}), Json({{"width", 2}, {"height", 1}}));
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", *rid}})->size(), 8u);
  EXPECT_FALSE(
      call("plugin:image|new", {{"rgba", Json::array({1, 2, 3})}, {"width", 2}, {"height", 1}}));

  // The leading slash is the root of the packed files, not of the file system.
  auto icon = call("plugin:image|from_path", {{"path", "/app-icon.png"}});
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(*call("plugin:image|size", {{"rid", *icon}}), Json({{"width", 512}, {"height", 512}}));
  // A file system path is never read, even one that exists.
  test::write_text(home.path() / "x.png", "not looked at");
  // A real file under its full path, a system file, and a relative path climbing out of the packed
  // files. The three get the same wording, so the answer doesn't tell a page whether a file
  // exists.
  for (const std::string& path : {(home.path() / "x.png").string(), std::string("/etc/passwd"),
                                  std::string("../app-icon.png")}) {
    auto r = call("plugin:image|from_path", {{"path", path}});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), path + " is not a packed file of the app");
  }
  // Resources belong to the page that made them.
  EXPECT_EQ(call("plugin:image|size", {{"rid", *icon}}, "voicebar").error(),
            "Command plugin:image|size not allowed by ACL");
  // Closing drops the number from the page's table, so the same call that worked before now fails.
  ASSERT_TRUE(call("plugin:resources|close", {{"rid", *icon}}));
  EXPECT_FALSE(call("plugin:image|size", {{"rid", *icon}}));
}

TEST_F(PageCommands, MenusAreKeyedByIdAndTellTheirPage) {
  ASSERT_TRUE(app->listen_as("main", "menu-event"));
  // The kind of an item follows from its keys: "item" makes a predefined one, "checked" a check
  // item, and "items" a submenu. The answer is the new menu's rid followed by its id.
  auto menu = call(
      "plugin:menu|new",
      {{"kind", "Menu"},
       {"options",
        {{"id", "root"},
         {"items", Json::array({Json{{"id", "open"}, {"text", "Open"}}, Json{{"item", "Separator"}},
                                Json{{"id", "dark"}, {"text", "Dark"}, {"checked", false}},
                                Json{{"id", "more"},
                                     {"text", "More"},
                                     {"items", Json::array({Json{{"id", "deep"},
                                                                 {"text", "Deep"}}})}}})}}}});
  ASSERT_TRUE(menu) << menu.error();
  const Json rid = (*menu)[0];
  EXPECT_EQ((*menu)[1], "root");
  auto items = call("plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}});
  ASSERT_EQ(items->size(), 4u);
  // Entries of this list carry the kind in second place, unlike the answer to "new", which has the
  // id there.
  EXPECT_EQ((*items)[1][1], "Predefined");
  EXPECT_EQ((*items)[2][1], "Check");
  // The item sits inside the submenu "more", yet asking the root menu finds it: the lookup by id
  // goes down into submenus.
  auto deep = call("plugin:menu|get", {{"rid", rid}, {"kind", "Menu"}, {"id", "deep"}});
  ASSERT_TRUE(deep.has_value() && deep->is_array());
  ASSERT_TRUE(call("plugin:menu|set_text",
                   {{"rid", (*deep)[0]}, {"kind", "MenuItem"}, {"text", "Deeper"}}));
  EXPECT_EQ(*call("plugin:menu|text", {{"rid", (*deep)[0]}, {"kind", "MenuItem"}}), "Deeper");

  // The user picks the check item: it flips, and only the page that made it hears of it.
  app->menus().activate("dark");
  const Json check = (*items)[2];
  // The rid was handed out before the item was picked and still shows the new state, so it stands
  // for the live item and not for a copy.
  EXPECT_EQ(*call("plugin:menu|is_checked", {{"rid", check[0]}, {"kind", "Check"}}), Json(true));
  ASSERT_EQ(app->received("main").size(), 1u);
  EXPECT_EQ(app->received("main")[0].payload, Json({{"id", "dark"}}));

  // Position 0 is "open", and the answer holds its id in third place. Three of the four items
  // remain.
  auto removed = call("plugin:menu|remove_at", {{"rid", rid}, {"kind", "Menu"}, {"position", 0}});
  EXPECT_EQ((*removed)[2], "open");
  EXPECT_EQ(call("plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}})->size(), 3u);
  // A position past the end removes nothing and is answered with null, not an error.
  EXPECT_EQ(*call("plugin:menu|remove_at", {{"rid", rid}, {"kind", "Menu"}, {"position", 9}}),
            Json(nullptr));
  // No window is named, so the menu goes to the window of the calling page.
  ASSERT_TRUE(call("plugin:menu|set_as_window_menu", {{"rid", rid}}));
  EXPECT_EQ(std::dynamic_pointer_cast<HeadlessWindow>(app->get_window("main"))->menu()->id(),
            "root");
  EXPECT_FALSE(call("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Hide"}}}}));
}

// An icon is read alike wherever a page gives one (an item it makes, an item's new icon, the
// tray's): a packed file's path or one of its images, null for none, one refusal otherwise.
TEST_F(PageCommands, IconsAreReadAlikeWhereverAPageGivesOne) {
  const Json image = *call("plugin:image|from_path", {{"path", "/app-icon.png"}});
  // A number that does exist in this page's table but belongs to a menu, so the refusal must come
  // from checking the kind, not just from a failed lookup.
  const Json not_an_image = (*call("plugin:menu|new", {{"kind", "Menu"}}))[0];
  const Json tray_icon = (*call("plugin:tray|new", {{"options", {{"id", "main"}}}}))[0];
  struct Case {
    const char* what;
    Json icon;
    // Empty when the icon is accepted.
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"a packed path", "/app-icon.png", std::nullopt},
      {"an image of the page", image, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"a rid of no image", not_an_image,
       fmt::format("resource id {} is not an image of this page", not_an_image.dump())},
      {"no packed file", "/nowhere.png", "/nowhere.png is not a packed file of the app"},
      {"neither", true, "an icon is an image rid, a packed path or null"},
  };
  // Reads the first item of whichever menu the main window has at that moment, so the menu to be
  // checked must be set on the window first.
  auto window_menu = [&] {
    auto menu = std::dynamic_pointer_cast<HeadlessWindow>(app->get_window("main"))->menu();
    return app->menus().snapshot(menu).children.at(0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Null is accepted but shows nothing, so being accepted and having an icon are checked
    // separately.
    const bool shown = !c.refusal && !c.icon.is_null();
    auto made = call("plugin:menu|new",
                     {{"kind", "Menu"},
                      {"options", {{"items", Json::array({{{"text", "I"}, {"icon", c.icon}}})}}}});
    // A fresh item without an icon in each round, so an icon from the case before can't count for
    // this one.
    auto bare =
        call("plugin:menu|new",
             {{"kind", "Menu"}, {"options", {{"items", Json::array({Json{{"text", "J"}}})}}}});
    ASSERT_TRUE(bare);
    auto item = (*call("plugin:menu|items", {{"rid", (*bare)[0]}}))[0];
    auto set = call("plugin:menu|set_icon", {{"rid", item[0]}, {"icon", c.icon}});
    auto on_tray = call("plugin:tray|set_icon", {{"rid", tray_icon}, {"icon", c.icon}});
    // One value through three ways in: an item made with it, an item given it later, and the tray.
    // All must agree on accepting it or on the refusal text.
    for (const auto* answer : {&made, &set, &on_tray}) {
      if (c.refusal)
        EXPECT_EQ(answer->error(), *c.refusal);
      else
        EXPECT_TRUE(answer->has_value()) << answer->error();
    }
    // A refused "new" has no rid to show, so the checks below are for accepted icons only.
    if (c.refusal) continue;
    ASSERT_TRUE(call("plugin:menu|set_as_window_menu", {{"rid", (*made)[0]}}));
    EXPECT_EQ(window_menu().icon.has_value(), shown);
    // The second menu replaces the first on the window, so the same helper now reads the item
    // whose icon was set afterwards.
    ASSERT_TRUE(call("plugin:menu|set_as_window_menu", {{"rid", (*bare)[0]}}));
    EXPECT_EQ(window_menu().icon.has_value(), shown);
    if (shown) {
      EXPECT_TRUE(tray->state("main")->has_icon);
    }
  }
}

// A call without a key it needs is refused in one wording, whichever command it is.
TEST_F(PageCommands, AMissingKeyIsRefusedInOneWording) {
  // Real resources for the cases below. With a made-up rid the call could be refused over the
  // resource before the missing key is noticed.
  const Json menu = (*call("plugin:menu|new", {{"kind", "Menu"}}))[0];
  const Json store_rid = *call("plugin:store|load", {{"path", "settings.json"}});
  const Json tray_icon = (*call("plugin:tray|new", {{"options", {{"id", "main"}}}}))[0];
  struct Case {
    const char* command;
    Json args;
    const char* key;
  };
  // Each row leaves out the key it names. The store row, for instance, has its rid and "key", so
  // "value" is what the refusal must name.
  const Case cases[] = {
      {"plugin:image|new", {{"width", 1}, {"height", 1}}, "rgba"},
      {"plugin:image|from_bytes", Json::object(), "bytes"},
      {"plugin:menu|append", {{"rid", menu}}, "items"},
      {"plugin:menu|remove", {{"rid", menu}}, "item"},
      {"plugin:menu|set_text", {{"rid", menu}}, "text"},
      {"plugin:store|set", {{"rid", store_rid}, {"key", "k"}}, "value"},
      {"plugin:tray|set_visible", {{"rid", tray_icon}}, "visible"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.command, c.args).error(),
              fmt::format("command {} missing required key {}", c.command, c.key));
}

TEST_F(PageCommands, TrayIconsByIdWithTheirFolderInTheCache) {
  // The whole answer, rid and id together, is passed on below as the tray's menu.
  auto menu =
      call("plugin:menu|new",
           {{"kind", "Menu"},
            {"options", {{"items", Json::array({Json{{"id", "quit"}, {"text", "Quit"}}})}}}});
  auto made =
      call("plugin:tray|new",
           {{"options",
             {{"id", "main"}, {"tooltip", "Quill"}, {"menu", *menu}, {"icon", "/app-icon.png"}}}});
  ASSERT_TRUE(made) << made.error();
  const Json rid = (*made)[0];
  EXPECT_EQ((*made)[1], "main");
  // A tray id can be in use once only; a second "main" is refused and doesn't replace the first.
  EXPECT_FALSE(call("plugin:tray|new", {{"options", {{"id", "main"}}}}));
  auto state = tray->state("main");
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->has_icon);
  // The folder a tray icon gets when the page names none: "tray" in the app's own part of the
  // cache.
  EXPECT_EQ(state->temp_dir, home.path() / "cache" / "com.larkwell.quill" / "tray");

  const auto cache = home.path() / "cache" / "com.larkwell.quill";
  ASSERT_TRUE(
      call("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", (cache / "icons").string()}}));
  // A folder beside the cache, a path that starts inside the app's cache but climbs out through
  // "..", the app's cache folder itself, and a relative path. A folder is accepted only strictly
  // below the app's cache.
  for (const auto& outside :
       {home.path() / "elsewhere", cache / ".." / "x", cache, std::filesystem::path("relative")}) {
    auto r = call("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", outside.string()}});
    EXPECT_FALSE(r.has_value()) << outside;
  }
  // The refused calls changed nothing; the last accepted folder still holds.
  EXPECT_EQ(tray->state("main")->temp_dir, cache / "icons");

  ASSERT_TRUE(call("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}}));
  EXPECT_FALSE(tray->state("main")->visible);
  EXPECT_TRUE(call("plugin:tray|get_by_id", {{"id", "main"}})->is_number());
  // Removal is by id. Asking for the id afterwards is answered with null, not an error.
  ASSERT_TRUE(call("plugin:tray|remove_by_id", {{"id", "main"}}));
  EXPECT_EQ(*call("plugin:tray|get_by_id", {{"id", "main"}}), Json(nullptr));
}

TEST_F(PageCommands, PathsAreWorkedOutWithoutTheFileSystem) {
  struct Case {
    const char* command;
    Json args;
    std::optional<Json> answer;  // none: an error
  };
  const std::string home_dir = home.path().string();
  // Paths are worked out as text. Joining "/a", "b" and "../c" gives "/a/b/../c", which shortens
  // to "/a/c". Normalizing "/a/./b//c/.." drops "c" but keeps the slash behind "b". The extension
  // is what follows the last dot, so "c.tar.gz" gives "gz". Under a named directory, climbing out
  // and absolute paths are errors.
  const Case cases[] = {
      {"plugin:path|resolve_directory",
       {{"directory", "appCache"}},
       Json(home_dir + "/cache/com.larkwell.quill")},
      {"plugin:path|resolve_directory",
       {{"directory", "appData"}, {"path", "a/b.json"}},
       Json(home_dir + "/data/com.larkwell.quill/a/b.json")},
      {"plugin:path|resolve_directory",
       {{"directory", "appData"}, {"path", "../../escape"}},
       std::nullopt},
      {"plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "/etc"}}, std::nullopt},
      {"plugin:path|resolve_directory", {{"directory", "nowhere"}}, std::nullopt},
      {"plugin:path|join", {{"paths", {"/a", "b", "../c"}}}, Json("/a/c")},
      {"plugin:path|normalize", {{"path", "/a/./b//c/.."}}, Json("/a/b/")},
      {"plugin:path|dirname", {{"path", "/a/b/c.txt"}}, Json("/a/b")},
      {"plugin:path|extname", {{"path", "/a/b/c.tar.gz"}}, Json("gz")},
      {"plugin:path|extname", {{"path", "/a/b/c"}}, std::nullopt},
      {"plugin:path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, Json("c")},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, Json(false)},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    if (c.answer) {
      ASSERT_TRUE(r.has_value()) << c.command << " " << c.args.dump() << ": " << r.error();
      EXPECT_EQ(*r, *c.answer) << c.command << " " << c.args.dump();
    } else {
      EXPECT_FALSE(r.has_value()) << c.command << " " << c.args.dump();
    }
  }
  // The data directory was named in several answers and still doesn't exist, so resolving a path
  // creates nothing.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data"));
}

TEST_F(PageCommands, TheStoreIsSettingsJsonOnlyAndTellsEveryChange) {
  EXPECT_EQ(call("plugin:store|load", {{"path", "../other.json"}}).error(),
            "../other.json is not a store of this app; use settings.json");
  auto rid = call("plugin:store|load",
                  {{"path", "settings.json"},
                   {"options", {{"defaults", {{"fontSize", 14}}}, {"autoSave", false}}}});
  ASSERT_TRUE(rid) << rid.error();
  // Asking for the loaded store gives the same rid again, not a second handle.
  EXPECT_EQ(*call("plugin:store|get_store", {{"path", "settings.json"}}), *rid);
  // The answer is a pair, the value and whether the key exists. The default given at load counts
  // as an existing value.
  EXPECT_EQ(*call("plugin:store|get", {{"rid", *rid}, {"key", "fontSize"}}),
            Json::array({14, true}));
  // Listening starts after the load, so the two events counted below are just the two writes that
  // follow.
  ASSERT_TRUE(app->listen_as("main", std::string(STORE_CHANGE_EVENT)));
  ASSERT_TRUE(call("plugin:store|set", {{"rid", *rid}, {"key", "hideTrayIcon"}, {"value", true}}));
  // The core's own write reaches the page the same way.
  store->set("cloudEnabled", false);
  auto seen = app->received("main");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].payload, Json({{"path", "settings.json"},
                                   {"key", "cloudEnabled"},
                                   {"value", false},
                                   {"exists", true}}));
  // The number was never given to this page; the refusal names both the number and the kind
  // expected.
  EXPECT_EQ(call("plugin:store|get", {{"rid", 999}, {"key", "x"}}).error(),
            "resource id 999 is not a store of this page");
  // One default, fontSize, and the two keys written since.
  EXPECT_EQ(*call("plugin:store|length", {{"rid", *rid}}), Json(3));
}

TEST_F(PageCommands, PageShortcutsBelongToTheirPage) {
  ASSERT_TRUE(app->listen_as("main", "global-shortcut"));
  // Both pages listen for the same event, so the empty list of the second one below shows that the
  // event is sent to the owner alone.
  ASSERT_TRUE(app->listen_as("voicebar", "global-shortcut"));
  ASSERT_TRUE(
      call("plugin:global-shortcut|register", {{"shortcuts", {"CommandOrControl+Shift+["}}}));
  EXPECT_TRUE(keys->is_registered("CommandOrControl+Shift+["));
  EXPECT_EQ(
      *call("plugin:global-shortcut|is_registered", {{"shortcut", "CommandOrControl+Shift+["}}),
      Json(true));
  // Taken: the component's message comes through, and a batch is all or nothing.
  EXPECT_EQ(call("plugin:global-shortcut|register",
                 {{"shortcuts", {"Alt+1", "CommandOrControl+Shift+["}}})
                .error(),
            "CommandOrControl+Shift+[ is already registered");
  // It came first in the refused batch and was free, so it must have been given back, or never
  // taken, once the second shortcut turned out to be in use.
  EXPECT_FALSE(keys->is_registered("Alt+1"));

  ASSERT_TRUE(keys->press("CommandOrControl+Shift+["));
  ASSERT_TRUE(keys->release("CommandOrControl+Shift+["));
  auto seen = app->received("main");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].payload,
            Json({{"shortcut", "CommandOrControl+Shift+["}, {"state", "Pressed"}}));
  EXPECT_EQ(seen[1].payload["state"], "Released");
  EXPECT_TRUE(app->received("voicebar").empty());

  // Another page can't take it away; a reload of the page that made it does.
  auto other = app->invoke("quicktodo", "plugin:global-shortcut|unregister",
                           {{"shortcuts", {"CommandOrControl+Shift+["}}});
  // The access check stops this page before ownership of the shortcut is looked at.
  EXPECT_EQ(other.error(), "Command plugin:global-shortcut|unregister not allowed by ACL");
  // A single "shortcut" is taken as well as a list of "shortcuts".
  ASSERT_TRUE(call("plugin:global-shortcut|register", {{"shortcut", "Alt+1"}}));
  ASSERT_TRUE(call("plugin:global-shortcut|unregister", {{"shortcuts", {"Alt+1"}}}));
  EXPECT_FALSE(keys->is_registered("Alt+1"));
  // Ownership ends with the first unregister, so doing it twice is an error, not a quiet success.
  EXPECT_EQ(call("plugin:global-shortcut|unregister", {{"shortcuts", {"Alt+1"}}}).error(),
            "Alt+1 was not registered by this window");
  EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcut", "Hyper+Q"}}).error(),
            "unknown modifier Hyper in Hyper+Q");
  // The page goes away: its shortcuts go with it.
  EXPECT_TRUE(app->close_window("main"));
  // This shortcut was never unregistered by the page, so closing the window is what freed it.
  EXPECT_FALSE(keys->is_registered("CommandOrControl+Shift+["));
}

TEST_F(PageCommands, CoreListenersKnowWhichWindowEmitted) {
  // The listeners below hold references to these two locals, and the app outlives the test body,
  // so the event must not be emitted after the body ends.
  std::vector<std::string> all, from_bar;
  app->listen_sourced("overlay-ready",
                      [&](const std::string& source, const Json&) { all.push_back(source); });
  // Filters by the window that emitted, whatever the payload says.
  app->listen_from("voicebar", "overlay-ready",
                   [&](const Json& p) { from_bar.push_back(p.get<std::string>()); });
  ASSERT_TRUE(app->emit_as("voicebar", "overlay-ready", "voicebar"));
  // The payload claims "voicebar", but the shell passes on the emitting window's own label. So the
  // first list gets "quicktodo" and the filtered listener isn't called.
  ASSERT_TRUE(app->emit_as("quicktodo", "overlay-ready", "voicebar"));  // a page lying about itself
  // The core has no window, so its source is the empty string.
  app->emit("overlay-ready", "core");
  EXPECT_EQ(all, (std::vector<std::string>{"voicebar", "quicktodo", ""}));
  EXPECT_EQ(from_bar, std::vector<std::string>{"voicebar"});
}

}  // namespace
}  // namespace quill::shell
