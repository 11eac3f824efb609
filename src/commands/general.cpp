/*
 * Builds the feedback mail link, exports the recent part of the log, restarts the program and
 * writes some of the interface's log lines. For an export, the places supply folders and time,
 * both log files are read, and a filter dates each line by its first word and keeps those inside
 * the window; the result is written to the downloads folder and then shown. The busy check is the
 * state shared between callers: it is kept under a mutex and asked before a restart changes
 * anything.
 */
#include "commands/general.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include "ai/note_files.h"
#include "commands/app_errors.h"
#include "commands/commands_log.h"
#include "commands/log_commands.h"
#include "metrics/crash.h"
#include "quill/build_settings.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::commands {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Feedback mail

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The worst case, where each byte becomes three characters.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // A plain char may be signed, and shifting a negative value would index HEX outside its range.
    // As unsigned bytes, "·" (C2 B7) becomes "%C2%B7".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xf]);
    }
  }
  return out;
}

std::string system_text() {
#if defined(__x86_64__)
  constexpr std::string_view ARCH = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view ARCH = "aarch64";
#else
  constexpr std::string_view ARCH = "unknown";
#endif
  return fmt::format("linux {} ({})", os_version(), ARCH);
}

std::string feedback_link(std::string_view support, std::string_view version,
                          std::string_view system) {
  const std::string body =
      fmt::format("\n\nSent with: {}", fmt::format("{} {} · {}", "Quill", version, system));
  // Only the body is encoded here; `support` goes in as it is, so it must already be fit for a
  // link.
  return fmt::format("mailto:{}?subject={}%20feedback&body={}", support, "Quill",
                     percent_encode(body));
}

std::string feedback_link() {
  return feedback_link(build::SUPPORT_EMAIL, build::APP_VERSION, system_text());
}

// ---------------------------------------------------------------------------------------------
// Log export

namespace {

// Reads exactly `n` digits at `at` and fails if the text ends sooner. `out` may hold a partial
// number after a failure, so use it only on true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1, which must fall in era
  // -1 so that `yoe` is 399 and not negative.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 =
  // 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Tells whether a space starts at byte `i`, which must be inside `s`, and gives its length in
// bytes. `len` is 1 when there is none, so first_word moves on byte by byte.
bool is_space(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // The Unicode white space beyond ASCII that can start a line's first word boundary.
  static constexpr std::string_view WIDE[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto w : WIDE)
    if (s.substr(i, w.size()) == w) {
      len = w.size();
      return true;
    }
  return false;
}

// A blank line gives an empty word, which is no time stamp, so the line counts as untimed.
std::string_view first_word(std::string_view line) {
  std::size_t i = 0, len = 0;
  while (i < line.size() && is_space(line, i, len)) i += len;
  std::size_t end = i;
  while (end < line.size() && !is_space(line, end, len)) ++end;
  return line.substr(i, end - i);
}

}  // namespace

