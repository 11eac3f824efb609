// The commands of no feature: the feedback link, the log export, restarting, the log lines, the
// Cloud switch, the shared page and the meeting as Markdown.
#include "commands/general.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cloud/shares.h"
#include "cloud/store_shares.h"
#include "cloud/test_fixture.h"
#include "commands/test_app.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::commands {
namespace {

namespace fs = std::filesystem;
using testing::CommandApp;
using util::Json;

// The two leading %0A put blank lines above the "Sent with" line, leaving room for the user's own
// text. The middle dot is escaped byte by byte from its UTF-8 form, so one character becomes
// %C2%B7.
TEST(Feedback, TheLinkCarriesTheEncodedBody) {
  EXPECT_EQ(feedback_link("help@larkwell.app", "1.5.5", "linux 12 (x86_64)"),
            "mailto:help@larkwell.app?subject=Quill%20feedback&body="
            "%0A%0ASent%20with%3A%20Quill%201.5.5%20%C2%B7%20linux%2012%20%28x86_64%29");
  // A space must become %20, because a mailto link doesn't read a plus sign as a space. The
  // percent sign is escaped as well, or text that already holds one would be decoded wrongly.
  EXPECT_EQ(percent_encode("AZaz09-._~ /+%"), "AZaz09-._~%20%2F%2B%25");
  EXPECT_TRUE(system_text().starts_with("linux "));
  EXPECT_TRUE(feedback_link().starts_with("mailto:"));
}

// Four spellings of one instant must give the same count: the fraction is dropped, 11:00 at +01:00
// is 10:00 UTC, and a small "t" and "z" are accepted.
TEST(LogExport, TimeStamps) {
  EXPECT_EQ(rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(rfc3339_seconds("2026-12-16T10:00:00.123456Z"), 1797415200);
  EXPECT_EQ(rfc3339_seconds("2026-12-16T11:00:00+01:00"), 1797415200);
  EXPECT_EQ(rfc3339_seconds("2026-12-16t10:00:00z"), 1797415200);
  // Each entry breaks one rule, such as a missing zone, 30 February, hour 24, text after the zone
  // or a point with no digits. A line starting like this counts as untimed, so its fate follows
  // the timed line before it.
  for (const char* no : {"", "INFO", "2026-12-16", "2026-12-16T10:00:00", "2026-02-30T10:00:00Z",
                         "2026-12-16T24:00:00Z", "2026-12-16T10:00:00Zx", "2026-12-16T10:00:00.Z"})
    EXPECT_FALSE(rfc3339_seconds(no).has_value()) << no;
}

TEST(LogExport, SelectsTheLastHalfHourAcrossBothFiles) {
  const std::int64_t now = 1797415200;  // 2026-12-16T10:00:00Z
  // Half an hour before 10:00 puts the cut-off at 09:30:00Z, which the stamps in the cases sit
  // around.
  const std::int64_t cutoff = now - 1800;
  struct Case {
    const char* what;
    std::optional<std::string> older;
    std::optional<std::string> newer;
    std::string out;
  };
  // An untimed line shares the fate of the last timed line before it, and that decision carries
  // over from the older file to the newer one. The output is normalised too: a missing final
  // newline is added between the files, "\r\n" becomes "\n", and a byte that isn't UTF-8 becomes
  // U+FFFD.
  const Case cases[] = {
      {"29 minutes kept, 31 dropped with its continuation", std::nullopt,
       "2026-12-16T09:29:00Z old\n  more old\n2026-12-16T09:31:00Z new\n  more new\n",
       "2026-12-16T09:31:00Z new\n  more new\n"},
      {"untimed lines at the start of the older file are dropped",
       "leading\n2026-12-16T09:45:00Z a\n", std::nullopt, "2026-12-16T09:45:00Z a\n"},
      {"a kept last line carries into the newer file", "2026-12-16T09:45:00Z a",
       "continued\n2026-12-16T09:50:00Z b\n",
       "2026-12-16T09:45:00Z a\ncontinued\n"
       "2026-12-16T09:50:00Z b\n"},
      {"a dropped last line drops the newer file's leading lines", "2026-12-16T09:00:00Z a\n",
       "continued\n2026-12-16T09:50:00Z b\r\n", "2026-12-16T09:50:00Z b\n"},
      {"exactly at the cut-off is kept", std::nullopt, "2026-12-16T09:30:00Z edge\n",
       "2026-12-16T09:30:00Z edge\n"},
      {"leading white space before the stamp", std::nullopt, " \t2026-12-16T09:40:00Z x\n",
       " \t2026-12-16T09:40:00Z x\n"},
      {"invalid UTF-8 is replaced", std::nullopt, "2026-12-16T09:40:00Z \xff\n",
       "2026-12-16T09:40:00Z \xef\xbf\xbd\n"},
      {"no files", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recent_log_lines(c.older, c.newer, cutoff), c.out) << c.what;
}

// Replaces the folders, the reveal step and the clock of the export with ones the test controls.
// The clock stands still at 2026-12-16T10:00:00Z, so lines before 09:30 are old and repeated
// exports get the same file name. The callbacks capture the fixture, so a test can change what
// they see afterwards.
class Export : public ::testing::Test {
 protected:
  Export() {
    fs::create_directories(logs);
    fs::create_directories(downloads);
    places.log_folder = [this] { return std::optional<fs::path>(logs); };
    places.downloads = [this] { return std::expected<fs::path, std::string>(downloads); };
    places.reveal = [this](const fs::path& p) { revealed.push_back(p); };
    places.now = [] { return std::chrono::system_clock::from_time_t(1797415200); };
  }
  void write(const char* name, const std::string& text) {
    std::ofstream(logs / name, std::ios::binary) << text;
  }

  // Has to stay above the two folders, since members are initialised in declaration order and both
  // paths are built from it.
  test::TempDir dir;
  fs::path logs = dir.path() / "state";
  fs::path downloads = dir.path() / "Downloads";
  std::vector<fs::path> revealed;
  ExportPlaces places;
};

TEST_F(Export, WritesTheRecentLinesRevealsAndAnswersThePath) {
  write("larkwell.log", "2026-12-16T09:00:00Z old\n2026-12-16T09:59:00Z new\n");
  auto path = export_logs(places);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->parent_path(), downloads);
  // Just the date part of the name is compared; the time after it is left open.
  EXPECT_TRUE(path->filename().string().starts_with("Quill log 2026-12-16 "));
  EXPECT_EQ(*util::read_file(*path), "2026-12-16T09:59:00Z new\n");
  EXPECT_EQ(revealed, std::vector<fs::path>{*path});

  // The same minute again replaces the file; with no log at all it is empty.
  fs::remove(logs / "larkwell.log");
  // An absent log file isn't an error: the export succeeds with an empty file, and the earlier
  // content is gone rather than appended to.
  auto again = export_logs(places);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(*util::read_file(*path), "");
}

TEST_F(Export, ALinkAtTheNameIsReplacedNotWrittenThrough) {
  write("larkwell.log", "2026-12-16T09:59:00Z secret line\n");
  // The first export serves to learn the file name. With the clock standing still the second one
  // picks the same name, where a symbolic link is waiting by then.
  auto first = export_logs(places);
  ASSERT_TRUE(first);
  fs::remove(*first);
  const fs::path target = dir.path() / "elsewhere.txt";
  std::ofstream(target) << "untouched";
  fs::create_symlink(target, *first);
  ASSERT_TRUE(export_logs(places));
  // The link itself has to give way to a regular file. Writing through it would have overwritten
  // the file it points to, which may lie outside the downloads folder.
  EXPECT_FALSE(fs::is_symlink(*first));
  EXPECT_EQ(*util::read_file(target), "untouched");
  EXPECT_EQ(*util::read_file(*first), "2026-12-16T09:59:00Z secret line\n");
}

// Three failures at different stages: no log folder, no downloads folder, and a downloads path
// that doesn't exist, where the writing itself fails. The error of the downloads lookup is passed
// on unchanged.
TEST_F(Export, Refusals) {
  places.log_folder = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(export_logs(places).error(), "No log folder");
  places.log_folder = [this] { return std::optional<fs::path>(logs); };
  places.downloads = [] {
    return std::expected<fs::path, std::string>(std::unexpected("no home folder"));
  };
  EXPECT_EQ(export_logs(places).error(), "no home folder");
  places.downloads = [this] { return std::expected<fs::path, std::string>(downloads / "missing"); };
  EXPECT_FALSE(export_logs(places).has_value());
  // Revealing comes after a successful write, so none of the three failures may have reached it.
  EXPECT_TRUE(revealed.empty());
}

// Runs the export through the shell with the folders the command finds by itself, where the clock
// is the real one.
TEST(ExportCommand, UsesTheStateFolderOfTheHome) {
  CommandApp env;
  const fs::path logs = env.home.path() / "state" / "com.larkwell.quill";
  fs::create_directories(logs);
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  char stamp[32];
  // The stamp is made from the current time in UTC, to match its "Z". A fixed date would fall
  // behind the half-hour cut-off and the line would be dropped.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  std::ofstream(logs / "larkwell.log") << stamp << " INFO app: hello\n";
  auto path = env.call("export_logs");
  ASSERT_TRUE(path) << path.error();
  const fs::path written = path->get<std::string>();
  EXPECT_TRUE(written.filename().string().starts_with("Quill log "));
  EXPECT_EQ(*util::read_file(written), std::string(stamp) + " INFO app: hello\n");
}

TEST(Restart, RefusedWhileBusyElseTheMarkerGoesAndTheAppRestarts) {
  CommandApp env;
  const fs::path data = env.home.path() / "data" / "com.larkwell.quill";
  fs::create_directories(data);
  std::ofstream(data / "running") << "parakeet";

  // The check is set through a free function and not on the app, so it outlasts this test's app
  // and is cleared again at the end.
  set_busy_check([] { return true; });
  EXPECT_EQ(env.call("restart_app").error(), "Stop the recording first");
  // A refused restart must leave things as they were: the marker is still there and no exit was
  // asked for.
  EXPECT_TRUE(fs::exists(data / "running"));
  EXPECT_FALSE(env.app().exit_code().has_value());

  set_busy_check([] { return false; });
  // Called without waiting for a reply, as a successful restart doesn't give one.
  auto restarted = env.direct("restart_app", Json::object());
  EXPECT_TRUE(restarted.taken);
  EXPECT_FALSE(restarted.answered());  // the process ends instead
  EXPECT_FALSE(fs::exists(data / "running"));
  // The exit code is looked at after the main thread's queue has run. The marker has to be gone
  // before that.
  env.app().pump();
  EXPECT_EQ(env.app().exit_code(), shell::RESTART_EXIT_CODE);
  set_busy_check(nullptr);
}

// A successful call replaces the process, so it's tried in a forked child and judged by the exit
// status: 7 comes from the shell that took over, 1 means the call came back.
TEST(Restart, ReexecutesTheProgram) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)reexecute("/bin/sh", {"sh", "-c", "exit 7"});
    // _exit skips the exit handlers and buffered output the child inherited, which exit would run
    // or print a second time.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // This runs in the test process itself, which survives because the program doesn't exist; the
  // call then returns a text saying why.
  EXPECT_FALSE(reexecute("/nonexistent/quill", {"quill"}).empty());
}

