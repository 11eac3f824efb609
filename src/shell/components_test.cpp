/*
 * Exercises the shell's components against real files, sockets, processes and a local HTTP server,
 * with no window. A typical test hands a component to headless(), keeps its own shared pointer to
 * it, and then checks what the component left on disk, logged or passed to a callback. Work queued
 * for the app is delivered by pump(), so tests that expect a callback pump first. The XDG
 * variables belong to the whole process, so a test that relies on them points them at its own
 * temporary folder before building. Timed behaviour runs on a fake clock or is polled with
 * eventually(), and threads that share plain variables with a test are joined before those are
 * read.
 */
#include "shell/components.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/app_config.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/fake_listener.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

namespace quill::shell {
namespace {

// Builds an app around the given components. A component that refuses to start makes the build
// fail, which comes back as null with the reason in `error` when the caller gave one. The builder
// gets copies of the shared pointers, so a test can go on asking its component after the build,
// even after a failed one.
std::unique_ptr<HeadlessApp> headless(std::vector<std::shared_ptr<Component>> components,
                                      std::string* error = nullptr) {
  HeadlessBuilder builder;
  for (auto& c : components) builder.plugin(c);
  auto ctx = config::generate_context(config::ui_assets());
  auto app = builder.build_headless(std::move(*ctx));
  if (!app) {
    if (error) *error = app.error();
    return nullptr;
  }
  // `app` is a result that holds the pointer, so the pointer is moved out of it to give the caller
  // sole ownership.
  return std::move(*app);
}

TEST(SettingsStore, SavesAndReadsBack) {
  test::TempDir dir;
  auto store = std::make_shared<SettingsStore>(dir.path());
  auto app = headless({store});
  ASSERT_NE(app, nullptr);
  store->set("hideTrayIcon", true);
  store->set("name", "é");
  ASSERT_TRUE(store->save().has_value());
  EXPECT_EQ(store->path(), dir.path() / "settings.json");
  struct stat st {};
  ASSERT_EQ(::stat(store->path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the settings are readable and
  // writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second store on the same folder shares no memory with the first, so what it returns must
  // have come from the file.
  auto again = std::make_shared<SettingsStore>(dir.path());
  auto app2 = headless({again});
  EXPECT_EQ(again->get("hideTrayIcon"), Json(true));
  EXPECT_EQ(again->get("name"), Json("é"));
  EXPECT_FALSE(again->get("missing").has_value());

  // A damaged file is reported and leaves what was read before.
  test::write_text(store->path(), "{not json");
  EXPECT_FALSE(again->reload().has_value());
  EXPECT_EQ(again->get("hideTrayIcon"), Json(true));
}

TEST(Autostart, EntryComesAndGoes) {
  test::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto autostart = std::make_shared<Autostart>("/opt/my \"app\"/quill");
  auto app = headless({autostart});
  // The fallback is the opposite of the expected answer here and in the checks below, so an error
  // result fails the check instead of passing as the right answer.
  EXPECT_EQ(autostart->is_enabled().value_or(true), false);
  ASSERT_TRUE(autostart->enable().has_value());
  EXPECT_EQ(autostart->entry_path(), dir.path() / "autostart" / "com.larkwell.quill.desktop");
  EXPECT_TRUE(autostart->is_enabled().value_or(false));
  EXPECT_TRUE(autostart->is_current().value_or(false));
  auto text = test::read_text(autostart->entry_path());
  // Unescaped, the line looked for is Exec="/opt/my \\"app\\"/quill". Each inner quote has two
  // backslashes before it: quoting the argument adds one, and the entry's own string escaping
  // doubles it.
  EXPECT_NE(text.find("Exec=\"/opt/my \\\\\"app\\\\\"/quill\"\n"), std::string::npos);
  // An entry another copy wrote is on, but not this copy's.
  test::write_text(autostart->entry_path(),
                   "[Desktop Entry]\nType=Application\nName=Quill\nExec=\"/home/a/quill\"\n");
  EXPECT_TRUE(autostart->is_enabled().value_or(false));
  EXPECT_FALSE(autostart->is_current().value_or(true));
  ASSERT_TRUE(autostart->disable().has_value());
  EXPECT_EQ(autostart->is_enabled().value_or(true), false);
  EXPECT_FALSE(autostart->is_current().value_or(true));
}

// The entry reads back, as the desktop reads it (GIO), as the program's own path however odd,
// and exactly as the desktop entry of scripts/install-desktop-entry names it; with the program
// deleted (its install folder removed) the desktop takes no entry at all. GLib looks for the
// program of Exec before it reads the doubled "%" back, so it takes no entry for a path with a
// "%" (written as the format says, "%%"): that one is only compared with the script's.
TEST(Autostart, TheDesktopReadsTheProgramBackAndSkipsItOnceDeleted) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  // The names cover quotes, shell expansion, a backslash, the entry format's own "%", a leading
  // space, separators, a tilde and a real tab. Each becomes a folder in the middle of the
  // program's path.
  for (const std::string name : {"plain", "my \"app\"", "$HOME `x`", "back\\slash", "100%", " lead",
                                 "a;b(c)", "~tilde", "tab\there"}) {
    SCOPED_TRACE(name);
    const fs::path exe = dir / name / "quill";
    fs::create_directories(exe.parent_path());
    test::write_text(exe, "#!/bin/sh\n");
    // The desktop looks for an executable program, so a file without the execute bit would make it
    // skip the entry for the wrong reason.
    fs::permissions(exe, fs::perms::owner_all);
    auto autostart = std::make_shared<Autostart>(exe);
    auto app = headless({autostart});
    ASSERT_TRUE(autostart->enable().has_value());

    const bool gio_reads = name.find('%') == std::string::npos;
    if (gio_reads) {
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(autostart->entry_path().c_str());
      ASSERT_NE(info, nullptr);
      // The command line belongs to `info`, so it is copied into a string before the reference is
      // dropped.
      const std::string command = g_app_info_get_commandline(G_APP_INFO(info));
      g_object_unref(info);
      gchar** argv = nullptr;
      // Splitting as a shell would shows whether the quoting holds: a path such as "my "app"" has
      // to come back as one word, equal to the path, not as several.
      ASSERT_TRUE(g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr));
      EXPECT_EQ(g_strv_length(argv), 1u);
      EXPECT_EQ(std::string(argv[0]), exe.string());
      g_strfreev(argv);
    }

    // The same lines as the desktop entry's.
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const std::string script = std::string(test::source_dir()) + "/scripts/install-desktop-entry";
    // The script gets the same path and writes its entry below XDG_DATA_HOME. It has to have ended
    // before that file is read.
    auto pid = util::spawn({"bash", script, exe.string()});
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(util::wait_exit(*pid, "install-desktop-entry").has_value());
    const std::string entry =
        test::read_text(dir / "data" / "applications" / "com.larkwell.quill.desktop");
    const std::string own = test::read_text(autostart->entry_path());
    // Returns the whole line that starts with `key`, without its line end. Searching for the
    // newline before the key matters: a bare "Exec=" would also be found inside "TryExec=".
    const auto line = [&](std::string_view key) {
      const auto at = own.find("\n" + std::string(key)) + 1;
      return own.substr(at, own.find('\n', at) - at);
    };
    EXPECT_NE(entry.find("\n" + line("TryExec=") + "\n"), std::string::npos) << entry;
    // The script's entry has the same command followed by %u, the place for a link to open. The
    // autostart entry has no such field, so it is added here for the comparison.
    EXPECT_NE(entry.find("\n" + line("Exec=") + " %u\n"), std::string::npos) << entry;
    // Quotes only where the format needs them: a generic opener runs the word as it stands.
    if (name == "plain") {
      EXPECT_EQ(line("Exec="), "Exec=" + exe.string());
    }

    // The entry with a "%" is refused even while its program exists, so a refusal after deletion
    // would prove nothing for it.
    if (!gio_reads) continue;
    fs::remove(exe);
    EXPECT_EQ(g_desktop_app_info_new_from_filename(autostart->entry_path().c_str()), nullptr);
  }
}

TEST(WebData, LivesInTheAppsOwnPrivateFolders) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  // The data side starts with an existing app folder of mode 0750 and the cache side with nothing,
  // so one call covers both a folder found and a folder made.
  fs::create_directories(dir / "data" / "app.id");
  fs::permissions(dir / "data" / "app.id", fs::perms(0750));
  auto folders = prepare_web_data_folders("app.id");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  // The variables are already unset at this point. A failed assertion returns from the test, and
  // later tests would otherwise inherit these folders.
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(folders->data, dir / "data" / "app.id" / "webkit");
  EXPECT_EQ(folders->cache, dir / "cache" / "app.id" / "webkit");
  // Comparing the full set of permission bits makes the check exact: owner_all is 0700, so one
  // extra bit for the group or others fails it.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  for (const auto& p : {folders->data, folders->cache, dir / "cache" / "app.id"})
    EXPECT_EQ(mode(p), fs::perms::owner_all) << p;
  // A data folder the app already had keeps its own mode; nothing else appears beside it.
  EXPECT_EQ(mode(dir / "data" / "app.id"), fs::perms(0750));
  // One entry in each folder is app.id itself; a second would be something the call created
  // outside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache"), fs::directory_iterator()), 1);
}

TEST(SingleInstance, SecondLaunchHandsOverItsArguments) {
  test::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  // A socket file left by a crashed run must not stop the first launch.
  test::write_text(dir.path() / "com.larkwell.quill.sock", "");

  std::vector<std::string> got;
  std::string got_cwd;
  // The arguments are, in order, the handler for launches that arrive later, this launch's own
  // arguments, and a callback for when those were handed to a running instance. Other tests add a
  // fourth, called when the launch gives up. Callbacks that must not run contain FAIL().
  auto first = std::make_shared<SingleInstance>(
      [&](App&, std::vector<std::string> args, std::string cwd) {
        got = std::move(args);
        got_cwd = std::move(cwd);
      },
      std::vector<std::string>{"quill"}, [] { FAIL() << "the first launch handed over"; });
  auto app1 = headless({first});
  ASSERT_NE(app1, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "com.larkwell.quill.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  bool handed = false;
  auto second = std::make_shared<SingleInstance>(
      [](App&, std::vector<std::string>, std::string) { FAIL(); },
      std::vector<std::string>{"quill", "larkwell://a/b", "--x"}, [&] { handed = true; });
  std::string error;
  // The second launch finds the first one's socket, sends its arguments and then refuses to start.
  // To the builder that is a failed component, hence the null app and the error text.
  auto app2 = headless({second}, &error);
  EXPECT_EQ(app2, nullptr);
  EXPECT_TRUE(handed);
  EXPECT_NE(error.find("another instance is running"), std::string::npos);

  // The hand-over has been acknowledged by now, but the handler's result shows up only as app1 is
  // pumped, so it is pumped until the arguments arrive.
  EXPECT_TRUE(test::eventually([&] {
    app1->pump();
    return !got.empty();
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"quill", "larkwell://a/b", "--x"}));
  EXPECT_FALSE(got_cwd.empty());
  // The first holds the data folder's lock for its life.
  ASSERT_NE(first->data_lock(), nullptr);
  EXPECT_EQ(first->data_lock()->path(), dir / "data" / "com.larkwell.quill" / "quill.lock");
  // A launch that handed over must not hold the lock, since it never becomes the running program.
  EXPECT_EQ(second->data_lock(), nullptr);
}

// A launch that finds no socket in its runtime folder (the running program's is elsewhere) but
// the data folder locked says so and ends: no socket of its own, no lock.
TEST(SingleInstance, ALaunchThatReachesNobodyEndsWhileTheDataFolderIsLocked) {
  test::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  std::filesystem::create_directories(dir / "run");
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  std::filesystem::create_directories(dir / "data" / "com.larkwell.quill");
  // The test itself plays the running program by holding the lock. A second take from the same
  // process is refused too, which is what lets these tests run both sides in one process.
  auto held = util::FileLock::take(dir / "data" / "com.larkwell.quill" / "quill.lock");
  ASSERT_TRUE(held);

  bool told = false;
  auto later = std::make_shared<SingleInstance>(
      [](App&, std::vector<std::string>, std::string) { FAIL(); },
      std::vector<std::string>{"quill"}, [] { FAIL() << "nobody took the arguments"; },
      [&] { told = true; });
  // Each of the launch's waits moves the clock to its end.
  util::FakeClock clock;
  clock.set_auto_advance(true);
  // The launch happens inside the build, so the patience and clock have to be set before
  // headless() is called.
  later->set_patience(HAND_OVER_PATIENCE, clock);
  util::LogCapture logs;
  std::string error;
  EXPECT_EQ(headless({later}, &error), nullptr);
  EXPECT_TRUE(told);
  EXPECT_EQ(error, "single-instance: another Quill is running");
  EXPECT_TRUE(logs.contains("single-instance: another Quill is running"));
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "com.larkwell.quill.sock"));
  EXPECT_EQ(later->data_lock(), nullptr);

