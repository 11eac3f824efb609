/*
 * Answers three questions about stored meetings (a filtered list, a text search and one meeting in
 * full) by checking JSON arguments, running SQL and building a JSON result. Each tool reads its
 * arguments through the args helpers before it prepares a statement, so bad input ends in a
 * refusal with a readable message, while a failed statement ends in a database error. Rows are
 * then read column by column and turned into JSON, with the shared helpers for dates, lengths and
 * stored lists giving the same values the same form in every tool. No state is kept here between
 * calls beyond what the connection holds.
 */
#include "mcp/meeting_tools.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "store/notes_output.h"
#include "store/notes_store.h"
#include "util/ascii.h"
#include "util/text.h"

namespace quill::mcp {

namespace args {

// An explicit null counts as an argument that was not given, and so does everything when args is
// not an object. The pointer looks into args, so it is good only while args lives unchanged.
const Json* find(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// Integers only: 5 is accepted, while 5.0 and "5" give no value.
std::optional<std::int64_t> whole_number(const Json& v) {
  // Unsigned comes first because the JSON library also calls unsigned numbers integers. Read
  // straight as signed, a value above the signed maximum would wrap to a negative one.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Too large is not an error, too small is. With a fallback of 20 and a maximum of 50, a missing
// limit gives 20, 500 gives 50, and 0 or "7" is refused.
std::expected<std::int64_t, std::string> limit(const Json& args, std::int64_t fallback,
                                               std::int64_t maximum) {
  const Json* v = find(args, "limit");
  if (v == nullptr) return fallback;
  const auto n = whole_number(*v);
  if (!n || *n < 1) return std::unexpected("limit must be a whole number of 1 or more.");
  return std::min(*n, maximum);
}

// The two layers mean different things: the outer error is a value of the wrong type, the inner
// empty optional is an argument that was not given. An empty string is a given value and comes
// back as one.
std::expected<std::optional<std::string>, std::string> text(const Json& args,
                                                            std::string_view name) {
  const Json* v = find(args, name);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(fmt::format("{} must be text.", name));
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace args

namespace {

// Every meeting query counts voices the same way as the desktop application's meeting list: the
// microphone is one voice, other lines count by speaker number, unnumbered ones as one more.
constexpr std::string_view SPEAKER_COUNT =
    "(SELECT COUNT(DISTINCT CASE WHEN s.stream = 'mic' THEN 0 ELSE COALESCE(s.speaker, -1) END) "
    "FROM segments s WHERE s.note_id = n.id)";

// Returns from the function that uses it, so it fits only where a ToolResult is returned. The
// do/while makes it one statement, which lets it stand after an if without braces.
#define TRY_SQL(expr)                                             \
  do {                                                            \
    if (auto r_ = (expr); !r_) return ToolResult::db(r_.error()); \
  } while (0)

// Reads a stored JSON array of strings. Missing text, text that doesn't parse and JSON that isn't
// an array all give an empty list, so callers can't tell these from a list with nothing in it.
std::vector<std::string> string_list(const std::optional<std::string>& stored) {
  std::vector<std::string> out;
  if (!stored) return out;
  const auto parsed = util::parse(*stored);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& e : *parsed) {
    // One element of another type discards the whole list, including the strings already
    // collected, so a caller gets all entries or none.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The stored action items; anything that doesn't read as a list of them counts as none.
std::vector<store::ActionItem> action_items(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto list = store::ActionItem::list_from_json(*stored);
  if (!list) return {};
  return std::move(*list);
}

// Keeps missing and empty apart: no value becomes null, an empty text stays an empty string.
Json json_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A meeting's length in whole seconds; null while it is unknown (kept for audio that couldn't be
// measured yet), never a 0 it doesn't have.
Json duration_json(bool pending, std::int64_t duration_s, std::int64_t speakers) {
  return store::length_unknown(pending, duration_s, speakers) ? Json(nullptr) : Json(duration_s);
}

// In UTF-8 every byte of a multi-byte character is 0x80 or more. The cast matters where char is
// signed, because such bytes would otherwise compare as negative and pass.
bool ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Unicode lower case; plain ASCII text (the usual case) without the round trip through ICU.
std::string lower(std::string_view text) {
  if (!ascii(text)) return util::to_lower(text);
  return util::ascii_lower(text);
}

// Whether a stored JSON text may hold a string that contains `needle` (lower case). Without
// escapes every string's characters stand in the text as they are, so when its lower case lacks
// the needle, none of its strings has it and it needn't be parsed.
bool may_hold(const std::optional<std::string>& stored, std::string_view needle) {
  if (!stored) return false;
  return stored->find('\\') != std::string::npos ||
         lower(*stored).find(needle) != std::string::npos;
}

// Makes a LIKE pattern that finds the query anywhere, with its own wildcards taken literally:
// 50%_a becomes %50\%\_a%. This works only in SQL that declares the backslash with ESCAPE.
std::string like_pattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// The query as one quoted full-text phrase: every character literal, quotes doubled.
std::string fts_phrase(std::string_view query) {
  std::string out = "\"";
  for (char c : query) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Checks against the Gregorian calendar: February 29 passes for 2024 and 2000 but fails for 1900.
bool valid_date(int y, int m, int d) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it is used as an index into DAYS.
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int max = DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

}  // namespace

// Gives local time with its UTC offset, such as 2024-03-05T09:07:02+01:00, and adds milliseconds
// only when they aren't zero. The result is null when the time can't be converted or its year
// doesn't fit four digits.
Json local_time_text(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  std::int64_t frac = ms % 1000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 ms, secs
  // is 0 and frac is -1; the correction makes them -1 and 999, the last millisecond before the
  // epoch.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return nullptr;
  const long year = static_cast<long>(tm.tm_year) + 1900;
  // The year is written with exactly four digits, so a longer one would silently lose its leading
  // digit.
  if (year < 0 || year > 9999) return nullptr;
  const long offset_min = tm.tm_gmtoff / 60;
  const char sign = offset_min < 0 ? '-' : '+';
  // The sign is split off before dividing, since digits() can't write negative numbers. An offset
  // of -210 minutes becomes a minus sign, then 210 / 60 = 3 and 210 % 60 = 30, so -03:30.
  const long abs_off = offset_min < 0 ? -offset_min : offset_min;
  // Written digit by digit: this runs for every meeting of every answer.
  std::string out;
  // The longest form: 19 characters of date and time, 4 for the milliseconds and 6 for the offset.
  out.reserve(29);
  // Fills from the right and pads with zeros, so 7 at width 2 gives 07. The width must not exceed
  // the 8 bytes of buf, and digits beyond the width are dropped.
  const auto digits = [&out](long v, int width) {
    char buf[8];
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
    out.append(buf, static_cast<std::size_t>(width));
  };
  digits(year, 4);
  out.push_back('-');
  digits(tm.tm_mon + 1, 2);
  out.push_back('-');
  digits(tm.tm_mday, 2);
  out.push_back('T');
  digits(tm.tm_hour, 2);
  out.push_back(':');
  digits(tm.tm_min, 2);
  out.push_back(':');
  digits(tm.tm_sec, 2);
  if (frac != 0) {
    out.push_back('.');
    digits(static_cast<long>(frac), 3);
  }
  out.push_back(sign);
  digits(abs_off / 60, 2);
  out.push_back(':');
  digits(abs_off % 60, 2);
  return out;
}

// Turns a date into the instant of its local midnight, in milliseconds, moved by extra_days
// calendar days. Adding 24 hours to the instant instead would miss midnight on days when the
// clocks change.
std::expected<std::int64_t, std::string> day_start_ms(std::string_view text, int extra_days) {
  const auto refusal = [&] { return fmt::format("\"{}\" is not a date; use YYYY-MM-DD.", text); };
  // Reads text without a bounds check, so it may be called only once the length is known to be 10.
  const auto digits = [&](std::size_t from, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y = 0, m = 0, d = 0;
  // The order counts: the length guards the indexing after it, and the three numbers must be read
  // before valid_date sees them.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(0, 4, y) ||
      !digits(5, 2, m) || !digits(8, 2, d) || !valid_date(y, m, d)) {
    return std::unexpected(refusal());
  }
  // Move by whole calendar days on the wall clock first, then find that midnight's instant.
  std::tm wall{};
  wall.tm_year = y - 1900;
  wall.tm_mon = m - 1;
  // The day may run past the end of the month; timegm carries it over. December 31 with one extra
  // day is day 32, which becomes January 1 of the next year. UTC has no clock changes to disturb
  // the sum.
  wall.tm_mday = d + extra_days;
  std::time_t as_utc = timegm(&wall);
  std::tm day{};
  gmtime_r(&as_utc, &day);

  std::optional<std::time_t> best;
  // Where clocks go back over midnight, that midnight happens twice, and -1 leaves the choice to
  // the C library. Asking for standard and summer time as well brings up both instants, and the
  // earlier one is kept so that the day is covered from its start.
  for (int dst : {-1, 0, 1}) {
    std::tm probe = day;
    probe.tm_hour = probe.tm_min = probe.tm_sec = 0;
    probe.tm_isdst = dst;
    const std::time_t t = std::mktime(&probe);
    // This is how mktime reports failure.
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (localtime_r(&t, &back) == nullptr) continue;
    // With a flag that doesn't apply on that day, mktime shifts the time, often by an hour.
    // Reading the instant back and comparing it with the wanted midnight throws such results out.
    if (back.tm_year == day.tm_year && back.tm_mon == day.tm_mon && back.tm_mday == day.tm_mday &&
        back.tm_hour == 0 && back.tm_min == 0 && back.tm_sec == 0) {
      if (!best || t < *best) best = t;
    }
  }
  if (!best) return std::unexpected(refusal());
  return static_cast<std::int64_t>(*best) * 1000;
}

// Cuts up to 160 characters around the first hit, starting at most 60 before it, with an ellipsis
// at each end where text was left out. The needle must already be lower case, since only the text
// is lowered here. No hit gives no value, which lets callers try the next field.
std::optional<std::string> snippet(std::string_view text, std::string_view needle) {
  static constexpr std::size_t BEFORE = 60;
  static constexpr std::size_t WINDOW = 160;
  const std::string lowered = lower(text);
  const auto pos = lowered.find(needle);
  if (pos == std::string::npos) return std::nullopt;
  std::size_t start = 0;
  // For a hit at 100 in a text of 300, start is 40, the window covers 40 to 199, and both ends get
  // an ellipsis.
  if (ascii(text)) {
    // One byte per character: the window is cut from the text as it is.
    start = pos > BEFORE ? pos - BEFORE : 0;
    std::string out = start > 0 ? "\u2026" : "";
    out += util::trim(text.substr(start, WINDOW));
    if (start + WINDOW < text.size()) out += "\u2026";
    return out;
  }
  // Only when lower-casing kept every byte in place does the hit's position carry over.
  if (lowered.size() == text.size() && pos < text.size() &&
      (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
    // The hit's position is in bytes but the window below counts characters, so the characters
    // before the hit are counted. When the check above fails, start stays 0 and the snippet is the
    // beginning of the text.
    const std::size_t c = util::char_count(text.substr(0, pos));
    start = c > BEFORE ? c - BEFORE : 0;
  }
  // Cutting in UTF-32 keeps the window from splitting a multi-byte character.
  const std::u32string chars = util::to_u32(text);
  const std::string piece = util::trim(
      util::to_utf8(std::u32string_view(chars).substr(std::min(start, chars.size()), WINDOW)));
  std::string out;
  if (start > 0) out += "\u2026";
  out += piece;
  if (start + WINDOW < chars.size()) out += "\u2026";
  return out;
}

// Joins lines with newlines up to TRANSCRIPT_LIMIT characters, counted as characters and not
// bytes. Only the first line can be cut in the middle; later ones go in whole or not at all.
Transcript transcript_text(const std::vector<std::string>& lines) {
  Transcript t;
  if (lines.empty()) return t;
  const std::size_t first = util::char_count(lines.front());
  // A first line that is too long on its own is shortened, so that the transcript isn't empty.
  if (first > TRANSCRIPT_LIMIT) {
    // The view points into a temporary string that lasts until the end of this statement, so the
    // cut and the conversion back have to stay in one expression.
    t.text =
        util::to_utf8(std::u32string_view(util::to_u32(lines.front())).substr(0, TRANSCRIPT_LIMIT));
    t.cut = true;
    return t;
  }
  t.text = lines.front();
  std::size_t count = first;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t n = util::char_count(lines[i]);
    // The extra 1 is the newline. If the limit were 10, lines of 4 and 5 would fit exactly (4 + 1
    // + 5) and a third would be left out. Stopping at the first line that doesn't fit leaves no
    // gap in the middle.
    if (count + 1 + n > TRANSCRIPT_LIMIT) {
      t.cut = true;
      break;
    }
    t.text.push_back('\n');
    t.text += lines[i];
    count += 1 + n;
  }
  return t;
}

// Lists meetings newest first, optionally narrowed by a date range and a project name.
ToolResult list_meetings(sql::Connection& db, const Json& arguments) {
  // Within this function lower is this bound and hides the helper of the same name.
  std::optional<std::int64_t> lower, upper;
  auto since = args::text(arguments, "since");
  if (!since) return ToolResult::refused(since.error());
  if (*since) {
    auto ms = day_start_ms(**since, 0);
    if (!ms) return ToolResult::refused(ms.error());
    lower = *ms;
  }
  auto until = args::text(arguments, "until");
  if (!until) return ToolResult::refused(until.error());
  if (*until) {
    // The extra day makes the bound the midnight after the given date. The query compares with
    // less-than, so a meeting late on that date still counts.
    auto ms = day_start_ms(**until, 1);
    if (!ms) return ToolResult::refused(ms.error());
    upper = *ms;
  }
  auto project = args::text(arguments, "project");
  if (!project) return ToolResult::refused(project.error());
  auto limit = args::limit(arguments, 20, 50);
  if (!limit) return ToolResult::refused(limit.error());

  // Prepared once and run again for each meeting found.
  auto projects = db.prepare_kept(
      "SELECT p.name FROM note_projects np JOIN projects p ON p.id = np.project_id "
      "WHERE np.note_id = ?1 ORDER BY p.name COLLATE BINARY");
  if (!projects) return ToolResult::db(projects.error());
  // A parameter that is NULL switches its filter off. Both levels are sorted, the inner one to
  // choose which rows survive the limit, the outer one because a subquery's order isn't guaranteed
  // to carry over. The id settles equal start times. SPEAKER_COUNT refers to n.id, so the subquery
  // must keep the name n.
  auto notes = db.prepare_kept(
      // Voices are counted only for the rows that survive the limit: SQLite would otherwise
      // work out the select list for every meeting before sorting.
      fmt::format("SELECT n.id, n.title, n.started_at, n.duration_s, n.status, {}, {} FROM ("
                  "SELECT id, title, started_at, ended_at, duration_s, status FROM notes m "
                  "WHERE (?1 IS NULL OR m.started_at >= ?1) "
                  "AND (?2 IS NULL OR m.started_at < ?2) "
                  "AND (?3 IS NULL OR EXISTS (SELECT 1 FROM note_projects np "
                  "JOIN projects p ON p.id = np.project_id "
                  "WHERE np.note_id = m.id AND p.name = ?3 COLLATE NOCASE)) "
                  "ORDER BY m.started_at DESC, m.id DESC LIMIT ?4) n "
                  "ORDER BY n.started_at DESC, n.id DESC",
                  SPEAKER_COUNT, store::LENGTH_PENDING_SQL));
  if (!notes) return ToolResult::db(notes.error());
  TRY_SQL(notes->bind(1, lower));
  TRY_SQL(notes->bind(2, upper));
  TRY_SQL(notes->bind(3, *project));
  TRY_SQL(notes->bind(4, *limit));

  struct Row {
    std::int64_t id, started_at, duration_s, speakers;
    std::string title, status;
    bool length_pending;
  };
  std::vector<Row> rows;
  for (;;) {
    auto more = notes->step();
    if (!more) return ToolResult::db(more.error());
    if (!*more) break;
    Row r{};
    // The column numbers follow the select list; 5 and 6 are the two inserted expressions.
    auto id = notes->int64(0);
    auto title = notes->text(1);
    auto started = notes->int64(2);
    auto duration = notes->int64(3);
    auto status = notes->text(4);
    auto speakers = notes->int64(5);
    auto pending = notes->flag(6);
    if (!id) return ToolResult::db(id.error());
    if (!title) return ToolResult::db(title.error());
    if (!started) return ToolResult::db(started.error());
    if (!duration) return ToolResult::db(duration.error());
    if (!status) return ToolResult::db(status.error());
    if (!speakers) return ToolResult::db(speakers.error());
    if (!pending) return ToolResult::db(pending.error());
    // Filled by position, and the first four fields share a type, so a changed order would still
    // compile and mix up the values.
    rows.push_back(
        Row{*id, *started, *duration, *speakers, std::move(*title), std::move(*status), *pending});
  }

  Json meetings = Json::array();
  for (auto& r : rows) {
    // SQLite refuses new bindings on a statement that has been stepped, so the reset must come
    // before the bind.
    projects->reset();
    TRY_SQL(projects->bind(1, r.id));
    Json names = Json::array();
    for (;;) {
      auto more = projects->step();
      if (!more) return ToolResult::db(more.error());
      if (!*more) break;
      auto name = projects->text(0);
      if (!name) return ToolResult::db(name.error());
      names.push_back(std::move(*name));
    }
    Json m = Json::object();
    m["id"] = r.id;
    m["title"] = std::move(r.title);
    m["date"] = local_time_text(r.started_at);
    m["duration_s"] = duration_json(r.length_pending, r.duration_s, r.speakers);
    m["status"] = std::move(r.status);
    m["projects"] = std::move(names);
    m["speakers"] = r.speakers;
    meetings.push_back(std::move(m));
  }
  Json out = Json::object();
  out["meetings"] = std::move(meetings);
  return ToolResult::ok(std::move(out));
}

// Works in two stages: SQL picks the meetings that match, then each one's fields are searched
// again here for a piece of text to show.
ToolResult search_meetings(sql::Connection& db, const Json& arguments) {
  auto query = args::text(arguments, "query");
  if (!query) return ToolResult::refused(query.error());
  auto limit = args::limit(arguments, 5, 10);
  if (!limit) return ToolResult::refused(limit.error());
  // A query of nothing but blanks is treated like a missing one; as a pattern it would match far
  // too much.
  const std::string trimmed = *query ? util::trim(**query) : std::string();
  if (trimmed.empty()) return ToolResult::refused("query is required.");
  const std::string pattern = like_pattern(trimmed);
  const std::string needle = lower(trimmed);

  // Three characters or more go through the store's trigram indexes (plus the few lines added
  // since the store's last indexing batch, read directly). The indexes fold case further than
  // LIKE does, so they only pick candidates, and LIKE decides as it always has: the answer is the
  // same as a scan of every line. Shorter queries (and a file the app has not upgraded yet) scan.
  std::optional<sql::Statement> indexed;
  // The length is in characters, not bytes: two accented letters take four bytes but are still too
  // short for a trigram.
  if (util::char_count(trimmed) >= 3 && trimmed.find('\0') == std::string::npos) {
    // UNION rather than UNION ALL drops repeated ids, so a meeting with many matching lines is
    // listed once. Lines with an id above lines_upto are the ones read directly.
    auto s = db.prepare_kept(
        "WITH line_hits AS MATERIALIZED (SELECT s.note_id AS id FROM line_search f "
        "JOIN segments s ON s.id = f.rowid WHERE line_search MATCH ?3 "
        "AND COALESCE(s.clean_text, s.raw_text) LIKE ?1 ESCAPE '\\' "
        "UNION SELECT note_id FROM segments WHERE id > (SELECT lines_upto FROM search_state) "
        "AND COALESCE(clean_text, raw_text) LIKE ?1 ESCAPE '\\'), "
        "note_hits AS MATERIALIZED (SELECT n.id AS id FROM note_search f "
        "JOIN notes n ON n.id = f.rowid LEFT JOIN note_outputs o ON o.note_id = n.id "
        "WHERE note_search MATCH ?3 AND (n.title LIKE ?1 ESCAPE '\\' "
        "OR o.overview LIKE ?1 ESCAPE '\\' OR o.summary LIKE ?1 ESCAPE '\\' "
        "OR o.decisions LIKE ?1 ESCAPE '\\' OR o.action_items LIKE ?1 ESCAPE '\\')) "
        "SELECT n.id, n.title, n.started_at, o.overview, o.summary, o.decisions, o.action_items "
        "FROM notes n LEFT JOIN note_outputs o ON o.note_id = n.id "
        "WHERE n.id IN (SELECT id FROM line_hits UNION SELECT id FROM note_hits) "
        "ORDER BY n.started_at DESC, n.id DESC LIMIT ?2");
    // A failed prepare isn't reported: the scan below takes over, as it does when the index tables
    // don't exist. An error while stepping the indexed statement is still returned.
    if (s) indexed.emplace(std::move(*s));
  }
  // Moving the statement out doesn't empty the optional, so indexed still tells further down which
  // of the two statements was chosen.
  auto matches = indexed
                     ? std::expected<sql::Statement, sql::Error>(std::move(*indexed))
                     : db.prepare_kept(
                           "SELECT n.id, n.title, n.started_at, o.overview, o.summary, "
                           "o.decisions, o.action_items "
                           "FROM notes n LEFT JOIN note_outputs o ON o.note_id = n.id "
                           "WHERE n.title LIKE ?1 ESCAPE '\\' OR o.overview LIKE ?1 ESCAPE '\\' "
                           "OR o.summary LIKE ?1 ESCAPE '\\' OR o.decisions LIKE ?1 ESCAPE '\\' "
                           "OR o.action_items LIKE ?1 ESCAPE '\\' "
                           "OR EXISTS (SELECT 1 FROM segments s WHERE s.note_id = n.id "
                           "AND COALESCE(s.clean_text, s.raw_text) LIKE ?1 ESCAPE '\\') "
                           "ORDER BY n.started_at DESC, n.id DESC LIMIT ?2");
  if (!matches) return ToolResult::db(matches.error());
  TRY_SQL(matches->bind(1, std::string_view(pattern)));
  TRY_SQL(matches->bind(2, *limit));
  const std::string phrase = fts_phrase(trimmed);
  // Only the indexed statement has a third parameter; binding it on the scan would fail.
  if (indexed) TRY_SQL(matches->bind(3, std::string_view(phrase)));

  struct Row {
    std::int64_t id, started_at;
    std::string title;
    std::optional<std::string> overview, summary, decisions, action_items;
  };
  std::vector<Row> rows;
  for (;;) {
    auto more = matches->step();
    if (!more) return ToolResult::db(more.error());
    if (!*more) break;
    auto id = matches->int64(0);
    auto title = matches->text(1);
    auto started = matches->int64(2);
    auto overview = matches->opt_text(3);
    auto summary = matches->opt_text(4);
    auto decisions = matches->opt_text(5);
    auto items = matches->opt_text(6);
    if (!id) return ToolResult::db(id.error());
    if (!title) return ToolResult::db(title.error());
    if (!started) return ToolResult::db(started.error());
    if (!overview) return ToolResult::db(overview.error());
    if (!summary) return ToolResult::db(summary.error());
    if (!decisions) return ToolResult::db(decisions.error());
    if (!items) return ToolResult::db(items.error());
    rows.push_back(Row{*id, *started, std::move(*title), std::move(*overview), std::move(*summary),
                       std::move(*decisions), std::move(*items)});
  }

  // The earliest matching line by time, with the id settling ties. It is run only for meetings
  // whose other fields gave no snippet.
  auto line = db.prepare_kept(
      "SELECT COALESCE(clean_text, raw_text) FROM segments WHERE note_id = ?1 "
      "AND COALESCE(clean_text, raw_text) LIKE ?2 ESCAPE '\\' ORDER BY start_ms, id LIMIT 1");
  if (!line) return ToolResult::db(line.error());

  Json found = Json::array();
  for (auto& r : rows) {
    // The fields are tried from the title down to the spoken lines and the first hit wins. The
    // title is moved into the answer further down, so it has to be searched before that.
    std::optional<std::string> snip = snippet(r.title, needle);
    if (!snip && r.overview) snip = snippet(*r.overview, needle);
    if (!snip && may_hold(r.summary, needle))
      for (const auto& s : string_list(r.summary)) {
        // Without this stop, the next entry without a hit would overwrite the snippet already
        // found.
        if (snip) break;
        snip = snippet(s, needle);
      }
    if (!snip && may_hold(r.decisions, needle))
      for (const auto& s : string_list(r.decisions)) {
        if (snip) break;
        snip = snippet(s, needle);
      }
    // Only an item's text is searched, though the SQL matched the whole stored JSON. A hit
    // elsewhere in that JSON gives no snippet here.
    if (!snip && may_hold(r.action_items, needle))
      for (const auto& item : action_items(r.action_items)) {
        if (snip) break;
        snip = snippet(item.text, needle);
      }
    if (!snip) {
      line->reset();
      TRY_SQL(line->bind(1, r.id));
      TRY_SQL(line->bind(2, std::string_view(pattern)));
      auto more = line->step();
      if (!more) return ToolResult::db(more.error());
      if (*more) {
        auto text = line->text(0);
        if (!text) return ToolResult::db(text.error());
        snip = snippet(*text, needle);
      }
    }
    Json m = Json::object();
    m["id"] = r.id;
    m["title"] = std::move(r.title);
    m["date"] = local_time_text(r.started_at);
    // Null when the meeting matched but none of the searched texts gave a piece to show.
    m["snippet"] = json_or_null(snip);
    found.push_back(std::move(m));
  }
  Json out = Json::object();
  out["matches"] = std::move(found);
  return ToolResult::ok(std::move(out));
}

// Returns one meeting with its notes, and its transcript only on request.
ToolResult get_meeting(sql::Connection& db, const Json& arguments) {
  const Json* id_arg = args::find(arguments, "id");
  const auto id = id_arg ? args::whole_number(*id_arg) : std::nullopt;
  // A missing id and one of the wrong type get the same refusal.
  if (!id) return ToolResult::refused("id must be a whole number.");
  bool include_transcript = false;
  if (const Json* t = args::find(arguments, "include_transcript")) {
    if (!t->is_boolean()) return ToolResult::refused("include_transcript must be true or false.");
    include_transcript = t->get<bool>();
  }

  // The left join keeps a meeting that has no outputs yet; its output columns then read as NULL.
  auto note = db.prepare_kept(
      fmt::format("SELECT n.title, n.type, n.started_at, n.duration_s, n.status, {}, "
                  "o.overview, o.summary, o.decisions, o.action_items, o.open_questions, {} "
                  "FROM notes n LEFT JOIN note_outputs o ON o.note_id = n.id WHERE n.id = ?1",
                  SPEAKER_COUNT, store::LENGTH_PENDING_SQL));
  if (!note) return ToolResult::db(note.error());
  TRY_SQL(note->bind(1, *id));
  auto row = note->step();
  if (!row) return ToolResult::db(row.error());
  // An unknown id is the caller's mistake, so it is a refusal and not a database error.
  if (!*row) return ToolResult::refused(fmt::format("No meeting with id {}.", *id));
  auto title = note->text(0);
  auto type = note->opt_text(1);
  auto started = note->int64(2);
  auto duration = note->int64(3);
  auto status = note->text(4);
  auto speakers = note->int64(5);
  auto overview = note->opt_text(6);
  auto summary = note->opt_text(7);
  auto decisions = note->opt_text(8);
  auto items = note->opt_text(9);
  auto questions = note->opt_text(10);
  auto pending = note->flag(11);
  if (!title) return ToolResult::db(title.error());
  if (!type) return ToolResult::db(type.error());
  if (!started) return ToolResult::db(started.error());
  if (!duration) return ToolResult::db(duration.error());
  if (!status) return ToolResult::db(status.error());
  if (!speakers) return ToolResult::db(speakers.error());
  if (!overview) return ToolResult::db(overview.error());
  if (!summary) return ToolResult::db(summary.error());
  if (!decisions) return ToolResult::db(decisions.error());
  if (!items) return ToolResult::db(items.error());
  if (!questions) return ToolResult::db(questions.error());
  if (!pending) return ToolResult::db(pending.error());

  // Speakers first in speaker-number order, then the other participants in stored order; the
  // user is never listed and a name is listed once.
  auto names = db.prepare_kept(
      "SELECT name FROM ("
      "SELECT name, 0 AS g, idx AS k FROM speakers WHERE note_id = ?1 AND name IS NOT NULL "
      "UNION ALL "
      "SELECT name, 1 AS g, ROW_NUMBER() OVER (ORDER BY rowid) AS k FROM participants "
      "WHERE note_id = ?1 AND me = 0 AND name IS NOT NULL"
      ") GROUP BY name ORDER BY MIN(g), MIN(k)");
  if (!names) return ToolResult::db(names.error());
  TRY_SQL(names->bind(1, *id));
  Json speaker_names = Json::array();
  for (;;) {
    auto more = names->step();
    if (!more) return ToolResult::db(more.error());
    if (!*more) break;
    auto name = names->text(0);
    if (!name) return ToolResult::db(name.error());
    speaker_names.push_back(std::move(*name));
  }

  // Starting from an array makes an empty list come out as [] and not as null.
  const auto to_json = [](const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
  };
  Json action_list = Json::array();
  // The list is a fresh temporary made for this loop, so its texts can be moved out.
  for (auto& item : action_items(*items)) {
    Json a = Json::object();
    a["text"] = std::move(item.text);
    a["owner"] = std::move(item.owner);
    a["due"] = json_or_null(item.due);
    action_list.push_back(std::move(a));
  }

  Json m = Json::object();
  m["id"] = *id;
  m["title"] = std::move(*title);
  m["type"] = json_or_null(*type);
  m["date"] = local_time_text(*started);
  m["duration_s"] = duration_json(*pending, *duration, *speakers);
  m["status"] = std::move(*status);
  m["overview"] = json_or_null(*overview);
  m["summary"] = to_json(string_list(*summary));
  m["decisions"] = to_json(string_list(*decisions));
  m["action_items"] = std::move(action_list);
  m["open_questions"] = to_json(string_list(*questions));
  // This counts voices, while speaker_names holds known names, so the two can differ: the
  // microphone is a voice but adds no name, and a participant may be named without having spoken.
  m["speakers"] = *speakers;
  m["speaker_names"] = std::move(speaker_names);

  if (include_transcript) {
    // The left join keeps lines whose speaker has no entry. Lines starting at the same moment stay
    // in id order.
    auto lines = db.prepare_kept(
        "SELECT s.stream, s.speaker, sp.name, COALESCE(s.clean_text, s.raw_text) "
        "FROM segments s LEFT JOIN speakers sp ON sp.note_id = s.note_id AND sp.idx = s.speaker "
        "WHERE s.note_id = ?1 ORDER BY s.start_ms, s.id");
    if (!lines) return ToolResult::db(lines.error());
    TRY_SQL(lines->bind(1, *id));
    std::vector<std::string> formatted;
    for (;;) {
      auto more = lines->step();
      if (!more) return ToolResult::db(more.error());
      if (!*more) break;
      auto stream = lines->text(0);
      auto speaker = lines->opt_int64(1);
      auto name = lines->opt_text(2);
      auto text = lines->text(3);
      if (!stream) return ToolResult::db(stream.error());
      if (!speaker) return ToolResult::db(speaker.error());
      if (!name) return ToolResult::db(name.error());
      if (!text) return ToolResult::db(text.error());
      std::string label;
      // The order decides the label: the microphone is You even if a name is stored, then comes a
      // known name, then the number, such as Speaker 2, and last Them for a line with neither.
      if (*stream == "mic") {
        label = "You";
      } else if (*name) {
        label = **name;
      } else if (*speaker) {
        label = fmt::format("Speaker {}", **speaker);
      } else {
        label = "Them";
      }
      formatted.push_back(fmt::format("{}: {}", label, *text));
    }
    // The limit applies to the formatted lines, so the labels count toward it too.
    auto transcript = transcript_text(formatted);
    m["transcript"] = std::move(transcript.text);
    m["transcript_truncated"] = transcript.cut;
    // The note is added only after a cut, while the flag goes with every requested transcript.
    // Without include_transcript none of the three keys is present.
    if (transcript.cut) {
      m["transcript_note"] = fmt::format(
          "The transcript was cut after {} characters; the rest is in Quill.", TRANSCRIPT_LIMIT);
    }
  }
  return ToolResult::ok(std::move(m));
}

}  // namespace quill::mcp