// The texts come from the page, so they are limited in length and their line breaks are escaped.
// Otherwise a "\n" inside an error could start what looks like a separate log line.
TEST(LogLines, PageTextIsCutAndEscaped) {
  CommandApp env;
  util::LogCapture logs;
  const std::string key(150, 'k');
  ASSERT_TRUE(
      env.call("log_shortcut_refused",
               {{"action", "dictate"}, {"key", key}, {"error", "taken\n2026 INFO forged"}}));
  EXPECT_TRUE(logs.contains("shortcut refused: dictate " + std::string(100, 'k') +
                            " (taken\\n2026 INFO forged)"));
  // The 150-character key is cut at 100, so a run of 101 must not turn up.
  EXPECT_FALSE(logs.contains(std::string(101, 'k')));
  ASSERT_TRUE(env.call("log_tour_fallback", {{"target", "#sidebar\r"}}));
  EXPECT_TRUE(logs.contains("tour: no #sidebar\\r on screen, card centred"));
  ASSERT_TRUE(env.call("log_notes_start",
                       {{"total", 900}, {"mic", 300}, {"engine", 500}, {"window", 100}}));
  EXPECT_TRUE(logs.contains("notes: start took 900 ms (mic 300, engine 500, window 100)"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find('\n'), std::string::npos);
  // The limit counts characters, not bytes: these four take 1, 2, 3 and 4 bytes, and a cut after 4
  // bytes would split the euro sign.
  EXPECT_EQ(first_chars("aé€😀b", 4), "aé€😀");
}

TEST(CloudSwitch, ChangesTheSwitchSavesTheSettingAndTellsEveryWindow) {
  CommandApp env;
  // The test and the app hold the same object, so the switch can be checked both through the
  // commands and directly.
  auto api = std::make_shared<cloud::Api>(*cloud::Api::with({"http://127.0.0.1:9", "", true}));
  api->swap_cloud(true);
  env.app().manage(api);
  std::vector<Json> events;
  env.app().listen("cloud-changed", [&](const Json& payload) { events.push_back(payload); });

  EXPECT_EQ(env.call("get_cloud_enabled").value(), true);
  EXPECT_EQ(env.call("set_cloud_enabled", {{"enabled", false}}).value(), Json());
  EXPECT_EQ(env.call("get_cloud_enabled").value(), false);
  EXPECT_FALSE(api->cloud_enabled());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"enabled", false}}));
  const auto saved =
      util::parse_or(*util::read_file(env.home.path() / "data" / "settings.json"), Json());
  EXPECT_EQ(saved["cloudEnabled"], false);

  // The value it already has changes nothing.
  EXPECT_EQ(env.call("set_cloud_enabled", {{"enabled", false}}).value(), Json());
  // Still one event: setting the same value again must not notify the windows.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(env.call("set_cloud_enabled", {{"enabled", "no"}}).error(),
            "invalid args `enabled` for command `set_cloud_enabled`: invalid type: string \"no\", "
            "expected a boolean");
}

