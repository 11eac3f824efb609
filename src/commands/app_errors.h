// The report of an app error to the cloud, started by the metric sink for each error it lets
// through, and the body that error reports share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/sink.h"
#include "util/json.h"
#include "util/runtime.h"

namespace quill::shell {
class App;
}

namespace quill::commands {

// The operating system's version: the distribution's VERSION_ID from os-release, else the
// kernel release. Worked out once per process.
const std::string& os_version();

// {"errorType", "message", "platform": "linux", "appVersion", "osVersion"}.
util::Json error_body(std::string_view error_type, std::string_view message);

// One report: the body with "context" {"status", "attempt"} (null when absent), posted with the
// user's token to "/v1/app/errors" under the API base with a 5 s time-out. It goes through the
// cloud client, so nothing is sent while Cloud is off; without a token nothing is sent either.
// The reply and every failure are dropped without a log line. Blocks; the sink starts it on the
// runtime.
void report_app_error(shell::App& app, const metrics::ErrorReport& report);

// What the metric sink is given to start reports: each runs as a detached task on `runtime`'s
// blocking pool.
metrics::StartReport app_error_reporter(shell::App& app, util::Runtime& runtime = util::runtime());

}  // namespace quill::commands
