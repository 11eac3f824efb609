/*
 * Holds the plain-text rules the store relies on: reading due dates out of phrases, comparing
 * people's names, spotting sentences that break off, replacing whole words and scoring how alike
 * two texts are. A due phrase is cut into lower-case tokens, which parse_due tries against its
 * rules in a fixed order, relative to a base date given by the caller. Names are reduced to a key
 * before they are compared, and texts are normalised before their edit distance is taken. Word and
 * distance work runs on decoded UTF-32, so that one element is one code point and not one byte.
 * The functions keep no state between calls; local_date_of_ms also depends on the process's time
 * zone and clock.
 */
#include "store/text_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "util/text.h"

namespace quill::store {

using namespace std::chrono;

// Pads to four digits, so year 7 is written 0007; that keeps text order equal to date order for
// years 0 to 9999.
std::string format_date(Date date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// max_digits counts the digits after the sign, leading zeros included. It also prevents overflow:
// callers pass at most 18, and any 18-digit number fits a long long. That and the digit check are
// why the result of from_chars needs no test.
std::optional<long long> read_number(std::string_view s, bool allow_sign, std::size_t max_digits) {
  bool negative = false;
  if (allow_sign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s) || s.size() > max_digits) return std::nullopt;
  long long v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return negative ? -v : v;
}

// Goes through sys_days, a count of days, so that month and year ends carry over: January 31 plus
// 1 is February 1.
Date add_days(Date d, int days) { return Date{sys_days{d} + std::chrono::days{days}}; }

// Sunday 0 becomes 6, Monday 1 becomes 0 and Saturday 6 becomes 5.
unsigned weekday_index(Date d) {
  // std::chrono counts Sunday as 0; the rules here count Monday as 0.
  return (weekday{sys_days{d}}.c_encoding() + 6) % 7;
}

// Compares whole tokens in a sliding window, so "eom" isn't found inside a longer word. The phrase
// must use single spaces: two in a row would produce an empty word, which no token from due_tokens
// equals.
bool has_phrase(const std::vector<std::string>& tokens, std::string_view phrase) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= phrase.size()) {
    auto end = phrase.find(' ', start);
    if (end == std::string_view::npos) end = phrase.size();
    words.push_back(phrase.substr(start, end - start));
    start = end + 1;
  }
  if (words.size() > tokens.size()) return false;
  for (std::size_t i = 0; i + words.size() <= tokens.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < words.size() && all; ++k) all = tokens[i + k] == words[k];
    if (all) return true;
  }
  return false;
}

bool has_any(const std::vector<std::string>& tokens, std::initializer_list<std::string_view> ps) {
  return std::any_of(ps.begin(), ps.end(),
                     [&](std::string_view p) { return has_phrase(tokens, p); });
}

constexpr std::array<std::string_view, 12> MONTHS = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
// The position is the weekday number, Monday 0, and has to agree with weekday_index.
constexpr std::array<std::string_view, 7> WEEKDAYS = {"mon", "tue", "wed", "thu",
                                                      "fri", "sat", "sun"};