  // It tried again for the whole patience first, without sending the launch twice.
  EXPECT_TRUE(
      logs.contains("single-instance: the data folder is locked but nobody took this "
                    "launch; trying again for up to 5000 ms"));
  // The elapsed time is the fake clock's: at least the full patience, 5000 ms by the log line
  // above, passes without the test really waiting.
  EXPECT_GE(clock.elapsed(), HAND_OVER_PATIENCE);

  // Once the other program is gone, a launch becomes the running one.
  *held = util::FileLock::take(dir / "other.lock").value();
  auto next = std::make_shared<SingleInstance>([](App&, std::vector<std::string>, std::string) {},
                                               std::vector<std::string>{"quill"}, [] { FAIL(); },
                                               [] { FAIL(); });
  auto app = headless({next});
  ASSERT_NE(app, nullptr);
  EXPECT_NE(next->data_lock(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / "run" / "com.larkwell.quill.sock"));
}

TEST(SingleInstance, AHandOverIsTakenOnlyWithTheListenersYes) {
  test::TempDir dir;
  const auto path = dir.path() / "q.sock";
  // With no socket file there is nobody to talk to. This result differs from a listener that was
  // reached but did not accept.
  EXPECT_EQ(SingleInstance::reach(path, {"quill"}, "/"), SingleInstance::Reach::nobody);
  struct Case {
    std::optional<char> answer;
    SingleInstance::Reach reached;
  };
  // Only the byte '1' counts as acceptance. A '0' gives `unanswered`, and a connection closed
  // without a byte gives `closed`.
  for (const Case& c :
       {Case{'1', SingleInstance::Reach::taken}, Case{'0', SingleInstance::Reach::unanswered},
        Case{std::nullopt, SingleInstance::Reach::closed}}) {
    // Binding fails on a path that already exists, so whatever the previous round left there has
    // to go first.
    std::filesystem::remove(path);
    test::FakeListener listener(path, c.answer);
    ASSERT_TRUE(listener.bound());
    EXPECT_EQ(SingleInstance::reach(path, {"quill", "larkwell://a"}, "/w"), c.reached)
        << (c.answer ? *c.answer : '-');
    // The message is the same whatever the answer will be: one line of JSON with the arguments and
    // the working folder.
    EXPECT_EQ(Json::parse(listener.line()),
              (Json{{"args", {"quill", "larkwell://a"}}, {"cwd", "/w"}}));
  }
}

