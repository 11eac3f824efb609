/*
 * Pins the built-in configuration by exact values: the policy text, the main window, what the
 * context serves, the component settings, the access lists and the refusal of malformed build
 * values. The context tests call generate_context() with ui_assets(), so they run against the
 * pages packed into the executable, and a change to those pages can fail them. The access tests
 * query an AccessTable, by default the one made from capabilities(). No fixture is shared; one
 * test sets an environment variable and clears it after use.
 */
#include "config/app_config.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "util/crypto.h"

namespace quill::config {
namespace {

TEST(AppConfig, PolicyTextIsExact) {
  // Compared as one literal, so even a reordered directive fails. This overload takes no digests;
  // the served policy, which carries them, is checked further down.
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; img-src 'self' data: blob:; connect-src 'self' ipc: "
            "http://ipc.localhost https://ingest.analytics.larkwell.app "
            "https://assets.analytics.larkwell.app; frame-src 'none'; object-src 'none'; "
            "base-uri 'self'; form-action 'none'");
}

TEST(AppConfig, MainWindowAttributes) {
  auto w = main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quill");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(960, 800));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(500, 400));
  EXPECT_TRUE(w.visible && w.focus && w.decorations && w.resizable);
  // Opaque in the page's colour, so it never shows what lies behind it before the page paints.
  EXPECT_FALSE(w.transparent);
  // Stops the test when no background is set, because the next line dereferences it.
  ASSERT_TRUE(w.background.has_value());
  EXPECT_EQ(w.background->light, 0xfafafau);
  EXPECT_FALSE(w.always_on_top || w.skip_taskbar || w.position.has_value());
}

TEST(AppConfig, ServesPackedPagesWithThePolicyAndScriptDigests) {
  auto ctx = generate_context(ui_assets());
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  auto root = ctx->serve("/");
  auto index = ctx->serve("/index.html");
  // A path that names nothing ends at the index page: resolve() cuts "?x=1", tries
  // "/no/such/page", then that with ".html" and with "/index.html", and falls back to
  // "/index.html".
  auto unknown = ctx->serve("/no/such/page?x=1");
  EXPECT_EQ(root.body, index.body);
  EXPECT_EQ(unknown.body, index.body);
  EXPECT_EQ(index.content_type, "text/html");
  EXPECT_NE(index.body.find("<div id=\"root\"></div>"), std::string::npos);

  std::string policy;
  for (const auto& [k, v] : index.headers)
    if (k == "Content-Security-Policy") policy = v;
  ASSERT_FALSE(policy.empty());
  // Every script of the table has its digest in script-src, and style-src is untouched.
  std::string entry;
  // The middle of the entry script's name isn't known here, so it is found by prefix and suffix;
  // the page must then refer to that very file.
  for (const auto& p : ui_assets().paths())
    if (p.starts_with("/assets/index-") && p.ends_with(".js")) entry = p;
  ASSERT_FALSE(entry.empty());
  EXPECT_NE(index.body.find("<script type=\"module\" crossorigin src=\"" + entry + "\">"),
            std::string::npos);
  auto script = ui_assets().get(entry);
  ASSERT_TRUE(script.has_value());
  const std::string digest = "'sha256-" + util::base64_encode(util::sha256(script->bytes)) + "'";
  // A SHA-256 is 32 bytes, which base64 turns into 44 characters; "sha256-" adds 7 and the two
  // quotes 2, giving 53.
  EXPECT_EQ(digest.size(), 53u);
  EXPECT_NE(policy.find(" " + digest), std::string::npos);
  // A digest placed in "style-src" or a later directive would fail here. It must stay out of
  // "style-src" because browsers ignore 'unsafe-inline' in a directive that also lists a hash.
  EXPECT_LT(policy.find(digest), policy.find("; style-src"));
  EXPECT_NE(policy.find("; style-src 'self' 'unsafe-inline'; "), std::string::npos);
  // The digests packed with the table are those of the scripts as served, one for each.
  std::vector<std::string> served;
  // Hashes the body as served rather than the packed bytes, so a step in serve() that altered a
  // script would show up as a mismatch; a browser would refuse such a script.
  for (const auto& p : ui_assets().paths())
    if (p.ends_with(".js"))
      served.push_back("'sha256-" + util::base64_encode(util::sha256(ctx->serve(p).body)) + "'");
  auto packed = ui_assets().script_digests();
  std::sort(served.begin(), served.end());
  std::sort(packed.begin(), packed.end());
  // Keeps the comparison below from passing on two empty lists.
  EXPECT_GT(served.size(), 10u);
  EXPECT_EQ(packed, served);

  auto js = ctx->serve(entry);
  EXPECT_EQ(js.content_type, "text/javascript");
  EXPECT_EQ(js.body, script->bytes);
  // The policy belongs to the page that loads the script, so the script's own response goes
  // without it.
  for (const auto& [k, v] : js.headers) EXPECT_NE(k, "Content-Security-Policy");
}

TEST(AppConfig, ComponentSettings) {
  auto ctx = generate_context(ui_assets());
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->components["deep-link"]["desktop"]["schemes"], shell::Json({"larkwell"}));
  const auto& endpoints = ctx->components["updater"]["endpoints"];
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_TRUE(endpoints[0].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(endpoints[0].get<std::string>().ends_with("/update-manifest.json"));
  EXPECT_EQ(ctx->windows.size(), 1u);
  // Compared literally, so a new version of the program has to be entered here too.
  EXPECT_EQ(ctx->version, "1.5.5");
}

TEST(AccessLists, GrantsByWindow) {
  AccessTable t;
  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  };
  // Grants stand beside near misses: "add_todo" holds for "quicktodo" but not for "callbanner",
  // and "hide_call_banner" is refused even to the banner's own window.
  const Case cases[] = {
      {"add_todo", "quicktodo", true},
      {"add_todo", "callbanner", false},
      {"add_todo", "polishchanges", false},
      {"add_todo", "main", true},
      {"copy_unpasted", "voicebar", true},
      {"copy_unpasted", "main", true},
      {"copy_unpasted", "quicktodo", false},
      {"hide_quick_todo", "quicktodo", true},
      {"hide_quick_todo", "main", true},
      {"hide_call_banner", "main", true},
      {"hide_call_banner", "callbanner", false},
      {"open_url", "voicebar", false},
      {"plugin:window|show", "main", true},
      {"plugin:window|show", "voicebar", false},
      {"plugin:store|set", "main", true},
      // The core drives these components itself; no page may.
      {"plugin:updater|check", "main", false},
      {"plugin:dialog|open", "main", false},
      {"plugin:deep-link|get_current", "main", false},
      {"plugin:autostart|enable", "main", false},
      {"no_such_command", "main", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.allowed(c.command, c.window, true), c.allowed) << c.command << " " << c.window;
  for (auto window : {"main", "voicebar", "callbanner", "quicktodo", "polishchanges"})
    for (auto op : {"emit", "emit_to", "listen", "unlisten"}) {
      EXPECT_TRUE(t.allowed(std::string("plugin:event|") + op, window, true)) << window;
      // "newwindow" has no grants, which shows that even the event commands are given per label
      // and not to every window.
      EXPECT_FALSE(t.allowed(std::string("plugin:event|") + op, "newwindow", true));
    }
  // Grants hold only for the app's own pages.
  EXPECT_FALSE(t.allowed("add_todo", "main", false));
  // Every page may ask for the locale tag and report a render error.
  for (auto window : {"main", "voicebar", "callbanner", "quicktodo", "polishchanges"})
    for (auto command : {"system_locale", "log_render_error"})
      EXPECT_TRUE(t.allowed(command, window, true)) << command << " " << window;
  // Every other overlay grant beyond events is one of the three above.
  int overlay_grants = 0;
  for (auto name : AccessTable::program_commands())
    for (const auto& w : t.windows_of(name))
      if (w != "main") ++overlay_grants;
  // The 3 are "add_todo" and "hide_quick_todo" for "quicktodo" and "copy_unpasted" for "voicebar".
  // The 2 * 4 are the locale and render-error commands in four overlays, 11 in all, so a new
  // overlay grant of a program command has to be counted here.
  EXPECT_EQ(overlay_grants, 3 + 2 * 4);
}

TEST(AppConfig, TheWindowIconIsPackedAs512SquareRgba) {
  auto ctx = generate_context(ui_assets());
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(ctx->icon.width, 512);
  EXPECT_EQ(ctx->icon.height, 512);
  // Four bytes a pixel: 512 * 512 * 4 = 1,048,576.
  EXPECT_EQ(ctx->icon.rgba.size(), 1'048'576u);
  // Pages may name packed files (images), and only those.
  EXPECT_TRUE(ctx->asset("/app-icon.png").has_value());
  // Unlike serve(), asset() has no fallback to the index page: an unknown path yields nothing.
  EXPECT_FALSE(ctx->asset("/etc/passwd").has_value());
}

TEST(AppConfig, AMalformedValueOfTheBuildFailsTheContext) {
  struct Case {
    const char* version;
    const char* downloads;
    const char* dev;
    bool ok;
  };
  // Each failing row spoils one value: a missing patch number, a leading zero, a letter, a
  // downloads base without https, without a host or with a space, a development address without a
  // scheme, or a port above 65535. Plain http is refused for downloads yet accepted for the
  // development server.
  const Case cases[] = {
      {"1.5.5", "https://downloads.larkwell.app", "http://127.0.0.1:5173", true},
      {"1.5.5-beta.1+7", "https://d.example", "http://localhost:5173", true},
      {"1.5", "https://d.example", "http://127.0.0.1:5173", false},
      {"01.5.5", "https://d.example", "http://127.0.0.1:5173", false},
      {"1.5.x", "https://d.example", "http://127.0.0.1:5173", false},
      {"1.5.5", "http://d.example", "http://127.0.0.1:5173", false},
      {"1.5.5", "https://", "http://127.0.0.1:5173", false},
      {"1.5.5", "https://d ex", "http://127.0.0.1:5173", false},
      {"1.5.5", "https://d.example", "127.0.0.1:5173", false},
      {"1.5.5", "https://d.example", "http://127.0.0.1:99999", false},
  };
  for (const auto& c : cases) {
    // use_dev_server keeps its default of false, so the last two rows show that the development
    // address is checked even when it isn't going to be loaded.
    BuildValues v;
    v.version = c.version;
    v.downloads_base = c.downloads;
    v.dev_server = c.dev;
    EXPECT_EQ(generate_context(ui_assets(), v).has_value(), c.ok)
        << c.version << " " << c.downloads << " " << c.dev;
  }
}

TEST(AppConfig, OnlyADebugBuildWithTheSwitchUsesTheDevelopmentServer) {
  EXPECT_TRUE(dev_server_allowed(true, "1"));
  EXPECT_FALSE(dev_server_allowed(true, nullptr));
  EXPECT_FALSE(dev_server_allowed(true, "yes"));
  EXPECT_FALSE(dev_server_allowed(false, "1"));
  ::setenv("QUILL_DEV_SERVER", "1", 1);
  // The variable is read during this call, so it can be cleared right after without changing
  // `values`.
  auto values = BuildValues::of_build();
  ::unsetenv("QUILL_DEV_SERVER");
#ifdef NDEBUG
  // In a release build the switch has no effect: the window keeps its packed page and the context
  // names no development origin.
  EXPECT_FALSE(values.use_dev_server);
  auto ctx = generate_context(ui_assets(), values);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->windows.front().url, "index.html");
  EXPECT_FALSE(ctx->dev_origin.has_value());
#else
  EXPECT_TRUE(values.use_dev_server);
#endif
}

