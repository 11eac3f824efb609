// The shared command and event routes, driven through the headless shell.
#include "shell/core.h"

#include <thread>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "shell/headless.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quill::shell {
namespace {

WindowConfig labelled(std::string label) {
  WindowConfig w;
  w.label = std::move(label);
  return w;
}

Context test_context() {
  auto ctx = config::generate_context(config::ui_assets());
  EXPECT_TRUE(ctx.has_value());
  return std::move(*ctx);
}

// A dispatcher with one command answered on the calling thread and one run as a task.
InvokeHandler dispatcher() {
  return [](CommandCall& call) {
    if (call.name == "copy_text") {
      if (!call.args.contains("text")) {
        call.reply.error("command copy_text missing required key text");
      } else {
        call.reply.ok(Json{{"echo", call.args["text"]}, {"window", call.window}});
      }
      return true;
    }
    if (call.name == "get_note") {
      util::runtime().spawn([reply = call.reply] { reply.ok(Json("from a task")); });
      return true;
    }
    if (call.name == "add_todo") return true;  // taken but never answered: dropped
    return false;
  };
}

std::unique_ptr<HeadlessApp> make_app(std::vector<std::shared_ptr<Component>> components = {}) {
  HeadlessBuilder builder;
  for (auto& c : components) builder.plugin(c);
  builder.invoke_handler(dispatcher());
  builder.on_window_event([](Window& w, WindowEvent& e) {
    if (e.kind() == WindowEventKind::close_requested) {
      e.prevent_close();
      (void)w.hide();
    }
  });
  auto app = builder.build_headless(test_context());
  EXPECT_TRUE(app.has_value()) << app.error();
  return std::move(*app);
}

TEST(ShellCore, CommandRoundTripCarriesTheCallingWindow) {
  auto app = make_app();
  ASSERT_TRUE(app->start(nullptr));
  auto r = app->invoke("main", "copy_text", Json{{"text", "hi"}, {"extra", 1}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["echo"], "hi");
  EXPECT_EQ((*r)["window"], "main");
}

TEST(ShellCore, RefusalsCarryTheirTexts) {
  auto app = make_app();
  ASSERT_TRUE(app->start(nullptr));
  ASSERT_TRUE(app->create_window(labelled("voicebar")));
  ASSERT_TRUE(app->create_window(labelled("stranger")));
  struct Case {
    const char* window;
    const char* command;
    bool local;
    const char* error;
  };
  const Case cases[] = {
      {"voicebar", "open_url", true, "Command open_url not allowed by ACL"},
      {"main", "Open_url", true, "Command Open_url not allowed by ACL"},
      {"main", "open-url", true, "Command open-url not allowed by ACL"},
      {"main", "open_url ", true, "Command open_url  not allowed by ACL"},
      // Allowed by the list, but not in this dispatcher.
      {"main", "open_url", true, "Command open_url not found"},
      // A page that is not one of the app's own is refused whatever it asks for.
      {"main", "copy_text", false, "Command copy_text not allowed by ACL"},
      // A window outside the lists can't even listen.
      {"stranger", "plugin:event|listen", true, "Command plugin:event|listen not allowed by ACL"},
      {"main", "copy_text", true, "command copy_text missing required key text"},
  };
  for (const auto& c : cases) {
    auto r = app->invoke(c.window, c.command, Json::object(), c.local);
    ASSERT_FALSE(r.has_value()) << c.window << " " << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ShellCore, TaskCommandsAnswerLaterAndDroppedCallsStillAnswer) {
  auto app = make_app();
  ASSERT_TRUE(app->start(nullptr));
  auto r = app->invoke("main", "get_note");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "from a task");
  auto dropped = app->invoke("quicktodo", "add_todo");
  // quicktodo does not exist as a window, but the grant is by label: the call reaches the
  // dispatcher, which drops it; the page still gets an answer.
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), "the command ended without an answer");
}