// What a launch passes on is text a link can be: an argument that isn't UTF-8 (a stray byte, an
// overlong "/", a surrogate), holds a NUL or is longer than any link is left out, with a log line
// that never shows it. The program path keeps its place, so "--quit" after it is still second.
TEST(SingleInstance, ArgumentsThatArentTextAreLeftOut) {
  using namespace std::string_literals;
  // The prefix is 16 bytes, so this link is 16 bytes over the limit. The last check of the test
  // covers an argument exactly at the limit, which is kept.
  const std::string long_link = "larkwell://open/" + std::string(MAX_LAUNCH_ARGUMENT, 'x');
  util::LogCapture logs;
  // The `s` suffix matters for the argument with the NUL: a plain C string would end there and
  // lose the part that makes it unfit. Arguments are counted from 0, so the program path is 0 and
  // the first damaged link is 2.
  const auto kept = launch_arguments({"/opt/q\xffuill"s, "--quit"s,
                                      "larkwell://a/\xff?code=SECRET"s, "larkwell://b/\xc0\xaf"s,
                                      "larkwell://c/\xed\xa0\x80"s, "larkwell://d\0/e?code=SECRET"s,
                                      long_link, "larkwell://auth/callback?code=1&state=é☕"s});
  // The program path holds a stray byte as well, but it is replaced by "quill" instead of dropped.
  // Dropping it would move "--quit" into the first place.
  EXPECT_EQ(kept, (std::vector<std::string>{"quill", "--quit",
                                            "larkwell://auth/callback?code=1&state=é☕"}));
  EXPECT_TRUE(logs.contains("single-instance: argument 2 is not UTF-8 text; it is left out"));
  EXPECT_TRUE(logs.contains("single-instance: argument 5 holds a NUL character; it is left out"));
  EXPECT_TRUE(logs.contains(fmt::format(
      "single-instance: argument 6 is {} bytes long, more than a link can be; it is left out",
      long_link.size())));
  // The four are arguments 0, 2, 3 and 4: the program path, the stray byte, the overlong slash and
  // the surrogate.
  EXPECT_EQ(logs.count("is not UTF-8 text"), 4u);
  EXPECT_FALSE(logs.contains("SECRET"));
  EXPECT_EQ(launch_arguments({"quill", std::string(MAX_LAUNCH_ARGUMENT, 'y')}).size(), 2u);
}