std::optional<std::int64_t> rfc3339_seconds(std::string_view w) {
  int year, month, day, hour, minute, second;
  // The length is checked before any fixed position is read. 20 is the shortest form, as in
  // "2024-05-01T10:00:00Z".
  if (!digits(w, 0, 4, year) || w.size() < 20 || w[4] != '-' || !digits(w, 5, 2, month) ||
      w[7] != '-' || !digits(w, 8, 2, day) || (w[10] != 'T' && w[10] != 't') ||
      !digits(w, 11, 2, hour) || w[13] != ':' || !digits(w, 14, 2, minute) || w[16] != ':' ||
      !digits(w, 17, 2, second))
    return std::nullopt;
  static constexpr int MONTH_DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes MONTH_DAYS, where February has 29 days and the leap
  // test refuses the 29th in other years. Second 60 is allowed for leap seconds: 23:59:60 gives
  // the same value as the next midnight.
  if (month < 1 || month > 12 || day < 1 || day > MONTH_DAYS[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::size_t i = 19;
  // Fractions are skipped, not rounded, so 10:00:00.999 counts as 10:00:00. A dot without digits
  // is refused.
  if (i < w.size() && w[i] == '.') {
    std::size_t j = i + 1;
    while (j < w.size() && w[j] >= '0' && w[j] <= '9') ++j;
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  std::int64_t offset = 0;
  if (i < w.size() && (w[i] == 'Z' || w[i] == 'z')) {
    ++i;
  } else if (i < w.size() && (w[i] == '+' || w[i] == '-')) {
    int oh, om;
    if (!digits(w, i + 1, 2, oh) || i + 3 >= w.size() || w[i + 3] != ':' ||
        !digits(w, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Subtracted at the end, since a positive offset is ahead of UTC: 12:00:00+02:00 gives 7200
    // and so 10:00:00 UTC.
    offset = (w[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  // The whole word must be used up; "2024-05-01T10:00:00Z]" is no time stamp.
  if (i != w.size()) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second - offset;
}

std::string recent_log_lines(const std::optional<std::string>& older,
                             const std::optional<std::string>& newer, std::int64_t cutoff) {
  std::string out;
  // Declared outside the loop over the files, so untimed lines at the top of the newer file follow
  // the last timed line of the older one. Untimed lines before the first stamp are dropped.
  bool keep = false;
  for (const auto* file : {&older, &newer}) {
    if (!*file) continue;
    const std::string text = util::to_utf8(util::to_u32(**file));
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      // With a cutoff of 1000, lines stamped 990, untimed, 1000, untimed keep only the last two.
      // An untimed line leaves `keep` as it was.
      if (auto at = rfc3339_seconds(first_word(line))) keep = *at >= cutoff;
      if (keep) {
        out.append(line);
        out.push_back('\n');
      }
    }
  }
  return out;
}

ExportPlaces ExportPlaces::of_system(std::string_view identifier) {
  ExportPlaces p;
  // Copies the identifier, because the function can outlive the view it was made from.
  p.log_folder = [id = std::string(identifier)]() -> std::optional<fs::path> {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative path is ignored, as the XDG base directory rules ask, and the folder under HOME
    // is used.
    if (state && *state == '/') return fs::path(state) / id;
    return fs::path(home) / ".local" / "state" / id;
  };
  p.downloads = []() -> std::expected<fs::path, std::string> {
    // GLib answers null when no such folder is configured.
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir)
      return fs::path(dir);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected("no home folder");
    // Without the desktop's folder list the Downloads folder is the usual one, made if missing.
    const fs::path downloads = fs::path(home) / "Downloads";
    // Taking the error code keeps a failure from throwing; the path is returned either way.
    std::error_code ec;
    fs::create_directories(downloads, ec);
    return downloads;
  };
  p.reveal = ai::notes_finalize::reveal_export;
  p.now = [] { return std::chrono::system_clock::now(); };
  return p;
}

std::expected<fs::path, std::string> export_logs(const ExportPlaces& places) {
  const auto folder = places.log_folder();
  if (!folder) return std::unexpected("No log folder");
  auto downloads = places.downloads();
  if (!downloads) return std::unexpected(downloads.error());
  const auto now = places.now();
  // An export at 12:00:00 keeps lines stamped from 11:30:00 on.
  const std::int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() -
      EXPORT_WINDOW.count();
  // Any read failure counts as a missing file, so with neither log readable the export is still
  // written, but empty.
  auto read = [&](const char* name) -> std::optional<std::string> {
    auto text = util::read_file(*folder / name);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  const std::string lines = recent_log_lines(read("larkwell.log.1"), read("larkwell.log"), cutoff);

  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  // Dashes stand in for the colon in the time. The stamp stops at minutes, so a second export
  // within the same minute gets the same name and replaces the first.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M", &local);
  const fs::path file = *downloads / fmt::format("{} log {}.txt", "Quill", stamp);
  // A rename replaces whatever is at that name, a link included, and never writes through it.
  if (auto written =
          util::write_atomic(file, lines, fs::perms::owner_read | fs::perms::owner_write);
      !written)
    return std::unexpected(written.error());
  if (places.reveal) places.reveal(file);
  return file;
}

// ---------------------------------------------------------------------------------------------
// Restart

namespace {
std::mutex busy_mutex;
std::function<bool()> busy_check;
}  // namespace

void set_busy_check(std::function<bool()> check) {
  std::lock_guard lock(busy_mutex);
  busy_check = std::move(check);
}

bool recording_busy() {
  // The check is copied under the lock but called after it is released, so it may take its own
  // lock without a deadlock against set_busy_check. A replaced check can therefore still be
  // running, and what it captures must stay valid that long.
  std::function<bool()> check;
  {
    std::lock_guard lock(busy_mutex);
    check = busy_check;
  }
  return check && check();
}

std::expected<void, std::string> restart_app(shell::App& app,
                                             const std::optional<fs::path>& app_data) {
  // Comes before the marker is touched, so a refused restart leaves everything as it was.
  if (recording_busy()) return std::unexpected(std::string(STOP_RECORDING_FIRST));
  if (app_data) metrics::clean_exit(*app_data);
  app.restart();
  return {};
}

std::string reexecute(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow from `args`, which outlives the call; execv doesn't change the strings, so
  // the cast does no harm. The list must end with a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  // Reached only if execv failed, and errno is read before another call can change it.
  return std::strerror(errno);
}

// ---------------------------------------------------------------------------------------------
// The interface's log lines

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // Steps over a lead byte and then its continuation bytes (10xxxxxx), so a character is never
    // cut in half: two characters of "é€a" are 2 + 3 = 5 bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

void log_notes_start(std::uint64_t total, std::uint64_t mic, std::uint64_t engine,
                     std::uint64_t window) {
  log()->info("notes: start took {} ms (mic {}, engine {}, window {})", total, mic, engine, window);
}

void log_shortcut_refused(std::string_view action, std::string_view key, std::string_view error) {
  auto l = log();
  // Spares cutting and converting three texts when warnings are off.
  if (!l->should_log(spdlog::level::warn)) return;
  // The limit of 100 characters applies to the incoming text, before page_text sees it.
  l->warn("shortcut refused: {} {} ({})", page_text(first_chars(action, 100)),
          page_text(first_chars(key, 100)), page_text(first_chars(error, 100)));
}

void log_tour_fallback(std::string_view target) {
  log()->warn("tour: no {} on screen, card centred", page_text(target));
}

}  // namespace quill::commands
