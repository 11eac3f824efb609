// The interface host's account mode (QUILL_UI_ACCOUNT=1), for the flows of the account settings,
// feedback and updates through the real commands:
//
// - the fake cloud answers "/v1/feedback" and "/v1/account/delete" as the service does (the
//   deletion refuses a sign-in older than 540 s by the fake's own clock, which a test may move
//   on); with QUILL_UI_CLOUD=1 as well, a user is signed in (without a recent sign-in time, as
//   after a long session) and a new e-mail code sign-in gives tokens signed in now;
// - the updater reads the fake downloads host's manifest, checks archives against a test key
//   made for this run, and installs into "opt/quill" in the temporary home; the running version
//   is 1.5.5. A restart asked for ends the loop as in the program, and the host reports its exit
//   code instead of starting again.
//
// Routes:
//   GET  /__test/account?email=   {"code": the last e-mail code or null, "feedback": [bodies],
//                                  "deleted": [account ids]}
//   POST /__test/account/clock    {"seconds"}: the fake cloud's clock runs that far ahead
//   POST /__test/update/offer     {"version", "signedAs"?, "missing"?, "tampered"?}: a signed
//                                 release offered ("missing": the manifest names an archive that
//                                 isn't there; "tampered": the archive served isn't the one
//                                 signed); {"withdraw": true}: nothing offered (204)
//   GET  /__test/update           {"exitCode": the loop's exit code or null, "installFolder",
//                                 "downloads": archive requests so far}
//
// The flows of this mode use canned answers only where the real command can't give the answer
// here: a capture that is live (the update check's schedule needs one, and only a recording
// makes one), and the clipboard and the mail program of feedback's "Email us instead" (the host
// has no display, and opening the link would start the desktop's mail program).
#include "support/ui_host/account_mode.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/update_commands.h"
#include "shell/components.h"
#include "support/fake_cloud_account.h"
#include "support/fake_cloud_releases.h"
#include "support/minisign_test_keys.h"
#include "support/ui_host/http_json.h"
#include "util/json.h"

namespace quill::test {

namespace fs = std::filesystem;
using util::Json;

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The files of a release: the program, and its version beside it.
std::string release(const std::string& version) {
  return release_archive({{"quill", "#!/bin/sh\necho " + version + "\n"}, {"VERSION", version}},
                         {"quill"});
}

}  // namespace

struct AccountMode {
  explicit AccountMode(FakeCloud& fake)
      : cloud(fake), account(fake, [this] { return unix_now() + ahead.load(); }) {
    add_release_routes(cloud, releases);
  }
  FakeCloud& cloud;
  std::atomic<std::int64_t> ahead{0};
  FakeAccount account;
  ReleaseHost releases;
  MinisignTestKey key;
  fs::path install_folder;
};

void EndAccountMode::operator()(AccountMode* mode) const { delete mode; }

AccountModePtr account_mode(FakeCloud& cloud, shell::Context& ctx) {
  const char* wanted = std::getenv("QUILL_UI_ACCOUNT");
  if (!wanted || std::string_view(wanted) != "1") return nullptr;
  AccountModePtr mode(new AccountMode(cloud));
  const char* home = std::getenv("HOME");
  mode->install_folder = fs::path(home ? home : "/tmp") / "opt" / "quill";
  fs::create_directories(mode->install_folder);
  std::ofstream(mode->install_folder / "quill") << "#!/bin/sh\necho 1.5.5\n";
  std::ofstream(mode->install_folder / "VERSION") << "1.5.5";
  ctx.version = "1.5.5";
  auto& updater = ctx.components["updater"];
  if (!updater.is_object()) updater = Json::object();
  updater["endpoints"] = Json::array({cloud.base_url() + "/update-manifest.json"});
  updater["pubkey"] = mode->key.public_key_text();
  updater["installFolder"] = mode->install_folder.string();
  return mode;
}

void start_account(httplib::Server& server, AccountMode& mode, shell::HeadlessApp& app,
                   FakeIdentity* identity) {
  app.manage(std::make_shared<commands::PendingUpdate>());
  // Sign-ins from now on are recent ones.
  if (identity) identity->set_auth_time(unix_now);

  server.Get("/__test/account",
             [&mode, identity](const httplib::Request& req, httplib::Response& res) {
               Json out = Json::object();
               std::optional<std::string> code;
               if (identity) code = identity->last_code(req.get_param_value("email"));
               out["code"] = code ? Json(*code) : Json(nullptr);
               out["feedback"] = Json(mode.account.feedback());
               out["deleted"] = Json(mode.account.deleted());
               reply_json(res, out);
             });
  server.Post("/__test/account/clock",
              [&mode](const httplib::Request& req, httplib::Response& res) {
                mode.ahead = body_json(req).value("seconds", std::int64_t{0});
                reply_json(res, Json{{"ok", true}});
              });
  server.Post("/__test/update/offer", [&mode](const httplib::Request& req, httplib::Response& res) {
    const Json b = body_json(req);
    if (b.value("withdraw", false)) {
      mode.releases.withdraw();
      return reply_json(res, Json{{"ok", true}});
    }
    const std::string version = b.value("version", "");
    const std::string signed_as = b.value("signedAs", version);
    if (version.empty()) return reply_json(res, Json{{"ok", false}, {"error", "no version"}}, 400);
    const std::string name = "quill-" + signed_as + ".tar.gz";
    const std::string archive = release(signed_as);
    if (!b.value("missing", false))
      mode.releases.put(name,
                        b.value("tampered", false) ? release(signed_as + "-tampered") : archive);
    mode.releases.offer(release_manifest(mode.key, version,
                                         mode.cloud.base_url() + "/releases/" + name, archive,
                                         signed_as, std::string(shell::update_platform())));
    reply_json(res, Json{{"ok", true}});
  });
  server.Get("/__test/update", [&mode, &app](const httplib::Request&, httplib::Response& res) {
    const auto code = app.exit_code();
    std::size_t downloads = 0;
    for (const auto& r : mode.cloud.requests())
      if (r.path.starts_with("/releases/")) ++downloads;
    reply_json(res, Json{{"exitCode", code ? Json(*code) : Json(nullptr)},
                         {"installFolder", mode.install_folder.string()},
                         {"downloads", downloads}});
  });
}

}  // namespace quill::test