// A launch never ends on its own arguments: whatever reaches the hand-over is sent, bytes that
// aren't UTF-8 as U+FFFD. The launch is a process of its own here, as it is for real.
TEST(SingleInstance, AHandOverOfBytesThatArentTextStillGoes) {
  test::TempDir dir;
  const auto path = dir.path() / "q.sock";
  test::FakeListener listener(path, '1');
  ASSERT_TRUE(listener.bound());
  // The child ends with _exit on both paths, so it never runs the destructors of the test's
  // objects or the rest of the test run; the parent still needs the folder and the listener.
  const pid_t launch = ::fork();
  if (launch == 0) {
    try {
      const auto reached = SingleInstance::reach(path, {"quill", "larkwell://a/\xff"}, "/w\xfe");
      ::_exit(reached == SingleInstance::Reach::taken ? 0 : 1);
    } catch (...) {
      ::_exit(134);  // uncaught, the launch would have aborted
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(launch, &status, 0), launch);
  // Exit code 0 means the hand-over was taken. A child killed by a signal fails the WIFEXITED
  // part, so a crash is not mistaken for success.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Both the argument and the working folder are repaired: the bytes 0xFF and 0xFE each arrive as
  // one U+FFFD.
  EXPECT_EQ(Json::parse(listener.line()),
            (Json{{"args", {"quill", "larkwell://a/\uFFFD"}}, {"cwd", "/w\uFFFD"}}));
}

// The running side reads a launch's line as outside text: any program of the user can connect.
TEST(SingleInstance, TheListenerReadsALaunchsLineAsOutsideText) {
  const std::string many = "larkwell://m/" + std::string(MAX_LAUNCH_ARGUMENT, 'm');
  struct Case {
    std::string line;
    std::optional<std::vector<std::string>> args;  // none: not a launch's message
  };
  // The first four lines are launches, the second to fourth without a working folder. Parts that
  // can't be used are dropped one by one: the 7 and the null, the link with an escaped NUL, the
  // over-long link. The others are refused whole: no line end, a raw byte that isn't UTF-8, args
  // that isn't a list, a list at the top, no JSON, and an empty line. The 100,000 open brackets
  // check that deep nesting comes back as a refusal too.
  const Case cases[] = {
      {R"({"args":["quill","larkwell://a"],"cwd":"/"})"
       "\n",
       {{"quill", "larkwell://a"}}},
      {R"({"args":["quill",7,null,"larkwell://a"]})"
       "\n",
       {{"quill", "larkwell://a"}}},
      {R"({"args":["quill","larkwell://a\u0000b","larkwell://c"]})"
       "\n",
       {{"quill", "larkwell://c"}}},
      {R"({"args":["quill",")" + many +
           R"("]})"
           "\n",
       {{"quill"}}},
      {R"({"args":["quill"]})", std::nullopt},  // no line end: cut off
      {"{\"args\":[\"quill\",\"larkwell://\xff\"]}\n", std::nullopt},
      {R"({"args":"quill"})"
       "\n",
       std::nullopt},
      {R"(["quill"])"
       "\n",
       std::nullopt},
      {"not json\n", std::nullopt},
      {std::string(100'000, '[') + "\n", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto launch = SingleInstance::read_launch(c.line);
    // This has to be an ASSERT: past it, a launch that was read guarantees that c.args holds a
    // value to compare with.
    ASSERT_EQ(launch.has_value(), c.args.has_value()) << c.line.substr(0, 80);
    if (launch) {
      EXPECT_EQ(launch->args, *c.args) << c.line.substr(0, 80);
    }
  }
}

// A peer that sends what no launch sends is refused, and the listener goes on: the next launch
// is taken.
TEST(SingleInstance, TheListenerGoesOnAfterAMessageItRefuses) {
  test::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  std::vector<std::string> got;
  std::mutex got_mutex;
  auto first = std::make_shared<SingleInstance>(
      [&](App&, std::vector<std::string> args, std::string) {
        std::lock_guard lock(got_mutex);
        got = std::move(args);
      },
      std::vector<std::string>{"quill"}, [] { FAIL(); });
  auto app = headless({first});
  ASSERT_NE(app, nullptr);
  const auto socket = dir.path() / "com.larkwell.quill.sock";
  // A bare client that can send bytes no real launch would. It returns the listener's answer, or
  // '-' when the connection closes without one. MSG_NOSIGNAL keeps the listener closing early, as
  // it may on the oversized message, from ending the test process with SIGPIPE.
  const auto send = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is left uncopied, so the path stays terminated even if
    // it were cut.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char ack = 0;
    const ssize_t n = ::recv(fd, &ack, 1, 0);
    ::close(fd);
    return n == 1 ? ack : '-';
  };
  util::LogCapture logs;
  EXPECT_EQ(send("{\"args\":[\"\xff\"]}\n"), '0');
  // More than any launch's line: cut at the limit, never read whole.
  EXPECT_EQ(send(R"({"args":[")" + std::string(300 * 1024, 'a') + "\"]}\n"), '0');
  EXPECT_TRUE(logs.contains("single-instance: refused a message that is not a launch's"));
  // A normal launch right after two refusals shows that a refusal ends one connection and not the
  // listening.
  EXPECT_EQ(SingleInstance::reach(socket, {"quill", "larkwell://after"}, "/"),
            SingleInstance::Reach::taken);
  // Pumping comes before locking: the handler takes the same mutex, and a thread that already
  // holds a std::mutex must not lock it again.
  ASSERT_TRUE(test::eventually([&] {
    app->pump();
    std::lock_guard lock(got_mutex);
    return got == std::vector<std::string>{"quill", "larkwell://after"};
  }));
}

