// What open_url lets through and in which form, what it logs of a refused address, and how it
// runs the launcher: a stand-in xdg-open first on PATH records its arguments and exits as told.
#include "commands/links.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/test_app.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::commands {
namespace {

namespace fs = std::filesystem;
using testing::CommandApp;
using util::Json;

TEST(Openable, AllowedAddressesInTheirNormalisedForm) {
  struct Case {
    const char* text;
    const char* href;
  };
  const Case cases[] = {
      // The scheme and the host lower-cased, spaces and other characters percent-encoded per
      // component.
      {"HTTPS://Example.COM/Notes Q4?q=a b&x=\"1\"#top part",
       "https://example.com/Notes%20Q4?q=a%20b&x=%221%22#top%20part"},
      {"https://Bücher.example/ä?ö", "https://xn--bcher-kva.example/%C3%A4?%C3%B6"},
      {"https://example.com:443/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https:example.com", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"  https://exa\tmple.com/\n", "https://example.com/"},
      {"https://example.com/it's?it's", "https://example.com/it's?it%27s"},
      // An escaped letter comes out plain; a stray "%" stays.
      {"https://example.com/%41%zz", "https://example.com/A%zz"},
      // A new mail with only a subject and body, and one with a recipient.
      {"mailto:?subject=Standup%20notes&body=Line%201%0ALine%202",
       "mailto:?subject=Standup%20notes&body=Line%201%0ALine%202"},
      {"MAILTO:ada@example.com?subject=Hi there", "mailto:ada@example.com?subject=Hi%20there"},
      // System settings addresses keep their query.
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {"ms-settings:privacy-microphone", "ms-settings:privacy-microphone"},
      {"MS-Settings:privacy-webcam?source=quill", "ms-settings:privacy-webcam?source=quill"},
  };
  for (const auto& c : cases) {
    auto link = openable(c.text);
    ASSERT_TRUE(link.has_value()) << c.text;
    EXPECT_EQ(link->href, c.href) << c.text;
  }
}

TEST(Openable, RefusalsLogOnlyTheScheme) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"http://example.com/private?token=s3cret", "http"},
      {"HTTP://example.com/private?token=s3cret", "http"},
      {"file:///home/ada/private/notes.txt", "file"},
      {"javascript:alert('private')", "javascript"},
      {"data:text/html,<b>private</b>", "data"},
      {"larkwell://auth/callback?code=private", "larkwell"},
      {"ftp://example.com/private", "ftp"},
      {"smb://server/private", "smb"},
      // Addresses that don't parse as absolute ones.
      {"example.com/private", "a link with no scheme"},
      {"/private/path", "a link with no scheme"},
      {"", "a link with no scheme"},
      {"   ", "a link with no scheme"},
      {"1https://example.com/private", "a link with no scheme"},
      {"https://", "a link with no scheme"},
      {"https://:443/private", "a link with no scheme"},
      {"https://exa mple.com/private", "a link with no scheme"},
      {"https://exa<mple.com/private", "a link with no scheme"},
      {"https://example.com:99999/private", "a link with no scheme"},
  };
  for (const auto& c : cases) {
    util::LogCapture logs;
    auto link = openable(c.text);
    ASSERT_FALSE(link.has_value()) << c.text;
    EXPECT_EQ(link.error(), "This link can't be opened");
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_TRUE(lines[0].ends_with(std::string("open_url: refused ") + c.logged)) << lines[0];
    EXPECT_EQ(lines[0].find("private"), std::string::npos) << lines[0];
  }
}

// A stand-in xdg-open first on PATH: one line per argument into "opened", then the exit status
// in "status" (0 when absent); while "hold" exists it keeps running. Beside it a stand-in
// xdg-mime answers the default mail application from "mail-app" (a mail application by default),
// and fails when "mail-app" holds "!".
class StandInOpener {
 public:
  StandInOpener() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const auto script = dir.path() / "xdg-open";
    const auto d = dir.path().string();
    mail_app("org.example.Mail.desktop");
    const auto mime = dir.path() / "xdg-mime";
    std::ofstream(mime) << "#!/bin/sh\n"
                        << "[ \"$*\" = 'query default x-scheme-handler/mailto' ] || exit 2\n"
                        << "[ \"$(cat '" << d << "/mail-app')\" = '!' ] && exit 5\n"
                        << "cat '" << d << "/mail-app'\n";
    ::chmod(mime.c_str(), 0700);
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << d
                          << "/opened'\n"
                          << "while [ -e '" << d << "/hold' ]; do sleep 0.01; done\n"
                          << "[ -e '" << d << "/status' ] && exit \"$(cat '" << d << "/status')\"\n"
                          << "exit 0\n";
    ::chmod(script.c_str(), 0700);
    ::setenv("PATH", (d + ":" + old_path_).c_str(), 1);
  }
  ~StandInOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

  void exit_with(int status) { std::ofstream(dir.path() / "status") << status; }
  // What xdg-mime answers as the mail application ("" for none, "!" to fail).
  void mail_app(const std::string& desktop_file) {
    std::ofstream(dir.path() / "mail-app") << desktop_file;
  }
  void hold() { std::ofstream(dir.path() / "hold") << ""; }
  void release() { fs::remove(dir.path() / "hold"); }
  // The arguments of every run so far, one per line.
  std::vector<std::string> opened() const {
    std::ifstream in(dir.path() / "opened");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::TempDir dir;

 private:
  std::string old_path_;
};

