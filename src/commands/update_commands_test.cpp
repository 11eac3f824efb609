// download_update and install_downloaded_update against the fake downloads host: what is offered
// and kept, the signature and its version, the refusals of the install, the "running" marker
// after a failed install, and a good install unpacked into a temporary install folder followed
// by a restart request.
#include "commands/update_commands.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/general.h"
#include "commands/maintenance.h"
#include "commands/test_app.h"
#include "shell/components.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_releases.h"
#include "support/minisign_test_keys.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::commands {
namespace {

namespace fs = std::filesystem;
using testing::CommandApp;
using util::Json;

class Updates : public ::testing::Test {
 protected:
  Updates() { test::add_release_routes(cloud, host); }
  void SetUp() override { env.app().manage(pending); }
  void TearDown() override { set_busy_check(nullptr); }

  static std::string release(const std::string& version) {
    return test::release_archive(
        {{"quill", "#!/bin/sh\necho " + version + "\n"}, {"lib/core.so", "core " + version}},
        {"quill"});
  }
  // Offers `version` with an archive whose signature names `signed_as`.
  void offer(const std::string& version, std::string signed_as = "",
             std::string platform = std::string(shell::update_platform())) {
    if (signed_as.empty()) signed_as = version;
    const std::string name = "quill-" + signed_as + ".tar.gz";
    const std::string archive = release(signed_as);
    host.put(name, archive);
    host.offer(test::release_manifest(key, version, cloud.base_url() + "/releases/" + name, archive,
                                      signed_as, platform));
  }
  std::expected<Json, std::string> download() { return env.call("download_update"); }
  std::optional<std::string> kept() {
    std::lock_guard lock(pending->mutex);
    if (!pending->kept) return std::nullopt;
    return pending->kept->version;
  }
  fs::path marker() {
    fs::create_directories(env.local_data());
    return env.local_data() / "running";
  }

  test::FakeCloud cloud;
  test::ReleaseHost host;
  test::MinisignTestKey key;
  test::TempDir dir;
  const fs::path install = dir.path() / "opt" / "quill";
  fs::path install_setting = install;
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
  CommandApp env{[this](shell::HeadlessBuilder& builder, shell::Context& ctx) {
    builder.plugin(std::make_shared<shell::Updater>());
    ctx.components["updater"] = {{"endpoints", {cloud.base_url() + "/update-manifest.json"}},
                                 {"pubkey", key.public_key_text()},
                                 {"installFolder", install_setting.string()}};
  }};
};

TEST_F(Updates, DownloadKeepsOnlyAVerifiedNewerRelease) {
  // Nothing offered: 204, or a version that isn't newer.
  EXPECT_EQ(download().value(), Json());
  offer("1.5.5");
  EXPECT_EQ(download().value(), Json());
  offer("1.4.0");
  EXPECT_EQ(download().value(), Json());
  EXPECT_FALSE(kept());

  // An archive that isn't the one signed keeps nothing.
  const std::string refused =
      "The download of version 1.6.0 failed its signature check, so "
      "Quill won't install it.";
  offer("1.6.0");
  host.put("quill-1.6.0.tar.gz", release("1.6.0-tampered"));
  EXPECT_EQ(download().error(), refused);
  EXPECT_FALSE(kept());
  EXPECT_EQ(env.call("install_downloaded_update").error(), "No downloaded update available");

  // An older archive, validly signed, offered under a newer version.
  util::LogCapture logs;
  offer("1.6.0", "1.5.0");
  EXPECT_EQ(download().error(), refused);
  EXPECT_TRUE(logs.contains("update: the download of version 1.6.0 from " + cloud.base_url() +
                            "/releases/quill-1.5.0.tar.gz failed its signature check: The "
                            "update's signature is for version 1.5.0, but version 1.6.0 is "
                            "offered."));
  EXPECT_FALSE(kept());

  offer("1.6.0", "", "linux-riscv");
  EXPECT_EQ(download().error(), "the update manifest doesn't read: it offers no archive for " +
                                    std::string(shell::update_platform()));

  offer("1.6.0");
  cloud.clear_requests();
  EXPECT_EQ(download().value().dump(),
            R"({"version":"1.6.0","body":"Faster start.","date":"2026-12-01T10:00:00Z"})");
  EXPECT_EQ(kept(), "1.6.0");
  const auto asked = cloud.requests_to("/releases/quill-1.6.0.tar.gz");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("accept"), "application/octet-stream");

