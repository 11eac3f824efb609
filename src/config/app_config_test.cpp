#include "config/app_config.h"

#include <gtest/gtest.h>

#include "util/crypto.h"

namespace quill::config {
namespace {

TEST(AppConfig, PolicyTextIsExact) {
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
  EXPECT_TRUE(w.transparent && w.visible && w.focus && w.decorations && w.resizable);
  EXPECT_FALSE(w.always_on_top || w.skip_taskbar || w.position.has_value());
}

TEST(AppConfig, ServesPackedPagesWithThePolicyAndScriptDigests) {
  auto ctx = generate_context(ui_assets());
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  auto root = ctx->serve("/");
  auto index = ctx->serve("/index.html");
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
  auto script = ui_assets().get("/assets/index.js");
  ASSERT_TRUE(script.has_value());
  const std::string digest = "'sha256-" + util::base64_encode(util::sha256(script->bytes)) + "'";
  EXPECT_EQ(digest.size(), 53u);
  EXPECT_NE(policy.find("script-src 'self' " + digest + ";"), std::string::npos);
  EXPECT_NE(policy.find("; style-src 'self' 'unsafe-inline'; "), std::string::npos);

  auto js = ctx->serve("/assets/index.js");
  EXPECT_EQ(js.content_type, "text/javascript");
  EXPECT_EQ(js.body, script->bytes);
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
  EXPECT_EQ(ctx->version, "1.5.5");
}

TEST(AccessLists, GrantsByWindow) {
  AccessTable t;
  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  };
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
      EXPECT_FALSE(t.allowed(std::string("plugin:event|") + op, "newwindow", true));
    }
  // Grants hold only for the app's own pages.
  EXPECT_FALSE(t.allowed("add_todo", "main", false));
  // Every overlay grant beyond events is one of the three above.
  int overlay_grants = 0;
  for (auto name : AccessTable::program_commands())
    for (const auto& w : t.windows_of(name))
      if (w != "main") ++overlay_grants;
  EXPECT_EQ(overlay_grants, 3);
}

}  // namespace
}  // namespace quill::config
