/*
 * Turns the locale settings in the process environment, or a given locale name, into a language
 * tag. system_locale_name picks a raw name from the environment; locale_tag cuts a name into
 * subtags, checks them and joins them again in tag order; system_locale_tag runs one after the
 * other. A name that doesn't read gives FALLBACK instead of an error. No state is kept between
 * calls, so a changed environment shows at the next one.
 */
#include "util/locale.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "util/ascii.h"

namespace quill::util {

namespace {

constexpr std::string_view FALLBACK = "en";

// Plain ASCII ranges, so the answer doesn't depend on the C locale and bytes of a UTF-8 sequence
// are never letters.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// True for an empty string too, so callers check the size as well.
template <class Pred>
bool every(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// "C", "POSIX", "C.UTF-8", "POSIX@x": the locale without a language.
bool c_locale(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  return name == "C" || name == "POSIX";
}

// Treats an empty variable as unset. The pointer belongs to the environment and a later setenv may
// invalidate it, so copy the text before keeping it.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The glibc modifiers that say something a tag can carry: a script, or a registered variant.
struct Modifier {
  std::string_view name;
  std::string_view script;
  std::string_view variant;
};
constexpr Modifier MODIFIERS[] = {
    {"latin", "Latn", ""},        {"cyrillic", "Cyrl", ""}, {"devanagari", "Deva", ""},
    {"valencia", "", "valencia"}, {"saaho", "", "saaho"},
};

}  // namespace

std::optional<std::string> system_locale_name() {
  const char* locale = nullptr;
  // When no name matches, the last assignment leaves locale null, which the check below relies on.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if ((locale = env(name))) break;
  if (!locale) return std::nullopt;
  if (!c_locale(locale))
    if (const char* list = env("LANGUAGE")) {
      std::string_view rest = list;
      // Skips empty entries: ":sr@latin:fr" gives "sr@latin", while ":" runs out and leaves the
      // locale found above.
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty()) return std::string(entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  return std::string(locale);
}

std::string locale_tag(std::string_view name) {
  if (name.empty() || c_locale(name)) return std::string(FALLBACK);
  std::string_view modifier;
  // The modifier must come off before the code set: cutting "sr_RS.UTF-8@latin" at the dot first
  // would lose "latin".
  if (const auto at = name.find('@'); at != std::string_view::npos) {
    modifier = name.substr(at + 1);
    name = name.substr(0, at);
  }
  name = name.substr(0, name.find('.'));

  std::vector<std::string_view> parts;
  // Doubled separators leave an empty part, which no subtag test accepts, so "en__US" ends as
  // "en". At least one part is pushed, so front() is valid.
  for (;;) {
    const auto sep = name.find_first_of("_-");
    parts.push_back(name.substr(0, sep));
    if (sep == std::string_view::npos) break;
    name.remove_prefix(sep + 1);
  }
  const std::string_view language = parts.front();
  if (language.size() < 2 || language.size() > 3 || !every(language, is_alpha))
    return std::string(FALLBACK);

  std::string script, region;
  std::vector<std::string> variants;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view p = parts[i];
    // Script and region are taken only while no region or variant has been read. "sr-RS-Latn"
    // therefore falls through to the final else and gives "en".
    const bool before_region = region.empty() && variants.empty();
    if (p.size() == 4 && every(p, is_alpha) && script.empty() && before_region) {
      script = upper(p.substr(0, 1)) + ascii_lower(p.substr(1));
    } else if (((p.size() == 2 && every(p, is_alpha)) || (p.size() == 3 && every(p, is_digit))) &&
               before_region) {
      region = upper(p);
    } else if (((p.size() >= 5 && p.size() <= 8) || (p.size() == 4 && is_digit(p[0]))) &&
               every(p, is_alnum)) {
      // Lower case first, so that variants differing only in case count as duplicates.
      std::string v = ascii_lower(p);
      if (std::find(variants.begin(), variants.end(), v) == variants.end())
        variants.push_back(std::move(v));
    } else {
      return std::string(FALLBACK);
    }
  }

  const std::string wanted = ascii_lower(modifier);
  for (const auto& m : MODIFIERS) {
    if (m.name != wanted) continue;
    // A script written in the name wins over the modifier: "sr-Cyrl-RS@latin" stays "sr-Cyrl-RS".
    if (!m.script.empty() && script.empty()) script = std::string(m.script);
    if (!m.variant.empty() &&
        std::find(variants.begin(), variants.end(), m.variant) == variants.end())
      variants.emplace_back(m.variant);
  }

  std::string tag = ascii_lower(language);
  // A tag has script before region, whichever source the script came from.
  for (const std::string* part : {&script, &region})
    if (!part->empty()) tag += '-' + *part;
  for (const auto& v : variants) tag += '-' + v;
  return tag;
}

std::string system_locale_tag() {
  const auto name = system_locale_name();
  return name ? locale_tag(*name) : std::string(FALLBACK);
}

std::string two_letter_language(std::string_view tag) {
  const std::string_view primary = tag.substr(0, tag.find('-'));
  if (primary.size() != 2 || !every(primary, is_alpha)) return std::string(FALLBACK);
  return ascii_lower(primary);
}

}  // namespace quill::util