  // Later failures and "none" leave the kept release alone.
  host.withdraw();
  EXPECT_EQ(download().value(), Json());
  offer("1.6.1");
  host.put("quill-1.6.1.tar.gz", "garbage");
  EXPECT_TRUE(download().error().find("failed its signature check") != std::string::npos);
  EXPECT_EQ(kept(), "1.6.0");

  // The pair may sit at the top level too.
  offer("1.6.2", "", "");
  EXPECT_EQ(download().value()["version"], "1.6.2");
  EXPECT_EQ(kept(), "1.6.2");
}

// A tampered archive is downloaded once: while the manifest offers the same release, every later
// check (a Retry, the next automatic check) refuses it again at once, with the same words and
// without fetching it; once the manifest offers another release, that one is downloaded.
TEST_F(Updates, ATamperedArchiveIsNotDownloadedAgain) {
  const std::string archive = "/releases/quill-1.6.0.tar.gz";
  const std::string refused =
      "The download of version 1.6.0 failed its signature check, so "
      "Quill won't install it.";
  offer("1.6.0");
  host.put("quill-1.6.0.tar.gz", release("1.6.0") + "tampered");
  cloud.clear_requests();
  EXPECT_EQ(download().error(), refused);
  EXPECT_EQ(download().error(), refused);
  EXPECT_EQ(cloud.requests_to(archive).size(), 1u);
  EXPECT_EQ(cloud.requests_to("/update-manifest.json").size(), 2u);
  // The host mends the archive but offers it as before: still the same release, not fetched.
  host.put("quill-1.6.0.tar.gz", release("1.6.0"));
  EXPECT_EQ(download().error(), refused);
  EXPECT_EQ(cloud.requests_to(archive).size(), 1u);
  EXPECT_FALSE(kept());

  // Another release in the manifest: downloaded and kept.
  offer("1.6.1");
  EXPECT_EQ(download().value()["version"], "1.6.1");
  EXPECT_EQ(kept(), "1.6.1");
  // The manifest forgot the refused release meanwhile: offered anew, it is fetched again.
  offer("1.6.0");
  EXPECT_EQ(download().value()["version"], "1.6.0");
  EXPECT_EQ(cloud.requests_to(archive).size(), 2u);
}