std::optional<Date> make_date(long long y, unsigned m, unsigned d) {
  // Tested before the cast to int, which could otherwise change a large year into a valid one.
  // ok() then rejects days that don't exist, such as February 30.
  if (y < static_cast<int>(year::min()) || y > static_cast<int>(year::max())) return std::nullopt;
  Date date{year{static_cast<int>(y)}, month{m}, day{d}};
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

std::optional<Date> parse_iso_date(std::string_view text) {
  // A leading minus belongs to the year, so the search for the first separator starts after it.
  auto first = text.find('-', text.empty() || text[0] != '-' ? 0 : 1);
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto y = read_number(text.substr(0, first), true, 6);
  auto m = read_number(text.substr(first + 1, second - first - 1), false, 2);
  // Takes everything after the second hyphen, so "2025-03-05-1" fails on "05-1". One-digit parts
  // pass: "2025-3-5" is March 5.
  auto d = read_number(text.substr(second + 1), false, 2);
  if (!y || !m || !d) return std::nullopt;
  return make_date(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
}

Date local_date_of_ms(std::int64_t ms) {
  // Rounds down for times before 1970, where division alone would round towards zero: -1 ms gives
  // 0 - 1 = -1 second, still December 31, 1969 in UTC, while -1000 ms gives exactly -1.
  std::int64_t secs = ms / 1000 - ((ms % 1000) < 0 ? 1 : 0);
  std::tm tm{};
  bool ok = secs >= std::numeric_limits<std::time_t>::min() &&
            secs <= std::numeric_limits<std::time_t>::max();
  if (ok) {
    std::time_t t = static_cast<std::time_t>(secs);
    ok = localtime_r(&t, &tm) != nullptr;
  }
  if (ok) {
    auto date = make_date(static_cast<long long>(tm.tm_year) + 1900,
                          static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
    if (date) return *date;
  }
  // A time that can't be turned into a date falls back to today, so the caller gets a usable date
  // in every case.
  std::time_t now = std::time(nullptr);
  localtime_r(&now, &tm);
  return Date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
              day{static_cast<unsigned>(tm.tm_mday)}};
}

// The hyphen counts as part of a token so that an ISO date stays in one piece for parse_iso_date.
// Other punctuation separates: "Friday's, 2025-03-05" gives "friday", "s" and "2025-03-05".
std::vector<std::string> due_tokens(std::string_view phrase) {
  std::u32string lowered = util::to_u32(util::to_lower(phrase));
  std::vector<std::string> tokens;
  std::u32string current;
  for (char32_t c : lowered) {
    if (c == U'-' || util::is_letter(c) || util::is_number(c)) {
      current.push_back(c);
    } else if (!current.empty()) {
      tokens.push_back(util::to_utf8(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(util::to_utf8(current));
  return tokens;
}

// Strips trailing letters and accepts just the English ordinal endings: "21st" gives 21, "21"
// gives 21, "21x" and "32" give nothing. The ending isn't matched to the number, so "1th" passes
// too.
std::optional<unsigned> day_number(std::string_view token) {
  std::size_t end = token.size();
  while (end > 0 && ((token[end - 1] >= 'a' && token[end - 1] <= 'z') ||
                     (token[end - 1] >= 'A' && token[end - 1] <= 'Z')))
    --end;
  std::string_view suffix = token.substr(end);
  if (!suffix.empty() && suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th")
    return std::nullopt;
  std::string_view number = token.substr(0, end);
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  auto v = read_number(number, false, 10);
  if (!v || *v < 1 || *v > 31) return std::nullopt;
  return static_cast<unsigned>(*v);
}

std::optional<unsigned> month_of(std::string_view token) {
  for (unsigned i = 0; i < MONTHS.size(); ++i) {
    if (token == MONTHS[i]) return i + 1;
    // Three letters are enough to tell the months apart, and four admit "sept". Longer cut-offs
    // such as "septe" aren't recognised.
    if ((token.size() == 3 || token.size() == 4) && MONTHS[i].starts_with(token)) return i + 1;
  }
  return std::nullopt;
}

std::optional<unsigned> weekday_of(std::string_view token) {
  for (unsigned i = 0; i < WEEKDAYS.size(); ++i) {
    if (token == WEEKDAYS[i]) return i;
    // The prefix alone isn't enough: "monthly" starts with "mon" but must not be read as a Monday.
    if (token.starts_with(WEEKDAYS[i]) && (token.ends_with("day") || token == "tues" ||
                                           token == "weds" || token == "thur" || token == "thurs"))
      return i;
  }
  return std::nullopt;
}

// The result is strictly after base, 1 to 7 days on. From a Wednesday (2), Friday (4) is (4 + 7 -
// 3) % 7 = 1 day after Thursday; Wednesday itself is (2 + 7 - 3) % 7 = 6 days after it, a full
// week from base. Adding 7 first keeps the unsigned subtraction from wrapping.
Date next_weekday(Date base, unsigned wd) {
  Date next = add_days(base, 1);
  return add_days(next, static_cast<int>((wd + 7 - weekday_index(next)) % 7));
}

// The first rule that matches wins, so reordering them changes results. "Friday, March 6" is read
// by the month rule as March 6 and never reaches the weekday rule. A phrase that fits no rule
// gives nothing.
std::optional<Date> parse_due(std::string_view phrase, Date base) {
  const auto tokens = due_tokens(phrase);
  // 1. An explicit date.
  for (const auto& t : tokens)
    if (auto d = parse_iso_date(t)) return d;
  // 2. Month end.
  if (has_any(tokens, {"end of month", "end of the month", "eom"}))
    return Date{base.year() / base.month() / last};
  // 3. Week end: the coming Friday (a Friday gives itself).
  if (has_any(tokens, {"end of week", "end of the week", "eow", "this week"})) {
    // Indexed by weekday with Monday 0: Friday gives 0 days, while Saturday gives 6 and Sunday 5,
    // which is the Friday of the following week.
    static constexpr int TO_FRIDAY[] = {4, 3, 2, 1, 0, 6, 5};
    return add_days(base, TO_FRIDAY[weekday_index(base)]);
  }
  // 4. The first Monday after the base date.
  if (has_phrase(tokens, "next week")) return next_weekday(base, 0);
  if (has_phrase(tokens, "tomorrow")) return add_days(base, 1);
  if (has_any(tokens, {"today", "tonight", "eod", "end of day"})) return base;
  // 7. A month with its day.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto m = month_of(tokens[i]);
    if (!m) continue;
    std::optional<unsigned> d;
    // The day after the month is tried first ("march 5"), then the one before it ("5 march"),
    // stepping over "of" in "5th of march".
    if (i + 1 < tokens.size()) d = day_number(tokens[i + 1]);
    if (!d && i >= 1) {
      std::size_t before = i - 1;
      if (i >= 2 && tokens[before] == "of") before = i - 2;
      d = day_number(tokens[before]);
    }
    // A month word without a day beside it is passed over, so the verb "may" doesn't end the
    // search.
    if (!d) continue;
    std::optional<long long> y;
    // Two tokens cover both orders: in "5 march 2027" the year comes right after the month, in
    // "march 5 2027" one further. The range check keeps the day itself from being taken for a
    // year.
    for (std::size_t k = i + 1; k <= i + 2 && k < tokens.size(); ++k) {
      auto n = read_number(tokens[k], true, 18);
      if (n && *n >= 2000 && *n <= 2099) {
        y = *n;
        break;
      }
    }
    auto date = make_date(y ? *y : static_cast<int>(base.year()), *m, *d);
    // Ends the search: an impossible day such as "february 30" gives no date, and the weekday rule
    // isn't tried.
    if (!date) return std::nullopt;
    // Without a year, a date already past means next year: "march 5" on 2025-11-10 gives
    // 2026-03-05. The base date itself stays, and a written year is kept even when past. "february
    // 29" on 2024-03-01 gives nothing, since 2025 has no such day.
    if (!y && sys_days{*date} < sys_days{base})
      return make_date(static_cast<int>(base.year()) + 1, *m, *d);
    return date;
  }
  // 8. A weekday.
  for (const auto& t : tokens)
    if (auto wd = weekday_of(t)) return next_weekday(base, *wd);
  return std::nullopt;
}

std::string name_key(std::string_view name) {
  std::u32string text = util::to_u32(name);
  std::u32string joined;
  bool pending_space = false;
  for (char32_t c : text) {
    if (util::is_whitespace(c)) {
      // Remembers a gap only once something was written, which drops leading white space. A
      // trailing gap is never written out, so "  Anna   Lee " becomes "anna lee".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  return util::to_lower(util::to_utf8(joined));
}

// Expects a key made by name_key, because the comparison is case-sensitive. "speaker 2" is a
// placeholder, "speaker bob" is not.
bool is_placeholder_name(std::string_view key) {
  if (key.empty() || key == "me" || key == "you" || key == "them" || key == "larkwell") return true;
  constexpr std::string_view SPEAKER = "speaker ";
  if (key.starts_with(SPEAKER)) {
    auto rest = key.substr(SPEAKER.size());
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

// Placeholders match nobody, not even themselves. Otherwise keys match when equal or when one is
// the other's leading words: "anna" and "anna lee" match, "ann" and "anna" don't. The relation
// isn't transitive: "anna" matches both "anna lee" and "anna ray", which don't match each other.
// Don't group names by chaining matches.
bool same_person(std::string_view a, std::string_view b) {
  std::string ka = name_key(a), kb = name_key(b);
  if (is_placeholder_name(ka) || is_placeholder_name(kb)) return false;
  if (ka == kb) return true;
  auto prefix_of = [](const std::string& shorter, const std::string& longer) {
    // The size test has to come first, as it keeps the index for the following space within the
    // string.
    return longer.size() > shorter.size() && longer.starts_with(shorter) &&
           longer[shorter.size()] == ' ';
  };
  return prefix_of(ka, kb) || prefix_of(kb, ka);
}

bool any_same_person(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return same_person(n, name); });
}

namespace {
bool dangling_word(const std::u32string& trimmed) {
  if (trimmed.empty() || trimmed.back() != U'.') return false;
  std::u32string body = trimmed.substr(0, trimmed.size() - 1);
  // Pieces split on white space; the last one is the word before the full stop.
  std::vector<std::u32string> pieces;
  std::u32string cur;
  for (char32_t c : body) {
    if (util::is_whitespace(c)) {
      if (!cur.empty()) pieces.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Added even when empty, so that back() below always has an element. With a space before the
  // full stop the last piece is empty.
  pieces.push_back(cur);
  std::string last = util::to_lower(util::to_utf8(pieces.back()));
  if (std::find(DANGLING_WORDS.begin(), DANGLING_WORDS.end(), last) != DANGLING_WORDS.end())
    return true;
  // "then" counts only after one of these words: "and then." breaks off, "until then." is a
  // complete ending.
  if (last == "then" && pieces.size() >= 2) {
    std::string before = util::to_lower(util::to_utf8(pieces[pieces.size() - 2]));
    return before == "or" || before == "so" || before == "and" || before == "but";
  }
  return false;
}
}  // namespace

bool dangling_period(std::string_view text) {
  return dangling_word(util::to_u32(util::trim(text)));
}

bool looks_unfinished(std::string_view text) {
  std::u32string trimmed = util::to_u32(util::trim(text));
  std::u32string rest = trimmed;
  // Removes at most one closing quote or bracket, so that a sentence ending in ." is judged by its
  // full stop.
  if (!rest.empty() && (rest.back() == U'\u2019' || rest.back() == U'\u201D' ||
                        rest.back() == U'"' || rest.back() == U')'))
    rest.pop_back();
  // Empty text counts as unfinished, and so does a lone closing quote.
  if (rest.empty()) return true;
  char32_t last_char = rest.back();
  if (last_char != U'.' && last_char != U'!' && last_char != U'?') return true;
  return dangling_word(trimmed);
}

std::string replace_word(std::string_view text, std::string_view from, std::string_view to) {
  // Needed for the loop to end: an empty search would hit at pos each time and never move forward.
  if (from.empty()) return std::string(text);
  std::u32string t = util::to_u32(text), f = util::to_u32(from), r = util::to_u32(to);
  std::u32string out;
  std::size_t pos = 0;
  while (pos < t.size()) {
    auto hit = t.find(f, pos);
    if (hit == std::u32string::npos) break;
    std::size_t end = hit + f.size();
    // Neighbours are read from the original text, not from the output. Replacing "cat" in "cat
    // concat cat's" changes the first and the last but not the middle one, because an apostrophe
    // isn't alphanumeric.
    bool before_ok = hit == 0 || !util::is_alphanumeric(t[hit - 1]);
    bool after_ok = end >= t.size() || !util::is_alphanumeric(t[end]);
    out.append(t, pos, hit - pos);
    if (before_ok && after_ok) {
      out += r;
    } else {
      out.append(t, hit, f.size());
    }
    // Continues after the hit whether or not it was replaced, and inserted text is never searched,
    // so a replacement containing the searched word can't loop.
    pos = end;
  }
  if (pos < t.size()) out.append(t, pos, std::u32string::npos);
  return util::to_utf8(out);
}

// Levenshtein distance kept in a single row: after round i, row[j] is the distance between the
// first i characters of the shorter text and the first j of the longer. Memory therefore grows
// with one length, time with the product of both.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  const std::u32string& longer = a.size() >= b.size() ? a : b;
  const std::u32string& shorter = a.size() >= b.size() ? b : a;
  std::vector<std::size_t> row(longer.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= shorter.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= longer.size(); ++j) {
      // Saved before it is overwritten, as the next column needs it as its diagonal. For "b"
      // against "ab" the row goes from 0 1 2 to 1 1 1, so the distance is 1.
      std::size_t above = row[j];
      std::size_t cost = shorter[i - 1] == longer[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[longer.size()];
}

namespace {
// Each run of other characters between words becomes one space, and none is left at either end:
// "Don't stop!" becomes "don t stop".
std::u32string normalise_for_match(std::string_view text) {
  std::u32string lowered = util::to_u32(util::to_lower(text));
  std::u32string out;
  bool pending = false;
  for (char32_t c : lowered) {
    if (util::is_alphanumeric(c)) {
      if (pending && !out.empty()) out.push_back(U' ');
      pending = false;
      out.push_back(c);
    } else {
      pending = true;
    }
  }
  return out;
}
}  // namespace

double similarity(std::string_view a, std::string_view b) {
  auto na = normalise_for_match(a), nb = normalise_for_match(b);
  std::size_t m = std::max(na.size(), nb.size());
  // Avoids dividing by zero: two texts without a letter or digit count as equal.
  if (m == 0) return 1.0;
  // The distance is at most the longer length, so the score stays between 0 and 1. "cat" against
  // "cart" is 1 - 1/4 = 0.75.
  return 1.0 - static_cast<double>(edit_distance(na, nb)) / static_cast<double>(m);
}

}  // namespace quill::store