TEST(OpenUrl, OpensTheNormalisedAddressAsTheOneArgument) {
  CommandApp env;
  StandInOpener opener;
  EXPECT_EQ(env.call("open_url", {{"url", "HTTPS://Example.com/a b; echo hacked"}}).value(),
            Json());
  EXPECT_EQ(env.call("open_url", {{"url", "mailto:?subject=Notes"}}).value(), Json());
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{"https://example.com/a%20b;%20echo%20hacked",
                                                       "mailto:?subject=Notes"}));
}

// Without a mail application xdg-open would hand a mail link to a browser (an empty tab) and
// report success: the command says so instead and starts nothing. Where the desktop can't be
// asked, the link goes to xdg-open as before.
TEST(OpenUrl, AMailLinkWithNoMailAppStartsNothingAndSaysSo) {
  CommandApp env;
  StandInOpener opener;
  const Json mail{{"url", "mailto:support@example.com?subject=Quill%20feedback"}};
  opener.mail_app("\n");
  EXPECT_EQ(mail_app_set_up(), false);
  EXPECT_EQ(env.call("open_url", mail).error(), NO_MAIL_APP);
  EXPECT_TRUE(opener.opened().empty());
  // Other links don't ask.
  EXPECT_EQ(env.call("open_url", {{"url", "https://example.com"}}).value(), Json());
  opener.mail_app("!");
  EXPECT_EQ(mail_app_set_up(), std::nullopt);
  EXPECT_EQ(env.call("open_url", mail).value(), Json());
  opener.mail_app("thunderbird.desktop\n");
  EXPECT_EQ(mail_app_set_up(), true);
  EXPECT_EQ(env.call("open_url", mail).value(), Json());
  EXPECT_EQ(opener.opened(),
            (std::vector<std::string>{"https://example.com/",
                                      "mailto:support@example.com?subject=Quill%20feedback",
                                      "mailto:support@example.com?subject=Quill%20feedback"}));
}

TEST(OpenUrl, RefusedAddressesStartNothing) {
  CommandApp env;
  StandInOpener opener;
  EXPECT_EQ(env.call("open_url", {{"url", "http://example.com"}}).error(),
            "This link can't be opened");
  EXPECT_EQ(env.call("open_url", {{"url", "larkwell://auth/callback?code=1"}}).error(),
            "This link can't be opened");
  EXPECT_EQ(env.call("open_url").error(), "command open_url missing required key url");
  EXPECT_TRUE(opener.opened().empty());
}

TEST(OpenUrl, ALauncherFailureIsAnsweredWithItsDescription) {
  CommandApp env;
  {
    // No handler for the scheme: xdg-open ends with a failure status.
    StandInOpener opener;
    opener.exit_with(4);
    EXPECT_EQ(env.call("open_url", {{"url", "ms-settings:privacy-microphone"}}).error(),
              "Failed to open browser: xdg-open exited with status 4");
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"ms-settings:privacy-microphone"});
  }
  // No launcher at all.
  test::TempDir empty;
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  auto missing = env.call("open_url", {{"url", "https://example.com"}});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(missing.error(), "Failed to open browser: No such file or directory");
}

TEST(OpenUrl, ALauncherThatStaysCountsAsOpenedAfterThePatienceTime) {
  StandInOpener opener;
  opener.hold();
  util::Runtime runtime{1, 2};
  util::FakeClock clock;
  testing::DirectCall out;
  shell::Reply reply([state = out.state_](bool ok, Json value) {
    {
      std::lock_guard lock(state->mutex);
      state->answer = std::make_pair(ok, std::move(value));
    }
    state->cv.notify_all();
  });
  open_url("https://example.com", reply, runtime, clock);
  EXPECT_FALSE(out.answered());
  clock.advance(OPENER_PATIENCE);
  EXPECT_EQ(out.wait(), std::make_pair(true, Json()));
  // Its later exit answers nothing more.
  opener.exit_with(3);
  opener.release();
  runtime.shutdown();
  EXPECT_EQ(out.wait(), std::make_pair(true, Json()));
}

}  // namespace
}  // namespace quill::commands