TEST(AccessLists, BuiltFromThePermissionCatalogue) {
  const auto& catalogue = permission_catalogue();
  // Two permissions per program command, in kebab case.
  const auto& own = catalogue.at("quill");
  EXPECT_EQ(own.size(), 2 * AccessTable::program_commands().size());
  // Returns null for an unknown permission, while an unknown component makes at() throw. The
  // pointer stays usable because it points into the catalogue, which is held by reference.
  auto find = [&](const std::string& component, const std::string& id) -> const Permission* {
    for (const auto& p : catalogue.at(component))
      if (p.identifier == id) return &p;
    return nullptr;
  };
  ASSERT_NE(find("quill", "allow-add-todo"), nullptr);
  EXPECT_EQ(find("quill", "allow-add-todo")->commands, std::vector<std::string>{"add_todo"});
  EXPECT_TRUE(find("quill", "deny-add-todo")->deny);
  EXPECT_EQ(find("core:window", "allow-set-size")->commands,
            std::vector<std::string>{"plugin:window|set_size"});
  // Components no page may use still have their catalogue.
  for (const char* c : {"autostart", "deep-link", "dialog", "updater"})
    EXPECT_FALSE(catalogue.at(c).empty()) << c;

  AccessTable table;
  for (const char* c : {"plugin:autostart|enable", "plugin:updater|install", "plugin:dialog|open"})
    for (const char* w : {"main", "voicebar", "callbanner", "quicktodo", "polishchanges"})
      EXPECT_FALSE(table.allowed(c, w, true)) << c << " " << w;
  // Four event commands, "system_locale" and "log_render_error" make 6; "quicktodo" adds
  // "add_todo" and "hide_quick_todo" for 8.
  EXPECT_EQ(table.commands_of("callbanner").size(), 6u);
  EXPECT_EQ(table.commands_of("quicktodo").size(), 8u);

  auto bad = AccessTable::build(catalogue, {{"main", {"quill:allow-no-such-command"}}});
  EXPECT_EQ(bad.error(), "unknown permission quill:allow-no-such-command");
  // This permission is in the catalogue, as shown above, yet listing a deny permission as a grant
  // fails the whole build.
  auto denied = AccessTable::build(catalogue, {{"main", {"quill:deny-add-todo"}}});
  EXPECT_FALSE(denied.has_value());
}

}  // namespace
}  // namespace quill::config