// The holder of the data folder is starting: its socket listens a moment after the launch came.
// The launch tries again and hands its arguments over once it does.
TEST(SingleInstance, ALaunchTriesAgainUntilTheHolderListens) {
  test::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  std::filesystem::create_directories(dir / "data" / "com.larkwell.quill");
  // The lock stays held to the end of the test, so this launch can't become the running program;
  // handing over is its only good way out.
  auto held = util::FileLock::take(dir / "data" / "com.larkwell.quill" / DATA_LOCK_FILE);
  ASSERT_TRUE(held);
  const auto socket = dir.path() / "com.larkwell.quill.sock";

  util::LogCapture logs;
  // Set on the launch's thread, hence atomic. `error` is a plain string because it is read only
  // after the join.
  std::atomic<bool> handed = false;
  std::string error;
  // The build blocks while the launch retries, so it needs its own thread; the test has to start
  // the listener in the meantime.
  std::thread launch([&] {
    auto later = std::make_shared<SingleInstance>(
        [](App&, std::vector<std::string>, std::string) { FAIL(); },
        std::vector<std::string>{"quill", "larkwell://auth/callback?code=c"},
        [&] { handed = true; }, [] { FAIL() << "the launch gave up"; });
    EXPECT_EQ(headless({later}, &error), nullptr);
  });
  // The log line shows that the first try found nobody and the folder locked. Starting the
  // listener earlier could let that first try succeed, and the retry would go untested.
  ASSERT_TRUE(test::eventually([&] { return logs.contains("trying again for up to"); }));
  auto listener = std::make_unique<test::FakeListener>(socket, '1');
  ASSERT_TRUE(listener->bound());
  launch.join();
  EXPECT_TRUE(handed);
  EXPECT_NE(error.find("another instance is running"), std::string::npos) << error;
  EXPECT_NE(listener->line().find("larkwell://auth/callback?code=c"), std::string::npos);
}

