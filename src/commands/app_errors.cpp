/*
 * Builds the JSON body that error reports share and posts a report of an app error to the cloud.
 * The callable from app_error_reporter queues report_app_error on the runtime's blocking pool;
 * that function adds the context, prepares the request, and only then asks for a token and sends.
 * A missing object, request or token ends the report without a word. The system version in the
 * body is worked out on first use and kept.
 */
#include "commands/app_errors.h"

#include <sys/utsname.h>

#include "cloud/api.h"
#include "cloud/auth.h"
#include "quill/build_settings.h"
#include "shell/shell.h"
#include "util/files.h"

namespace quill::commands {
namespace {

constexpr std::string_view APP_ERRORS_PATH = "/v1/app/errors";

// Goes through the text line by line. VERSION_ID="24.04" loses its 11-character prefix and then
// its matching quotes, which leaves 24.04. An empty value is passed over, and none at the end lets
// the caller try its next file.
std::optional<std::string> os_release_version(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with("VERSION_ID=")) continue;
    line.remove_prefix(11);
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
        line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

std::string read_os_version() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = util::read_file(file))
      if (auto version = os_release_version(*text)) return *version;
  }
  utsname u{};
  if (::uname(&u) == 0) return u.release;
  return "";
}

}  // namespace

const std::string& os_version() {
  // A local static is initialised once even when several threads arrive together, so reports
  // running side by side on the pool can share it.
  static const std::string version = read_os_version();
  return version;
}

util::Json error_body(std::string_view error_type, std::string_view message) {
  util::Json body = util::Json::object();
  body["errorType"] = error_type;
  body["message"] = message;
  body["platform"] = "linux";
  body["appVersion"] = build::APP_VERSION;
  body["osVersion"] = os_version();
  return body;
}

void report_app_error(shell::App& app, const metrics::ErrorReport& report) {
  util::Json body = error_body("app_error", metrics::name(report.kind));
  util::Json context = util::Json::object();
  context["status"] = report.status ? util::Json(*report.status) : util::Json(nullptr);
  context["attempt"] = report.attempt ? util::Json(*report.attempt) : util::Json(nullptr);
  body["context"] = std::move(context);

  auto auth = app.state<cloud::AuthState>();
  auto api = app.state<cloud::Api>();
  if (!auth || !api) return;
  // Cloud off: no request, and no token refresh for one either.
  auto request = api->post_llm(APP_ERRORS_PATH);
  if (!request) return;
  auto token = auth->token();
  if (!token) return;
  if (!api->authorize(*request, *token)) return;
  request->header("Content-Type", "application/json");
  request->body = util::to_compact(body);
  request->timeout = std::chrono::seconds(5);
  (void)api->send(*request);
}

metrics::StartReport app_error_reporter(shell::App& app, util::Runtime& runtime) {
  // The report is copied into the task, since the sink's reference may be gone when the task runs.
  // The app and the runtime are held by reference: both must outlive this callable, and the app
  // also the tasks it queued.
  return [&app, &runtime](const metrics::ErrorReport& report) {
    (void)runtime.spawn_blocking([&app, report] { report_app_error(app, report); });
  };
}

}  // namespace quill::commands
