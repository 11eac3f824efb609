// The checks a cleaned line passes before it replaces its raw text, and the tidying of the texts
// it accepts. The cloud sometimes drops words, pulls in the start of the next line, ends a
// sentence that goes on, or invents a weekday; each test below guards one of those.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "ai/notes_cleanup.h"
#include "store/text_rules.h"
#include "util/text.h"

namespace quill::ai::notes_cleanup {
namespace {

// Written in lower case and searched for as substrings, so texts have to be lower-cased first, and
// stems such as "пятниц" match several endings. The array size must equal the number of entries: a
// spare slot would be an empty string, which is found in every text.
constexpr std::array<std::string_view, 79> WEEKDAYS = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
    "lunes", "martes", "miércoles", "jueves", "viernes", "sábado", "domingo",
    "segunda", "terça", "quarta", "quinta", "sexta",
    "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche",
    "montag", "dienstag", "mittwoch", "donnerstag", "freitag", "samstag", "sonnabend", "sonntag",
    "lunedì", "martedì", "mercoledì", "giovedì", "venerdì", "sabato", "domenica",
    "понедельник", "вторник", "среда", "среду", "четверг", "пятниц", "суббот", "воскресень",
    "सोमवार", "मंगलवार", "बुधवार", "गुरुवार", "बृहस्पतिवार", "शुक्रवार", "शनिवार", "रविवार",
    "الاثنين", "الثلاثاء", "الأربعاء", "الخميس", "الجمعة", "السبت", "الأحد",
    "月曜", "火曜", "水曜", "木曜", "金曜", "土曜", "日曜",
    "星期一", "星期二", "星期三", "星期四", "星期五", "星期六", "星期日", "星期天"};

// Left out of the word comparison, so cleaning them away doesn't count as lost words.
constexpr std::array<std::string_view, 7> FILLERS = {"uh", "um", "er", "mm", "ah", "erm", "hmm"};

// Keeps the byte position beside the character, so texts can be cut without splitting a UTF-8
// sequence.
struct Char {
  char32_t c;
  std::size_t at;   // byte offset
  std::size_t len;  // bytes
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative value for malformed bytes. They become U+FFFD but keep their real
    // byte length, so offsets still cover the whole text.
    if (c < 0) c = 0xFFFD;
    out.push_back({static_cast<char32_t>(c), std::size_t(start), std::size_t(i - start)});
  }
  return out;
}

bool alnum(char32_t c) { return util::is_alphabetic_or_number(c); }
// The apostrophe keeps "don't" one word; only the straight one counts.
bool word_char(char32_t c) { return c == U'\'' || alnum(c); }
bool lowercase(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE); }

bool cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

struct Positioned {
  std::string word;  // lower-cased
  std::size_t at = 0;
};

// Splits text into runs of word characters. Text written without spaces, such as Japanese, gives
// one long word per run.
std::vector<Positioned> positioned_words(std::string_view text) {
  std::vector<Positioned> out;
  const auto chars = decode(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    if (!word_char(chars[i].c)) {
      ++i;
      continue;
    }
    const std::size_t from = chars[i].at;
    std::size_t to = from;
    while (i < chars.size() && word_char(chars[i].c)) {
      to = chars[i].at + chars[i].len;
      ++i;
    }
    // Only the word is lower-cased; the offset refers to the text as passed in, since lower-casing
    // can change byte lengths.
    out.push_back({util::to_lower(text.substr(from, to - from)), from});
  }
  return out;
}

std::vector<std::string> word_list(std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : positioned_words(text))
    if (std::find(FILLERS.begin(), FILLERS.end(), w.word) == FILLERS.end())
      out.push_back(std::move(w.word));
  return out;
}

// Leading characters that aren't letters or digits skipped, then letters, digits and
// apostrophes; not lower-cased.
std::string first_word(std::string_view text) {
  // Unlike positioned_words, a leading apostrophe is skipped too: "'tis" gives "tis".
  const auto chars = decode(text);
  std::size_t i = 0;
  while (i < chars.size() && !alnum(chars[i].c)) ++i;
  if (i == chars.size()) return {};
  const std::size_t from = chars[i].at;
  std::size_t to = from;
  for (; i < chars.size() && word_char(chars[i].c); ++i) to = chars[i].at + chars[i].len;
  return std::string(text.substr(from, to - from));
}

// Accepts a shortened or lengthened form, such as "go" for "going". An empty string would match
// anything, but word_list yields no empty words.
bool prefix_either(std::string_view a, std::string_view b) {
  return a.starts_with(b) || b.starts_with(a);
}