// Covers three states: no store registered is an error, while a meeting with nothing written and
// an id that doesn't exist both answer null.
TEST(NoteMarkdown, AMeetingWithoutNotesIsNull) {
  CommandApp env;
  EXPECT_EQ(env.call("note_markdown", {{"noteId", 1}}).error(),
            "state `store` of command `note_markdown` is not registered");
  env.register_notes();
  const auto id = *env.notes()->with([](store::NotesStore& s) { return s.create_note("Sync", 1); });
  EXPECT_EQ(env.call("note_markdown", {{"noteId", id}}).value(), Json());
  EXPECT_EQ(env.call("note_markdown", {{"noteId", id + 100}}).value(), Json());
}

class ShareRevoke : public cloud::testing::CloudTest {};

// Publishes a page directly through the cloud layer, then withdraws it with the command. The app
// gets a copy of the fixture's API and a pointer to its sign-in state that deletes nothing, so the
// fixture remains the owner.
TEST_F(ShareRevoke, WithdrawsThePageAndPassesARefusalObject) {
  CommandApp env;
  env.register_notes();
  const auto note =
      *env.notes()->with([](store::NotesStore& s) { return s.create_note("Standup", 1); });
  const auto t = signed_in("ada@example.com");
  routes.require_token(t.id_token);
  cloud::StoreShareRecords records(env.notes());
  cloud::TokenSource token = [this] { return auth->token(); };
  ASSERT_TRUE(cloud::shares::publish(api, token, records, note,
                                     cloud::Draft{"Standup", "Dec 16", "We met.", "Ada"}));
  // Two steps are unwrapped here: the outer one is the query's result, the inner one the record,
  // which is absent for a meeting that isn't shared.
  const auto share = **records.share(note);

  env.app().manage(std::make_shared<cloud::Api>(api));
  EXPECT_EQ(env.call("share_revoke", {{"noteId", note}}).error(),
            "state `auth` of command `share_revoke` is not registered");
  // The fixture's sign-in state, shared without taking it from the fixture.
  env.app().manage(std::shared_ptr<cloud::AuthState>(auth.get(), [](cloud::AuthState*) {}));

  // The server now expects another token, so the withdrawal is refused. The error is a JSON object
  // in text form, and the page must stay up.
  routes.require_token("someone-else");
  EXPECT_EQ(env.call("share_revoke", {{"noteId", note}}).error(), R"({"code":"signedOut"})");
  EXPECT_TRUE(routes.page(share.id));
  routes.require_token(std::nullopt);
  EXPECT_EQ(env.call("share_revoke", {{"noteId", note}}).value(), Json());
  EXPECT_FALSE(routes.page(share.id));
  // The local record goes together with the page; the query succeeds and finds nothing.
  EXPECT_FALSE(*records.share(note));
}

}  // namespace
}  // namespace quill::commands