TEST(ShellCore, EventsReachListeningWindowsAndCoreListeners) {
  auto app = make_app();
  ASSERT_TRUE(app->start(nullptr));
  ASSERT_TRUE(app->create_window(labelled("voicebar")));
  ASSERT_TRUE(app->listen_as("main", "state"));
  Json heard;
  app->listen("from-page", [&](const Json& p) { heard = p; });

  app->emit("state", Json{{"n", 1}});
  app->emit("other", Json{{"n", 2}});  // nobody listens
  EXPECT_FALSE(app->emit_to("voicebar", "state", 3));
  auto main_events = app->received("main");
  ASSERT_EQ(main_events.size(), 1u);
  EXPECT_EQ(main_events[0].event, "state");
  EXPECT_EQ(main_events[0].payload["n"], 1);
  EXPECT_TRUE(app->received("voicebar").empty());

  // A page emits; the core hears it, and so does another window that listens.
  ASSERT_TRUE(app->listen_as("voicebar", "from-page"));
  ASSERT_TRUE(app->invoke("main", "plugin:event|emit",
                          Json{{"event", "from-page"}, {"payload", {{"ok", true}}}}));
  EXPECT_EQ(heard["ok"], true);
  ASSERT_EQ(app->received("voicebar").size(), 1u);

  // Unlisten stops delivery.
  ASSERT_TRUE(app->invoke("main", "plugin:event|unlisten", Json{{"event", "state"}}));
  app->emit("state", 4);
  EXPECT_EQ(app->received("main").size(), 1u);
}

TEST(ShellCore, CloseHidesAndExitCanBeRefused) {
  auto app = make_app();
  int refusals = 0;
  std::vector<RunEventKind> seen;
  ASSERT_TRUE(app->start([&](App&, RunEvent& e) {
    seen.push_back(e.kind());
    if (e.kind() == RunEventKind::exit_requested && refusals++ == 0) e.prevent_exit();
  }));
  EXPECT_FALSE(app->close_window("main"));
  ASSERT_NE(app->get_window("main"), nullptr);
  EXPECT_FALSE(app->get_window("main")->is_visible());

  app->exit(0);
  app->pump();
  EXPECT_FALSE(app->exited());
  app->exit(0);
  app->pump();
  ASSERT_TRUE(app->exited());
  EXPECT_EQ(seen, (std::vector<RunEventKind>{RunEventKind::ready, RunEventKind::exit_requested,
                                             RunEventKind::exit_requested, RunEventKind::exit}));
}

TEST(ShellCore, MainThreadClosuresRunInOrderOnTheLoop) {
  auto app = make_app();
  std::vector<int> order;
  std::thread::id loop_thread;
  std::thread runner([&] {
    loop_thread = std::this_thread::get_id();
    auto code = app->run(nullptr);
    EXPECT_EQ(code.value_or(-1), 7);
  });
  for (int i = 0; i < 3; ++i)
    app->run_on_main_thread([&, i] {
      EXPECT_EQ(std::this_thread::get_id(), loop_thread);
      order.push_back(i);
    });
  app->run_on_main_thread([&] { app->exit(7); });
  runner.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(app->run_on_main_thread([] {}));
}

TEST(ShellCore, StateRegistryKeepsOneObjectPerType) {
  StateRegistry registry;
  EXPECT_EQ(registry.state<int>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<int>(5)));
  EXPECT_FALSE(registry.manage(std::make_shared<int>(6)));
  EXPECT_EQ(*registry.state<int>(), 5);
  EXPECT_EQ(registry.state<std::string>(), nullptr);
}

TEST(ShellCore, PageMessagesAreParsedStrictlyEnough) {
  EXPECT_TRUE(parse_page_message(R"({"id":3,"cmd":"x","args":{"a":1}})").has_value());
  EXPECT_EQ(parse_page_message(R"({"id":3,"cmd":"x"})")->args, Json::object());
  EXPECT_FALSE(parse_page_message("not json").has_value());
  EXPECT_FALSE(parse_page_message(R"({"id":-1,"cmd":"x"})").has_value());
  EXPECT_FALSE(parse_page_message(R"({"id":1,"cmd":5})").has_value());
  // A repeated key is read (last value kept) and noted.
  auto repeated = parse_page_message(R"({"id":3,"cmd":"x","args":{"a":1,"a":2}})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->args, Json({{"a", 2}}));
  EXPECT_EQ(repeated->repeated_key, "duplicate field `a`");
  EXPECT_EQ(parse_page_message(R"({"id":3,"cmd":"x","args":{"a":1}})")->repeated_key, "");
  // The calling document's key comes back with the reply; a message without one has none.
  EXPECT_EQ(parse_page_message(R"({"id":3,"cmd":"x","page":"k1"})")->page, "k1");
  EXPECT_EQ(parse_page_message(R"({"id":3,"cmd":"x","page":5})")->page, "");
  // Event payloads go into a script: line separators must not end the statement.
  auto script = event_script("e", Json("a\u2028b</script>"));
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
}

}  // namespace
}  // namespace quill::shell
