/*
 * Checks the guard with a table of addresses and then looks at what a refusal writes to the log.
 * The refused entries mostly differ from an allowed one in a single part, such as the host, user
 * or port, so a failure points to the comparison that broke.
 */
#include "app/nav_guard.h"

#include <gtest/gtest.h>

#include "util/log.h"

namespace quill::app {
namespace {

TEST(NavGuard, AllowsOnlyBlankAndPackedPages) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"about:blank", true},
      {"about:blank#top", false},
      {"about:blank?x=1", false},
      {"about:srcdoc", false},
      {"about:config", false},
      {"quill://localhost/", true},
      {"quill://localhost/index.html?view=main#x", true},
      {"quill://localhost", true},
      {"QUILL://localhost/index.html", true},  // the scheme is compared lower-cased
      {"quill://LOCALHOST/", false},
      {"quill://other/", false},
      {"quill://localhost.evil.com/", false},
      {"quill://user@localhost/", false},
      {"quill://user:pw@localhost/", false},
      {"quill://@localhost/", false},
      {"quill://localhost:8080/", false},
      // The shell serves nothing over http(s), so the local host name is refused too.
      {"https://quill.localhost/", false},
      {"http://quill.localhost:1420/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"", false},
      {"localhost/index.html", false},
  };
  // Prints the address on failure, since all cases share this line.
  for (const auto& c : cases) EXPECT_EQ(nav_guard(c.url), c.allowed) << c.url;
}

TEST(NavGuard, RefusalLogsTheSchemeOnly) {
  // Must exist before the call, so that the warning is captured.
  util::LogCapture capture;
  EXPECT_FALSE(nav_guard("https://example.com/secret?token=abc"));
  EXPECT_TRUE(capture.contains("navigation refused: https"));
  // Looks through every captured line, so the host or query can't slip out in another message
  // either.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("example.com"), std::string::npos) << line;
    EXPECT_EQ(line.find("token"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quill::app
