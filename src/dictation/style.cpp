/*
 * Adapts dictated text to the application that receives it. apply_for_app() looks up the
 * application's category, takes that category's code and passes the text paragraph by paragraph to
 * apply(), which picks the rewriting; parse_codes() makes the codes from the stored names. The
 * enums and the two name arrays are tied together by position alone, so reordering one of them
 * changes what saved settings mean.
 */
#include "dictation/style.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/guard_text.h"
#include "util/text.h"

namespace quill::dictation::style {
namespace {

namespace textscan = engine::textscan;

struct AppCategory {
  std::string_view app_id;
  Category category;
};

// category_of() searches from the top and compares whole identifiers, so an application needs a
// row for each identifier it goes by. The length is deduced, so adding a row needs no other
// change.
constexpr auto CATEGORIES = std::to_array<AppCategory>({
    // macOS bundle identifiers
    {"net.whatsapp.WhatsApp", Category::messages},
    {"desktop.WhatsApp", Category::messages},
    {"com.apple.MobileSMS", Category::messages},
    {"ru.keepcoder.Telegram", Category::messages},
    {"org.telegram.desktop", Category::messages},
    {"org.whispersystems.signal-desktop", Category::messages},
    {"com.hnc.Discord", Category::messages},
    {"com.tinyspeck.slackmacgap", Category::work_chat},
    {"com.microsoft.teams2", Category::work_chat},
    {"com.microsoft.teams", Category::work_chat},
    {"com.apple.mail", Category::email},
    {"com.microsoft.Outlook", Category::email},
    {"com.readdle.smartemail-Mac", Category::email},
    {"com.readdle.SparkDesktop", Category::email},
    // Linux: the same applications (window class or application id), and the desktops' mail
    // clients in place of the ones that have no Linux version
    {"TelegramDesktop", Category::messages},
    {"Signal", Category::messages},
    {"org.signal.Signal", Category::messages},
    {"discord", Category::messages},
    {"com.discordapp.Discord", Category::messages},
    {"Slack", Category::work_chat},
    {"com.slack.Slack", Category::work_chat},
    {"Microsoft Teams - Preview", Category::work_chat},
    {"thunderbird", Category::email},
    {"org.mozilla.Thunderbird", Category::email},
    {"org.gnome.Evolution", Category::email},
    {"org.gnome.Geary", Category::email},
    {"kmail", Category::email},
    {"org.kde.kmail2", Category::email},
});

// The position is the Style value: "veryCasual" at index 2 is Style::very_casual.
constexpr std::array<std::string_view, 3> WIRE_NAMES = {"formal", "casual", "veryCasual"};
// In Category order, with one key for each entry of Codes, because parse_codes() uses the same
// index for both.
constexpr std::array<std::string_view, 4> KEYS = {"messages", "workChat", "email", "other"};

// Splits at every occurrence of `sep`; n separators give n + 1 parts.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  // The parts are views into `text`, which must outlive them. Empty parts are kept, so joining
  // with `sep` gives the text back.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `sep` must not be empty, or `start` would never move on.
  for (std::size_t at; (at = text.find(sep, start)) != std::string_view::npos;
       start = at + sep.size())
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

bool letter_or_digit(char32_t c) { return textscan::is_alphabetic(c) || util::is_number(c); }

// A word whose first letter keeps its case at a sentence start: "I" (alone or with
// punctuation), "I'm" and the like, and words with a capital inside ("iPhone", "NASA").
bool keeps_case(std::string_view word) {
  auto chars = textscan::decode(word);
  // Nothing to lower in an empty word; returning here also keeps begin() + 1 below within the
  // range.
  if (chars.empty()) return true;
  if (chars[0].c == U'I') {
    // Holds for "I" and "I,". "It" has a letter after the I, goes on to the last test and may be
    // lowered.
    if (std::none_of(chars.begin() + 1, chars.end(),
                     [](const textscan::Char& ch) { return letter_or_digit(ch.c); }))
      return true;
    if (chars.size() > 1 && chars[1].c == U'\'') return true;
  }
  // The first letter is left out of the search: "iPhone" is kept for its P, while "Hello" has no
  // later capital.
  return std::any_of(chars.begin() + 1, chars.end(),
                     [](const textscan::Char& ch) { return textscan::is_uppercase(ch.c); });
}

std::string casual(std::string_view paragraph) {
  // Takes off one full stop at most: "Wait..." becomes "Wait..", and a final "?" or "!" stays.
  if (paragraph.ends_with('.')) paragraph.remove_suffix(1);
  return std::string(paragraph);
}

std::string very_casual(std::string_view paragraph) {
  // Needs a name of its own, because the words from split() point into it.
  const std::string text = casual(paragraph);
  std::string out;
  bool sentence_start = true;
  bool first = true;
  for (std::string_view word : split(text, " ")) {
    if (!first) out.push_back(' ');
    first = false;
    // A doubled space gives an empty word, which ends the sentence start: in "Done.  Next" the N
    // keeps its capital.
    if (word.empty()) {
      sentence_start = false;
      continue;
    }
    if (sentence_start && !keeps_case(word))
      out += textscan::lower_first(word);
    else
      out += word;
    // The word is not empty here. Looking at one byte is enough, as these ASCII marks never occur
    // inside a longer UTF-8 character.
    const char last = word.back();
    sentence_start = last == '.' || last == '?' || last == '!';
  }
  return out;
}

}  // namespace

Category category_of(std::optional<std::string_view> app_id) {
  // Still a category with a code of its own, so text for an unknown application can be styled too.
  if (!app_id) return Category::other;
  for (const auto& entry : CATEGORIES)
    if (entry.app_id == *app_id) return entry.category;
  return Category::other;
}

std::string apply(std::string_view paragraph, Style style) {
  switch (style) {
    case Style::formal: {
      // Must come before back(), which needs a character; it also keeps an empty paragraph from
      // turning into a lone full stop.
      if (paragraph.empty()) return {};
      std::string out = textscan::upper_first(paragraph);
      const char last = out.back();
      // "hello there" becomes "Hello there.", while "done?" only gets its capital.
      if (last != '.' && last != '!' && last != '?') out.push_back('.');
      return out;
    }
    case Style::casual:
      return casual(paragraph);
    case Style::very_casual:
      return very_casual(paragraph);
  }
  // Reached only by a value outside the enum; the text then stays as it is.
  return std::string(paragraph);
}

std::string apply_for_app(const Codes& codes, std::optional<std::string_view> app_id,
                          std::string_view text) {
  const std::uint8_t code = codes[static_cast<std::size_t>(category_of(app_id))];
  // Also catches codes above 3, so the cast below sees only 0 to 2.
  if (code >= NO_STYLE) return std::string(text);
  std::string out;
  bool first = true;
  // A single line break doesn't split. In the formal style "a\n\nb" becomes "A.\n\nB.", with the
  // separators put back between the parts.
  for (std::string_view paragraph : split(text, "\n\n")) {
    if (!first) out += "\n\n";
    first = false;
    out += apply(paragraph, static_cast<Style>(code));
  }
  return out;
}

std::expected<Codes, std::string> parse_codes(const util::Json& styles) {
  if (!styles.is_object())
    return std::unexpected(util::invalid_type(styles, "struct DictationStyles"));
  // Starting from "no style" everywhere lets the loop skip missing and null keys: {"email":
  // "formal"} gives {3, 3, 0, 3}.
  Codes codes = NO_STYLES;
  // Only the known keys are looked up, so other keys in the object are ignored.
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    auto it = styles.find(std::string(KEYS[i]));
    if (it == styles.end() || it->is_null()) continue;
    // The first bad value ends the reading with an error; the codes read before it are not
    // returned.
    if (!it->is_string()) return std::unexpected(util::invalid_type(*it, "a writing style"));
    const auto& name = it->get_ref<const std::string&>();
    auto found = std::find(WIRE_NAMES.begin(), WIRE_NAMES.end(), name);
    if (found == WIRE_NAMES.end())
      return std::unexpected("unknown variant `" + name +
                             "`, expected one of `formal`, `casual`, `veryCasual`");
    codes[i] = static_cast<std::uint8_t>(found - WIRE_NAMES.begin());
  }
  return codes;
}

}  // namespace quill::dictation::style