// A build without a usable update key can never verify an update: it says so without asking the
// downloads host anything, while a build with the key asks.
TEST_F(Updates, ABuildWithoutTheKeyNeverAsksTheHost) {
  offer("1.6.0");
  struct Case {
    const char* name;
    std::string pubkey;
    Json unavailable;
  };
  const Case cases[] = {
      {"no key", "", "This build has no signing key for updates"},
      {"a key that doesn't read", "not a key",
       "This build's signing key for updates doesn't read: not a minisign public key"},
      {"the key", key.public_key_text(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandApp build{[&](shell::HeadlessBuilder& builder, shell::Context& ctx) {
      builder.plugin(std::make_shared<shell::Updater>());
      ctx.components["updater"] = {{"endpoints", {cloud.base_url() + "/update-manifest.json"}},
                                   {"pubkey", c.pubkey},
                                   {"installFolder", install_setting.string()}};
    }};
    build.app().manage(std::make_shared<PendingUpdate>());
    cloud.clear_requests();
    EXPECT_EQ(build.call("updates_unavailable").value(), c.unavailable);
    const auto answer = build.call("download_update");
    if (c.unavailable.is_null()) {
      EXPECT_EQ(answer.value()["version"], "1.6.0");
      EXPECT_FALSE(cloud.requests_to("/update-manifest.json").empty());
    } else {
      EXPECT_EQ(answer.error(), c.unavailable.get<std::string>());
      EXPECT_TRUE(cloud.requests().empty());
    }
  }
}

// Without a configured folder, the running program's folder is updated only when the install
// made it an install folder of this user's own; otherwise the copy says why and never asks.
TEST_F(Updates, OnlyAnInstallFolderOfTheUsersOwnIsReplaced) {
  offer("1.6.0");
  const auto unavailable = [&](const fs::path& program) {
    CommandApp build{[&](shell::HeadlessBuilder& builder, shell::Context& ctx) {
      builder.plugin(std::make_shared<shell::Updater>(program));
      ctx.components["updater"] = {{"endpoints", {cloud.base_url() + "/update-manifest.json"}},
                                   {"pubkey", key.public_key_text()}};
    }};
    return build.call("updates_unavailable").value();
  };
  const fs::path folder = dir.path() / "lib" / "quill";
  fs::create_directories(folder);
  EXPECT_EQ(unavailable(folder / "quill"), std::string(shell::NOT_INSTALLED));
  std::ofstream(folder / "install.json") << R"({"version": "1.5.5", "kind": "folder"})";
  EXPECT_EQ(unavailable(folder / "quill"), Json());
  std::ofstream(folder / "install.json") << R"({"version": "1.5.5", "kind": "package"})";
  EXPECT_EQ(unavailable(folder / "quill"), std::string(shell::INSTALLED_FOR_ALL));
  std::ofstream(folder / "install.json") << R"({"version": "1.5.5"})";
  EXPECT_EQ(unavailable(folder / "quill"), std::string(shell::NOT_INSTALLED));
  EXPECT_EQ(unavailable(""), std::string(shell::NOT_INSTALLED));

  // Another user's folder (root's, as a system-wide install has it): seen by someone else.
  std::ofstream(folder / "install.json") << R"({"version": "1.5.5", "kind": "folder"})";
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(dir.path() / "lib", fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));
  shell::Updater other(folder / "quill");
  CommandApp build{[&](shell::HeadlessBuilder&, shell::Context&) {}};
  ASSERT_TRUE(other.init(build.app(), Json{{"pubkey", key.public_key_text()}}).has_value());
  const auto as_nobody = [&]() -> std::string {
    if (::geteuid() != 0) {
      fs::permissions(dir.path() / "lib", fs::perms(0555));
      auto why = other.unavailable();
      fs::permissions(dir.path() / "lib", fs::perms(0755));
      return why.value_or("");
    }
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const std::string why = other.unavailable().value_or("");
      if (::write(fds[1], why.data(), why.size()) < 0) ::_exit(3);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string why;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) why.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? why : "the child failed";
  };
  EXPECT_EQ(as_nobody(), shell::INSTALLED_FOR_ALL);
}

TEST_F(Updates, AnArchiveAnsweredWithAnErrorStatusFails) {
  offer("1.6.0");
  host.offer(test::release_manifest(key, "1.6.0", cloud.base_url() + "/releases/missing.tar.gz",
                                    release("1.6.0"), "1.6.0",
                                    std::string(shell::update_platform())));
  EXPECT_EQ(download().error(), "Download request failed with status: 404 Not Found");
  EXPECT_FALSE(kept());
}