// The holder of the data folder is quitting: it stopped listening and lets the lock go a moment
// later. The launch meanwhile tries again and then becomes the running program.
TEST(SingleInstance, ALaunchWhileTheRunningOneQuitsBecomesTheNext) {
  test::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  const auto socket = dir.path() / "com.larkwell.quill.sock";
  auto first = std::make_shared<SingleInstance>(
      [](App&, std::vector<std::string>, std::string) { FAIL() << "handed to a quitting one"; },
      std::vector<std::string>{"quill"}, [] { FAIL(); }, [] { FAIL(); });
  auto app1 = headless({first});
  ASSERT_NE(app1, nullptr);
  ASSERT_TRUE(std::filesystem::exists(socket));
  // This closes only half of the instance: the socket file goes, but the lock stays with `first`.
  // That is the state a quitting program is in for a moment.
  first->stop_listening();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(SingleInstance::reach(socket, {"quill"}, "/"), SingleInstance::Reach::nobody);

  util::LogCapture logs;
  // Both are declared outside the thread so that the new instance outlives it. They are filled in
  // there and read only after the join.
  std::shared_ptr<SingleInstance> next;
  std::unique_ptr<HeadlessApp> app2;
  std::thread launch([&] {
    next = std::make_shared<SingleInstance>([](App&, std::vector<std::string>, std::string) {},
                                            std::vector<std::string>{"quill", "larkwell://open/x"},
                                            [] { FAIL(); }, [] { FAIL() << "the launch gave up"; });
    app2 = headless({next});
  });
  // Waiting for the retry before letting go makes sure the launch really met the locked folder,
  // not one that was already free.
  ASSERT_TRUE(test::eventually([&] { return logs.contains("trying again for up to"); }));
  // The first program ends: its lock goes with it.
  app1.reset();
  // The app and the test each hold the component, so the lock is released only when both
  // references are gone.
  first.reset();
  launch.join();
  ASSERT_NE(app2, nullptr);
  EXPECT_NE(next->data_lock(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(socket));
}

TEST(DeepLink, HoldsLaunchLinksUntilAHandlerComes) {
  auto links = std::make_shared<DeepLink>(std::vector<std::string>{
      "larkwell://not-the-program", "larkwell://a", "other:x", "larkwellx:y"});
  auto app = headless({links});
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(links->is_app_url("larkwell://x"));
  EXPECT_FALSE(links->is_app_url("larkwellx://x"));
  std::vector<std::vector<std::string>> batches;
  // The handler is set after the build, when the launch's link is already waiting. The next pump
  // delivers it.
  links->on_open_urls([&](App&, std::vector<std::string> urls) { batches.push_back(urls); });
  app->pump();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"larkwell://a"}));
  links->open_urls({"larkwell://b", "larkwell://c"});
  app->pump();
  // Links opened together arrive as one batch: the second call of the handler gets both.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].size(), 2u);
}

TEST(Shortcuts, AcceleratorsAndRepeats) {
  auto p = parse_accelerator("Ctrl+Alt+K");
  ASSERT_TRUE(p.has_value());
  // Modifiers are combined as bits, in no particular order, and the key is stored in lower case.
  EXPECT_EQ(p->modifiers, MOD_CTRL | MOD_ALT);
  EXPECT_EQ(p->key, "k");
  EXPECT_EQ(parse_accelerator("Shift+Super+Space")->key, "space");
  // A key alone is a valid accelerator. An unknown modifier, an unknown key and an empty text are
  // refused.
  EXPECT_EQ(parse_accelerator("F8")->modifiers, 0u);
  EXPECT_FALSE(parse_accelerator("Hyper+K").has_value());
  EXPECT_FALSE(parse_accelerator("Ctrl+NoSuchKey").has_value());
  EXPECT_FALSE(parse_accelerator("").has_value());

  FakeGlobalShortcuts keys;
  std::vector<ShortcutState> states;
  ASSERT_TRUE(keys.register_shortcut(
      "Ctrl+J", [&](std::string_view, ShortcutState s) { states.push_back(s); }));
  // A combination has one owner. The second registration is refused and the first callback stays
  // in place, as the presses below show.
  EXPECT_FALSE(keys.register_shortcut("Ctrl+J", nullptr).has_value());
  keys.press("Ctrl+J");
  keys.press("Ctrl+J");  // held: the key repeats
  keys.release("Ctrl+J");
  // Two presses and one release give just two states, so a held key runs its action once.
  EXPECT_EQ(states, (std::vector<ShortcutState>{ShortcutState::pressed, ShortcutState::released}));
}

// The main window's own keys are never grabbed, in any spelling and by either component (the X
// one refuses before it reaches the display); with another modifier the keys are free.
TEST(Shortcuts, WindowKeysAreNeverGrabbed) {
  // The refusals name the key in one normal form: CommandOrControl, control and CmdOrCtrl are each
  // reported as Ctrl, with the key in upper case.
  const struct {
    std::string_view combination;
    const char* refusal;  // null: not a window key
  } cases[] = {
      {"CommandOrControl+Q",
       "Ctrl+Q is Quill's own window key (Quit Quill), so it can't be a shortcut for every app. "
       "Pick another."},
      {"control+q",
       "Ctrl+Q is Quill's own window key (Quit Quill), so it can't be a shortcut for "
       "every app. Pick another."},
      {"Ctrl+\\",
       "Ctrl+\\ is Quill's own window key (Collapse sidebar), so it can't be a "
       "shortcut for every app. Pick another."},
      {"CmdOrCtrl+K",
       "Ctrl+K is Quill's own window key (Search), so it can't be a shortcut for "
       "every app. Pick another."},
      {"CommandOrControl+Shift+Q", nullptr},
      {"Ctrl+Alt+K", nullptr},
      {"Super+Q", nullptr},
  };
  FakeGlobalShortcuts fake;
  auto x11 = make_x11_global_shortcuts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combination);
    const auto* own = window_key(c.combination);
    ASSERT_EQ(own != nullptr, c.refusal != nullptr);
    if (!own) {
      // Free combinations are tried on the fake only, because the X component would go on to the
      // display for them.
      EXPECT_TRUE(fake.register_shortcut(std::string(c.combination), nullptr).has_value());
      continue;
    }
    EXPECT_EQ(window_key_refusal(*own), c.refusal);
    // Both must give the same words and keep nothing registered. The cast gives the list one
    // element type, the shared base.
    for (GlobalShortcuts* keys : {static_cast<GlobalShortcuts*>(&fake), x11.get()}) {
      auto r = keys->register_shortcut(std::string(c.combination), nullptr);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.refusal);
      EXPECT_FALSE(keys->is_registered(c.combination));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Minisign

