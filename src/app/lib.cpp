#include "app/lib.h"

#include <curl/curl.h>

#include <cstdio>

#include "app/log_setup.h"
#include "app/perf.h"
#include "quill/build_settings.h"
#include "util/log.h"

namespace quill::app {

int run() {
  // The process-wide TLS set-up that every HTTPS connection uses; done once, before any thread.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "quill: could not set up TLS for the process\n");
    return 101;
  }
  perf::launch_instant();
  install_log(LogEnv::from_process());

  auto log = util::logger("app");
  log->info("startup: quill {} starting", build::APP_VERSION);
  log->info("startup: the desktop window is not built yet; exiting");
  std::printf("Quill %s: the desktop window is not built yet.\n", build::APP_VERSION);
  return 0;
}

}  // namespace quill::app