TEST_F(Updates, InstallRefusesAndChangesNothing) {
  fs::create_directories(install);
  std::ofstream(install / "quill") << "old";
  std::ofstream(marker()) << "parakeet";
  util::LogCapture logs;
  EXPECT_EQ(env.call("install_downloaded_update").error(), "No downloaded update available");

  offer("1.6.0");
  ASSERT_TRUE(download().has_value());
  set_busy_check([] { return true; });
  EXPECT_EQ(env.call("install_downloaded_update").error(), "Stop the recording first");
  set_busy_check(nullptr);

  host.withdraw();
  EXPECT_EQ(env.call("install_downloaded_update").error(), "Update no longer available");

  // A newer release appeared since the download: the kept one isn't what is offered.
  offer("1.7.0");
  EXPECT_EQ(env.call("install_downloaded_update").error(),
            "The update's signature is for version 1.6.0, but version 1.7.0 is offered.");

  // Each refusal is in the log, not only in the interface's toast.
  for (const char* why :
       {"No downloaded update available", "Stop the recording first", "Update no longer available",
        "The update's signature is for version 1.6.0, but version 1.7.0 is offered."})
    EXPECT_TRUE(logs.contains(std::string("update: the install was refused: ") + why)) << why;
  EXPECT_EQ(*util::read_file(install / "quill"), "old");
  EXPECT_EQ(*util::read_file(marker()), "parakeet");
  EXPECT_FALSE(env.app().exit_code().has_value());
  EXPECT_EQ(kept(), "1.6.0");  // the install keeps the bytes
}

TEST_F(Updates, AFailedInstallPutsTheRunningMarkerBack) {
  // The install folder's parent is a file: nothing can be unpacked beside it.
  std::ofstream(dir.path() / "blocker") << "x";
  install_setting = dir.path() / "blocker" / "quill";
  CommandApp blocked{[this](shell::HeadlessBuilder& builder, shell::Context& ctx) {
    builder.plugin(std::make_shared<shell::Updater>());
    ctx.components["updater"] = {{"endpoints", {cloud.base_url() + "/update-manifest.json"}},
                                 {"pubkey", key.public_key_text()},
                                 {"installFolder", install_setting.string()}};
  }};
  blocked.app().manage(pending);
  offer("1.6.0");
  ASSERT_TRUE(blocked.call("download_update").has_value());
  fs::create_directories(blocked.local_data());
  std::ofstream(blocked.local_data() / "running") << "parakeet";
  util::LogCapture logs;
  const auto failed = blocked.call("install_downloaded_update");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("the update archive doesn't unpack: ")) << failed.error();
  EXPECT_TRUE(
      logs.contains("update: the install was refused: the update archive doesn't unpack: "));
  EXPECT_EQ(*util::read_file(blocked.local_data() / "running"), "parakeet");
  EXPECT_FALSE(blocked.app().exit_code().has_value());
  // Maintenance is over: a recording may start again.
  EXPECT_TRUE(begin_recording_start().has_value());
}

TEST_F(Updates, AGoodInstallReplacesTheFolderAndAsksForARestart) {
  fs::create_directories(install);
  std::ofstream(install / "quill") << "old";
  std::ofstream(install / "stale.txt") << "from 1.5.5";
  ::chmod(install.c_str(), 0750);
  std::ofstream(marker()) << "parakeet";
  bool flushed = false;
  std::string start_during;
  env.app().manage(std::make_shared<WordFlush>(WordFlush{[&] {
    flushed = true;
    auto start = begin_recording_start();
    start_during = start ? "started" : start.error();
  }}));
  offer("1.6.0");
  ASSERT_TRUE(download().has_value());

  auto call = env.direct("install_downloaded_update", Json::object());
  ASSERT_TRUE(call.taken);
  ASSERT_TRUE(test::eventually([&] {
    env.app().pump();
    return env.app().exit_code().has_value();
  }));
  EXPECT_EQ(env.app().exit_code(), shell::RESTART_EXIT_CODE);
  EXPECT_FALSE(call.answered());  // the process ends instead

  EXPECT_EQ(*util::read_file(install / "quill"), "#!/bin/sh\necho 1.6.0\n");
  EXPECT_EQ(*util::read_file(install / "lib" / "core.so"), "core 1.6.0");
  EXPECT_FALSE(fs::exists(install / "stale.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((install / "quill").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(install.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(install.parent_path()))
    beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"quill"});

  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(flushed);
  EXPECT_EQ(start_during, MAINTENANCE_RUNNING);
}

}  // namespace
}  // namespace quill::commands