struct Signer {
  // Makes minisign key files and signatures for the tests, with a fresh key pair for each Signer.
  util::Ed25519Keypair pair = util::ed25519_keypair();
  // The id is written into both the key and the signatures, which lets the check tell a foreign
  // key from damaged data. It is the same for each new Signer, so a test that wants a different
  // signer has to change it.
  std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};

  // The key file is a comment line and then base64 of "Ed", the 8 id bytes and the 32-byte public
  // key, 42 bytes together.
  std::string public_key_file() const {
    std::vector<std::uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), id.begin(), id.end());
    raw.insert(raw.end(), pair.public_key.begin(), pair.public_key.end());
    return "untrusted comment: minisign public key\n" + util::base64_encode(raw) + "\n";
  }
  // Signs either the data itself or, when prehashed, its BLAKE2b-512 digest. The second letter of
  // the signature line, 'd' or 'D', records which one, so the checker knows what to hash.
  std::string sign(std::string_view data, bool prehashed,
                   std::string comment = "timestamp:1") const {
    util::Ed25519Signature sig;
    if (prehashed) {
      auto digest = util::blake2b_512(util::as_bytes(data));
      sig = util::ed25519_sign(digest, pair.secret_key);
    } else {
      sig = util::ed25519_sign(util::as_bytes(data), pair.secret_key);
    }
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), sig.begin(), sig.end());
    // The second signature covers the first signature followed by the trusted comment. That ties
    // the comment to this file: neither a changed comment nor one taken from another signature
    // fits.
    std::vector<std::uint8_t> global(sig.begin(), sig.end());
    global.insert(global.end(), comment.begin(), comment.end());
    auto gsig = util::ed25519_sign(global, pair.secret_key);
    return "untrusted comment: signature\n" + util::base64_encode(line) +
           "\ntrusted comment: " + comment + "\n" + util::base64_encode(gsig) + "\n";
  }
};

TEST(Minisign, ChecksSignaturesAndTheirComments) {
  Signer signer;
  // The configured key is the base64 of the whole key file.
  auto key = parse_minisign_key(util::base64_encode(signer.public_key_file()));
  ASSERT_TRUE(key.has_value()) << key.error();
  for (bool prehashed : {false, true}) {
    auto sig = signer.sign("payload", prehashed);
    auto ok = minisign_verify(*key, "payload", sig);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, "timestamp:1");
    // The signature is accepted both as the plain file text and as base64 of that whole text, the
    // form the updater test serves.
    EXPECT_TRUE(minisign_verify(*key, "payload", util::base64_encode(sig)).has_value());
    EXPECT_EQ(minisign_verify(*key, "payloaD", sig).error(), "signature mismatch");
  }
  auto sig = signer.sign("payload", true);
  auto swapped = sig;
  // Only the comment's text changes and both signatures stay as they were. The data still matches,
  // so the error has to come from the comment's own signature.
  swapped.replace(swapped.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(minisign_verify(*key, "payload", swapped).error(),
            "trusted comment signature mismatch");
  Signer other;
  // Without a new id the two signers would look alike, and the failure would be a signature
  // mismatch instead of a foreign key.
  other.id = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(minisign_verify(*key, "payload", other.sign("payload", true)).error(),
            "signed with another key");
  EXPECT_FALSE(parse_minisign_key("not a key").has_value());
}

TEST(Updater, DownloadsOnlyWhatTheKeySigned) {
  Signer signer;
  httplib::Server server;
  const std::string good = "archive bytes";
  const std::string good_sig = util::base64_encode(signer.sign(good, true));
  server.Get("/good.tar.gz", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(good, "application/octet-stream");
  });
  server.Get("/good.tar.gz.sig", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(good_sig, "text/plain");
  });
  // The altered archive is served with the good archive's signature, so the download itself
  // succeeds and only the check can refuse it.
  server.Get("/bad.tar.gz", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content("tampered", "application/octet-stream");
  });
  server.Get("/bad.tar.gz.sig", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(good_sig, "text/plain");
  });
  // Binding first means the port is known before the server thread starts; letting the system
  // choose it avoids clashes with ports in use.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });

  auto updater = std::make_shared<Updater>();
  // The app is built here without headless() because the test's public key has to be in the
  // context before the updater starts.
  HeadlessBuilder builder;
  builder.plugin(updater);
  auto ctx = config::generate_context(config::ui_assets());
  ctx->components["updater"]["pubkey"] = util::base64_encode(signer.public_key_file());
  auto app = builder.build_headless(std::move(*ctx));
  ASSERT_TRUE(app.has_value());
  ASSERT_EQ(updater->endpoints().size(), 1u);

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The caller names only the archive; the signature is served at the same address with ".sig"
  // added. Plain http works here for the loopback address, while the last check shows another host
  // refused.
  auto ok = updater->download_verified(base + "/good.tar.gz");
  EXPECT_EQ(ok.value_or(""), good);
  auto bad = updater->download_verified(base + "/bad.tar.gz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "signature mismatch");
  auto missing = updater->download_verified(base + "/none.tar.gz");
  EXPECT_EQ(missing.error(), "HTTP status 404");
  EXPECT_EQ(updater->download_verified("http://example.invalid/x").error(),
            "downloads must use https");
  // The server has to stop before the join, as its thread stays in the listen call until then.
  server.stop();
  t.join();
}

}  // namespace
}  // namespace quill::shell