bool has_weekday(std::string_view text) {
  return std::any_of(WEEKDAYS.begin(), WEEKDAYS.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::vector<std::u32string> raw_tokens(const std::string& lowered_raw) {
  std::vector<std::u32string> out;
  for (auto& piece : util::whitespace_words(lowered_raw)) {
    std::size_t a = 0, b = piece.size();
    while (a < b && !alnum(piece[a])) ++a;
    while (b > a && !alnum(piece[b - 1])) --b;
    std::u32string token = piece.substr(a, b - a);
    // A weekday that was heard must not vouch for another one: "sunday" is only two edits from
    // "monday" and would pass as a mishearing of it.
    if (has_weekday(util::to_utf8(token))) continue;
    out.push_back(std::move(token));
  }
  return out;
}

// Each weekday in the cleaned text must be in the raw text or close to one of its words. Raw "see
// you munday" allows "Monday", one edit away; raw "see you soon" doesn't allow "Friday".
bool weekdays_heard(const std::string& raw, const std::string& cleaned) {
  const std::string lr = util::to_lower(raw);
  const std::string lc = util::to_lower(cleaned);
  std::optional<std::vector<std::u32string>> tokens;
  for (std::string_view w : WEEKDAYS) {
    if (lc.find(w) == std::string::npos || lr.find(w) != std::string::npos) continue;
    // Built on first need and then reused, as few lines bring in a new weekday.
    if (!tokens) tokens = raw_tokens(lr);
    const std::u32string day = util::to_u32(w);
    const bool near = std::any_of(tokens->begin(), tokens->end(), [&](const std::u32string& t) {
      return store::edit_distance(t, day) < 3;
    });
    if (!near) return false;
  }
  return true;
}

bool passes(const PendingLine& raw, const CleanedLine& c) {
  const std::size_t r = util::char_count(raw.text);
  const std::size_t n = util::char_count(c.text);
  // Length must stay between half and one and a half times the raw one: for 10 raw characters, 5
  // to 15 pass. Multiplying instead of dividing avoids rounding, and an empty raw text admits only
  // an empty cleaned one.
  if (2 * n < r || 2 * n > 3 * r) return false;

  const auto rw = word_list(raw.text);
  const auto cw = word_list(c.text);
  // With one or two words a single correction would sway the share too much, so this test needs at
  // least three.
  if (rw.size() >= 3) {
    // Each cleaned word may be matched once. Raw "no no no no" against "No way." finds one of four
    // words, under half, and is refused.
    std::vector<bool> used(cw.size(), false);
    std::size_t found = 0;
    for (const auto& w : rw) {
      for (std::size_t i = 0; i < cw.size(); ++i) {
        if (!used[i] && cw[i] == w) {
          used[i] = true;
          ++found;
          break;
        }
      }
    }
    if (2 * found < rw.size()) return false;
  }
  // The share above ignores word order, so the start is checked by itself. Looking at the first
  // two cleaned words allows one added in front: "meet tomorrow" may become "We meet tomorrow".
  if (!rw.empty()) {
    const auto& f = rw.front();
    const bool ok = (cw.size() > 0 && prefix_either(f, cw[0])) ||
                    (cw.size() > 1 && prefix_either(f, cw[1]));
    if (!ok) return false;
  }
  return weekdays_heard(raw.text, c.text);
}

// The full stop isn't listed, so a sentence that ended before the cut keeps its stop.
bool trailing_cut_char(char32_t c) {
  return util::is_whitespace(c) || c == U',' || c == U';' || c == U':' || c == U'\u2014' ||
         c == U'-';
}

// Removes words at the end of the cleaned text that really open the next line. With raw "let's
// ship it" and next "and then we test", the cleaned "Let's ship it, and then" is cut back to
// "Let's ship it".
std::string cut_overlap(const std::string& text, const PendingLine& raw, const PendingLine& next) {
  const auto c = positioned_words(text);
  const auto r = positioned_words(raw.text);
  const auto nx = positioned_words(next.text);
  const std::size_t nc = c.size(), nr = r.size(), nn = nx.size();
  // At most all but one word may go, so a cut leaves something. The zero case is handled apart
  // because the unsigned subtraction would wrap.
  const std::size_t m = std::min(nc == 0 ? 0 : nc - 1, nn);
  // Tries the longest overlap first, so the whole borrowed piece goes. One shared word is too
  // likely to be chance, so two is the least.
  for (std::size_t n = m; n >= 2; --n) {
    bool tail_is_next = true;
    for (std::size_t k = 0; k < n && tail_is_next; ++k)
      tail_is_next = c[nc - n + k].word == nx[k].word;
    if (!tail_is_next) continue;
    // Words the raw line also ends with were really spoken there and must stay. The size test
    // keeps nr - n from wrapping.
    bool raw_ends_so = nr >= n;
    for (std::size_t k = 0; k < n && raw_ends_so; ++k)
      raw_ends_so = r[nr - n + k].word == c[nc - n + k].word;
    if (raw_ends_so) continue;
    std::string cut = text.substr(0, c[nc - n].at);
    auto chars = decode(cut);
    while (!chars.empty() && trailing_cut_char(chars.back().c)) {
      cut.resize(chars.back().at);
      chars.pop_back();
    }
    return cut;
  }
  return text;
}

bool ends_sentence(std::string_view t) {
  return t.ends_with(".") || t.ends_with("?") || t.ends_with("!") || t.ends_with("\u2026");
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps past what was just put in, so the loop ends even if the replacement contains the
    // searched text.
    pos += to.size();
  }
  return s;
}

// Repairs an accepted text in a fixed order. The overlap is cut first, because the full-stop test
// after it looks at the new end of the text.
std::string tidy(const std::vector<PendingLine>& raw, std::size_t at, const std::string& cleaned) {
  const PendingLine& r = raw[at];
  const PendingLine* next = nullptr;
  for (std::size_t i = at + 1; i < raw.size(); ++i) {
    // Lines of other streams may lie in between; only the same stream can carry this sentence on.
    if (raw[i].stream == r.stream) {
      next = &raw[i];
      break;
    }
  }
  std::string text = cleaned;
  if (next) {
    text = cut_overlap(text, r, *next);
    const auto nchars = decode(next->text);
    if (!nchars.empty()) {
      const char32_t first = nchars.front().c;
      const bool continues = lowercase(first) || (first >= U'0' && first <= U'9');
      // Drops a full stop the raw line didn't have when the next line carries on: "We should."
      // before "go now" becomes "We should". Two or more dots are left alone as an ellipsis.
      if (continues && !ends_sentence(r.text) && text.ends_with(".") && !text.ends_with(".."))
        text.pop_back();
    }
  }

  const std::string fr = first_word(r.text);
  const std::string fc = first_word(text);
  if (!fr.empty() && lowercase(decode(fr).front().c) && util::to_lower(fr) == util::to_lower(fc) &&
      fc != "I" && !fc.starts_with("I'")) {
    const auto chars = decode(text);
    // Changes just the first letter or digit, passing over an opening quote. The loop must stop
    // there, because chars still describes the old text.
    for (const auto& ch : chars) {
      if (!alnum(ch.c)) continue;
      text = text.substr(0, ch.at) + util::to_lower(text.substr(ch.at, ch.len)) +
             text.substr(ch.at + ch.len);
      break;
    }
  }

  const auto chars = decode(text);
  // Chinese writes its dash as two em dashes, so texts with CJK characters keep theirs.
  if (std::none_of(chars.begin(), chars.end(), [](const Char& ch) { return cjk(ch.c); })) {
    // One pass can leave a new pair: three dashes become two, then one. Each pass shortens the
    // text, so the loop ends.
    while (text.find("\u2014\u2014") != std::string::npos ||
           text.find("\u2014 \u2014") != std::string::npos) {
      text = replace_all(std::move(text), "\u2014 \u2014", "\u2014");
      text = replace_all(std::move(text), "\u2014\u2014", "\u2014");
    }
  }
  return text;
}

}  // namespace

