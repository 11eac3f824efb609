#include "util/log.h"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace quill::util {
namespace {

TEST(LogTest, TargetNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"notes", "larkwell_desktop::notes"},
      {"larkwell_desktop::panic", "larkwell_desktop::panic"},
      {"larkwell", "larkwell"},
      {"engine::stt", "engine::stt"},
  };
  for (const auto& [module, target] : cases) {
    EXPECT_EQ(log_target(module), target);
    EXPECT_EQ(logger(module)->name(), target);
  }
  EXPECT_EQ(logger("notes"), logger("larkwell_desktop::notes"));  // one logger per target
}

TEST(LogTest, EarlyLoggersUseSinksInstalledLaterWithPerTargetLevels) {
  auto early = logger("log-test-early");
  auto other = logger("log-test-other");
  LogCapture outer;  // keeps the suite's sinks safe; restored at the end

  auto stream = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  sink->set_pattern("%l %n %v");
  install_log_sinks({sink}, [](std::string_view target) {
    return target == "larkwell_desktop::log-test-early" ? spdlog::level::debug
                                                        : spdlog::level::warn;
  });
  early->debug("shown {}", 1);
  other->info("hidden");
  other->warn("shown {}", 2);
  auto later = logger("log-test-later");  // created after the install: same sinks and rule
  later->info("hidden too");
  later->error("shown {}", 3);
  EXPECT_TRUE(log_enabled("log-test-early", spdlog::level::debug));
  EXPECT_FALSE(log_enabled("log-test-other", spdlog::level::info));

  EXPECT_EQ(stream->str(),
            "debug larkwell_desktop::log-test-early shown 1\n"
            "warning larkwell_desktop::log-test-other shown 2\n"
            "error larkwell_desktop::log-test-later shown 3\n");
  EXPECT_TRUE(outer.lines().empty());
}

TEST(LogTest, CaptureRestoresThePreviousSinks) {
  LogCapture outer;
  auto log = logger("log-test-capture");
  {
    LogCapture inner(spdlog::level::info);
    log->debug("below the capture level");
    log->info("to inner");
    EXPECT_EQ(inner.lines(),
              std::vector<std::string>{"info larkwell_desktop::log-test-capture to inner"});
  }
  log->debug("to outer");
  EXPECT_EQ(outer.lines(),
            std::vector<std::string>{"debug larkwell_desktop::log-test-capture to outer"});
  EXPECT_TRUE(outer.contains("to outer"));
  EXPECT_EQ(outer.count("log-test-capture"), 1u);
}

// A bare spdlog call reaches the installed sinks under the root target, with its level rule,
// instead of spdlog's own console logger.
TEST(LogTest, SpdlogsDefaultLoggerSharesTheInstalledSinks) {
  LogCapture capture(spdlog::level::info);
  spdlog::info("stray {}", 1);
  spdlog::debug("below the level");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"info larkwell_desktop stray 1"});
  EXPECT_EQ(spdlog::default_logger(), logger("larkwell_desktop"));
}

TEST(LogTest, OutsideTextIsWrittenAsOneLineOfText) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, a path C:\\x and ünïcödé ☕ 日本",
       "plain text, a path C:\\x and ünïcödé ☕ 日本"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\u0000esc\\u001b[31mdel\\u007f"},
      // C1 controls (NEL, CSI), the line separator and a right-to-left override.
      {"\u0085\u009b\u2028\u202e", "\\u0085\\u009b\\u2028\\u202e"},
      // Not UTF-8: a stray continuation byte, an overlong "/", a cut-off sequence, a surrogate.
      {"\x80 \xc0\xaf \xe2\x98 \xed\xa0\x80", "\\x80 \\xc0\\xaf \\xe2\\x98 \\xed\\xa0\\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_log_text(in), out) << in;
}

// Every line written through a logger, whatever the call site put in: a link carrying a line
// feed can't add a line of its own, and the line keeps its own ending.
TEST(LogTest, TheSinksGetTheMessageEscaped) {
  LogCapture outer;
  auto stream = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  sink->set_pattern("%l %n %v");
  install_log_sinks({sink}, nullptr);
  logger("log-test-escape")
      ->info("deep link: {}",
             "larkwell://x/y\r\n2025-01-01 info larkwell_desktop: sign-in: signed in");
  EXPECT_EQ(stream->str(),
            "info larkwell_desktop::log-test-escape deep link: larkwell://x/y\\r\\n2025-01-01 info "
            "larkwell_desktop: sign-in: signed in\n");
}

}  // namespace
}  // namespace quill::util