namespace quill::shell {
namespace {

TEST(SettingsStore, AutosavesAfterTheLastChange) {
  test::TempDir dir;
  util::FakeClock clock;
  auto store = std::make_shared<SettingsStore>(dir.path(), clock);
  auto app = headless({store});
  ASSERT_NE(app, nullptr);
  store->set_autosave(true);
  store->set("a", 1);
  // The clock may move only once the autosave is waiting on it. Moved earlier, the wait would
  // start from the later time and the sums below would be off.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::milliseconds(60));
  store->set("b", 2);  // moves the save to 100 ms after this change
  clock.advance(std::chrono::milliseconds(60));
  // The clock is at 120 ms. The first change alone would have been saved at 100, but the second,
  // made at 60, moved the save to 160.
  EXPECT_FALSE(std::filesystem::exists(store->path()));
  // The wait has to be in place again before the last step, which takes the clock to 170 ms, past
  // 160.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::milliseconds(50));
  // The save happens outside the test's own flow once the clock passes, so the file is polled for
  // instead of expected at once.
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(store->path()); }));
  EXPECT_EQ(Json::parse(test::read_text(store->path())), Json({{"a", 1}, {"b", 2}}));
}

TEST(SettingsStore, AnUnreadableFileIsMovedAsideNeverOverwritten) {
  test::TempDir dir;
  util::FakeClock clock;  // wall time 1700000000
  test::write_text(dir.path() / "settings.json", "{\"cloudEnabled\": tru");
  // The clock's wall time becomes the suffix of the file moved aside, which makes that name
  // predictable below.
  auto store = std::make_shared<SettingsStore>(dir.path(), clock);
  auto app = headless({store});
  ASSERT_NE(app, nullptr);
  // A file cut off in the middle yields no values, not even the key that can still be made out in
  // it. The app starts all the same.
  EXPECT_FALSE(store->get("cloudEnabled").has_value());
  store->set("cloudEnabled", false);
  ASSERT_TRUE(store->save());
  // The damaged text survives byte for byte beside the new file, so what the user had can still be
  // recovered by hand.
  EXPECT_EQ(test::read_text(dir.path() / "settings.json.bad-1700000000"), "{\"cloudEnabled\": tru");
  EXPECT_EQ(Json::parse(test::read_text(dir.path() / "settings.json")),
            Json({{"cloudEnabled", false}}));
  // Once aside, later saves just write.
  store->set("x", 1);
  ASSERT_TRUE(store->save());
  int bad = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("settings.json.bad-")) ++bad;
  // Exactly one: the second save found a good file and had nothing to move.
  EXPECT_EQ(bad, 1);
}

}  // namespace
}  // namespace quill::shell

namespace quill::shell {
namespace {

// A listener of another user never gets a launch's arguments (they may carry a sign-in code).
TEST(SingleInstance, ArgumentsGoOnlyToTheSameUser) {
  // Only root may switch the child to another user id, so the test is skipped for ordinary users.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to play another user";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const auto path = dir.path() / "other.sock";
  // The child writes one byte here once it listens, so the parent doesn't try to connect before
  // the socket exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // From here the child runs as the other user. The folder was opened to everybody beforehand so
    // that it can still create its socket there.
    if (::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
      ::_exit(1);
    ::chmod(path.c_str(), 0777);
    (void)!::write(ready[1], "1", 1);
    // The child may wait here for good if nobody connects, which is why the parent kills it at the
    // end before reaping it.
    int c = ::accept(fd, nullptr, nullptr);
    char buf[16];
    // Answer as a running instance would, if anything arrives.
    if (c >= 0 && ::recv(c, buf, sizeof buf, 0) > 0) (void)!::send(c, "1", 1, 0);
    ::_exit(0);
  }
  // Closed here so that a child that could not listen ends the read instead of leaving it
  // waiting for ever.
  ::close(ready[1]);
  char c;
  // A read of 0 bytes means the child ended before it listened; the test then stops, since a
  // failed hand-over would prove nothing.
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user's instance could not listen";
  // The child would answer '1' to whatever it received, so a false result means the launch did not
  // go by the answer alone but turned this listener down for its owner.
  EXPECT_FALSE(SingleInstance::hand_over(path, {"quill", "larkwell://auth/callback?code=x"}, "/"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
}

}  // namespace
}  // namespace quill::shell