// Returns id and tidied text in the order of the cleaned lines. Lines with an unknown id or a
// failed check are simply absent, and if a raw id repeats, the first one is used.
std::vector<std::pair<std::int64_t, std::string>> accept_cleaned(
    const std::vector<PendingLine>& raw, const std::vector<CleanedLine>& cleaned) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& c : cleaned) {
    auto it = std::find_if(raw.begin(), raw.end(), [&](const PendingLine& r) { return r.id == c.id; });
    if (it == raw.end() || !passes(*it, c)) continue;
    // Tidying comes after the checks, which therefore judge the text as it was received.
    out.emplace_back(c.id, tidy(raw, std::size_t(it - raw.begin()), c.text));
  }
  return out;
}

// Keeps case, and drops pieces that are all punctuation. Trimming by byte works on UTF-8 because
// the trimmed marks are ASCII, whose bytes don't occur inside longer sequences.
std::vector<std::string> punctuation_trimmed_words(std::string_view text) {
  static constexpr std::string_view TRIM = ".,;:!?\"'()";
  std::vector<std::string> out;
  for (const auto& piece : util::whitespace_words(text)) {
    std::string w = util::to_utf8(piece);
    std::size_t a = 0, b = w.size();
    while (a < b && TRIM.find(w[a]) != std::string_view::npos) ++a;
    while (b > a && TRIM.find(w[b - 1]) != std::string_view::npos) --b;
    if (a < b) out.push_back(w.substr(a, b - a));
  }
  return out;
}

}  // namespace quill::ai::notes_cleanup
