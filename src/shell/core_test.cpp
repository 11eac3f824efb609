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
  // What goes to a page is JSON it reads as it was sent; text that isn't UTF-8 is replaced, not
  // a reason to lose the message.
  EXPECT_EQ(Json::parse(event_message("e", Json("a\u2028b</script>"))),
            Json({{"e", {"e", "a\u2028b</script>"}}}));
  EXPECT_EQ(Json::parse(reply_message(7, false, Json("bad \xff byte"))),
            Json({{"r", {7, false, "bad \xef\xbf\xbd byte"}}}));
}

TEST(ShellCore, BridgeQueriesAreRead) {
  EXPECT_EQ(query_field("page=ab&seq=3", "page"), "ab");
  EXPECT_EQ(query_field("seq=3&page=ab", "page"), "ab");
  EXPECT_EQ(query_field("key=k&page=", "page"), "");
  EXPECT_EQ(query_field("pages=ab&xpage=c", "page"), std::nullopt);
  EXPECT_EQ(query_field("", "page"), std::nullopt);
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> seq;
  };
  for (const auto& c : std::vector<Case>{{"1", 1},
                                         {"18446744073709551615", 18446744073709551615u},
                                         {"0", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"2x", std::nullopt},
                                         {"", std::nullopt},
                                         {"18446744073709551616", std::nullopt}})
    EXPECT_EQ(read_seq(c.text), c.seq) << c.text;
}

// The calls as MessageOrder hands them on: "<document>:<text>".
struct Taken {
  MessageOrder order;
  std::vector<std::string> out;
  MessageOrder::Hand hand() {
    return [this](const std::string& page, std::string text) { out.push_back(page + ":" + text); };
  }
  std::vector<std::string> take(std::string_view page, std::uint64_t seq, std::string text) {
    out.clear();
    order.take(page, seq, std::move(text), hand());
    return out;
  }
};
using Calls = std::vector<std::string>;

TEST(ShellCore, CallsArrivingOutOfOrderAreHandedOnInTheOrderMade) {
  Taken t;
  EXPECT_EQ(t.take("a", 1, "one"), Calls{"a:one"});
  EXPECT_EQ(t.take("a", 3, "three"), Calls{});
  EXPECT_EQ(t.take("a", 4, "four"), Calls{});
  EXPECT_EQ(t.take("a", 2, "two"), (Calls{"a:two", "a:three", "a:four"}));
  EXPECT_EQ(t.take("a", 2, "two again"), Calls{});
  EXPECT_EQ(t.take("a", 5, "five"), Calls{"a:five"});
}

TEST(ShellCore, ANewDocumentTakesOverAndTheOldOnesLateCallsAreRefused) {
  Taken t;
  t.take("old", 1, "one");
  t.take("old", 3, "three");  // held: two never comes, the page reloads
  // The new document's first call: what the old one held goes first, as that document's.
  EXPECT_EQ(t.take("new", 1, "first"), (Calls{"old:three", "new:first"}));
  EXPECT_EQ(t.take("old", 2, "two"), Calls{});
  EXPECT_FALSE(t.order.current("old", t.hand()));
  EXPECT_TRUE(t.order.gone("old"));
  EXPECT_FALSE(t.order.gone("new"));
  EXPECT_TRUE(t.order.current("new", t.hand()));
  // An ask from a third document makes it the window's; the second is gone then.
  EXPECT_TRUE(t.order.current("third", t.hand()));
  EXPECT_TRUE(t.order.gone("new"));
  EXPECT_EQ(t.take("third", 1, "x"), Calls{"third:x"});
}

TEST(ShellCore, CallsHeldPastTheLimitGoOnWithoutTheMissingOne) {
  Taken t;
  std::size_t handed = 0;
  for (std::uint64_t seq = 2; seq <= MessageOrder::MAX_HELD + 2; ++seq)
    handed += t.take("a", seq, std::to_string(seq)).size();
  EXPECT_EQ(handed, MessageOrder::MAX_HELD + 1);
  EXPECT_EQ(t.out.front(), "a:2");
  EXPECT_EQ(t.out.back(), "a:" + std::to_string(MessageOrder::MAX_HELD + 2));
  EXPECT_EQ(t.take("a", 1, "late"), Calls{});
  EXPECT_EQ(t.take("a", MessageOrder::MAX_HELD + 3, "next"), Calls{"a:next"});
}

}  // namespace
}  // namespace quill::shell
