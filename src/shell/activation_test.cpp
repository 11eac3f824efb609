#include "shell/activation.h"

#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/app_config.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quill::shell {
namespace {

using namespace std::chrono_literals;

TEST(Activation, ALaunchsLeaveGoesToOneWindowWhileItIsFresh) {
  Activations leave;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_FALSE(leave.take(t0));
  leave.offer("abc_TIME5", t0);
  // Looking leaves it for the window that takes it; taking leaves none.
  ASSERT_TRUE(leave.peek(t0 + 1s));
  EXPECT_EQ(leave.peek(t0 + 1s)->token, "abc_TIME5");
  auto taken = leave.take(t0 + 2s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->token, "abc_TIME5");
  EXPECT_EQ(taken->at, t0);
  EXPECT_FALSE(leave.peek(t0 + 2s));

  // A leave nobody took in time is gone; a newer launch's replaces an older one.
  leave.offer("", t0);
  EXPECT_TRUE(leave.peek(t0 + ACTIVATION_WAIT - 1ms));
  EXPECT_FALSE(leave.peek(t0 + ACTIVATION_WAIT));
  EXPECT_FALSE(leave.take(t0 + ACTIVATION_WAIT));
  leave.offer("old", t0);
  leave.offer("new", t0 + 1s);
  EXPECT_EQ(leave.take(t0 + 1s)->token, "new");
}

TEST(Activation, OnlyATokenIsKeptAsOne) {
  struct Case {
    std::string token;
    bool kept;
  };
  const Case cases[] = {
      {"9b2f7c1e-4a3d-4f0e-8a51-0c2e6d1f9a77_TIME0", true},
      {"gnome-shell-2240-host-quill-3_TIME812345", true},
      {"", false},
      {"two words", false},
      {"line\nend", false},
      {"caf\xc3\xa9", false},
      {std::string(MAX_ACTIVATION_TOKEN, 'a'), true},
      {std::string(MAX_ACTIVATION_TOKEN + 1, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 40));
    EXPECT_EQ(!token_refusal(c.token), c.kept);
    Activations leave;
    leave.offer(c.token, std::chrono::steady_clock::now());
    auto taken = leave.take(std::chrono::steady_clock::now());
    // A launch that brought no token is still a launch: its leave counts, without one.
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->token, c.kept ? c.token : "");
  }
}

TEST(Activation, TheEnvironmentsTokenPrefersTheActivationToken) {
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  ::unsetenv("DESKTOP_STARTUP_ID");
  EXPECT_EQ(environment_token(), "");
  ::setenv("DESKTOP_STARTUP_ID", "startup_TIME7", 1);
  EXPECT_EQ(environment_token(), "startup_TIME7");
  ::setenv("XDG_ACTIVATION_TOKEN", "activation", 1);
  EXPECT_EQ(environment_token(), "activation");
  // One that can't be a token is passed over.
  ::setenv("XDG_ACTIVATION_TOKEN", "not one", 1);
  EXPECT_EQ(environment_token(), "startup_TIME7");
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  ::unsetenv("DESKTOP_STARTUP_ID");
}

std::unique_ptr<HeadlessApp> listening_app(std::shared_ptr<Component> component) {
  HeadlessBuilder builder;
  builder.plugin(std::move(component));
  auto app = builder.build_headless(std::move(*config::generate_context(config::ui_assets())));
  return app ? std::move(*app) : nullptr;
}

// A later launch hands its token to the running one with its arguments, kept before the launch
// is handled (its handler already finds it); a line with no token, or with one that can't be,
// is a launch all the same.
TEST(Activation, ASecondLaunchHandsItsTokenOver) {
  test::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  std::mutex mutex;
  std::vector<std::string> handled;  // the token each launch's handler found
  auto first = std::make_shared<SingleInstance>(
      [&](App& app, std::vector<std::string>, std::string) {
        auto leave = activations(app)->take(std::chrono::steady_clock::now());
        std::lock_guard lock(mutex);
        handled.push_back(leave ? leave->token : "(none)");
      },
      std::vector<std::string>{"quill"}, [] { FAIL() << "the first launch handed over"; });
  auto app = listening_app(first);
  ASSERT_NE(app, nullptr);
  const auto socket = dir.path() / "com.larkwell.quill.sock";
  auto wait_for = [&](std::size_t n) {
    return test::eventually([&] {
      app->pump();
      std::lock_guard lock(mutex);
      return handled.size() >= n;
    });
  };

  // A real later launch: a process whose environment has the desktop's token.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("DESKTOP_STARTUP_ID", "launcher-1-host-quill-0_TIME42", 1);
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    const bool taken = SingleInstance::reach(socket, {"quill"}, "/") == SingleInstance::Reach::taken;
    ::_exit(taken ? 0 : 1);
  }
  int status = -1;
  ASSERT_TRUE(wait_for(1));
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto send = [&](const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char ack = 0;
    EXPECT_EQ(::recv(fd, &ack, 1, 0), 1);
    ::close(fd);
    EXPECT_EQ(ack, '1');
  };
  send(R"({"args":["quill"],"cwd":"/"})"
       "\n");
  ASSERT_TRUE(wait_for(2));
  send(R"({"args":["quill"],"cwd":"/","token":"two words"})"
       "\n");
  ASSERT_TRUE(wait_for(3));
  send(R"({"args":["quill"],"cwd":"/","token":17})"
       "\n");
  ASSERT_TRUE(wait_for(4));
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, (std::vector<std::string>{"launcher-1-host-quill-0_TIME42", "", "", ""}));
}

}  // namespace
}  // namespace quill::shell
