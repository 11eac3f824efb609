/*
 * Checks the tag functions against tables of names, and the environment lookup against
 * combinations of the four variables it reads. The table tests call pure functions and need no
 * set-up. The environment test goes through LocaleEnv, which clears the variables, sets those of
 * one case and restores the process's own values, so neither the machine's settings nor an earlier
 * case can affect a result.
 */
#include "util/locale.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quill::util {
namespace {

// Each pair is an input name and its expected tag. The unreadable group covers different ways to
// fail: a language of the wrong length, digits in it, an empty subtag, a three-letter region and
// bytes outside ASCII. The "euro\n" case still reads, because a modifier that matches nothing is
// dropped without being checked.
TEST(LocaleTag, FromPosixNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"C", "en"},
      {"POSIX", "en"},
      {"C.UTF-8", "en"},
      {"C.utf8", "en"},
      {"", "en"},
      {"en_US.UTF-8", "en-US"},
      {"de_DE.UTF-8@euro", "de-DE"},
      {"de_DE@euro", "de-DE"},
      {"sr_RS@latin", "sr-Latn-RS"},
      {"sr_RS.UTF-8@cyrillic", "sr-Cyrl-RS"},
      {"uz_UZ.UTF-8@cyrillic", "uz-Cyrl-UZ"},
      {"ca_ES@valencia", "ca-ES-valencia"},
      {"ca_ES.UTF-8@valencia", "ca-ES-valencia"},
      {"zh_CN.GB18030", "zh-CN"},
      {"fil_PH", "fil-PH"},
      {"es_419.UTF-8", "es-419"},
      {"FR_fr", "fr-FR"},
      {"pt", "pt"},
      // Names already written as tags.
      {"en-US", "en-US"},
      {"yue-Hant-HK", "yue-Hant-HK"},
      {"zh_hant_tw", "zh-Hant-TW"},
      // An unknown modifier goes; a modifier doesn't replace a script the name has.
      {"en_GB@shaw", "en-GB"},
      {"sr-Cyrl-RS@latin", "sr-Cyrl-RS"},
      // Unreadable.
      {"english", "en"},
      {"e", "en"},
      {"12_34", "en"},
      {"en_US_POSIX!", "en"},
      {"en__US", "en"},
      {"de_DEU_x", "en"},
      {"en_US:fr", "en"},
      {"../../etc/passwd", "en"},
      {"de_DE.UTF-8@euro\n", "de-DE"},
      {"\xc3\xa9s_ES", "en"},
  };
  for (const auto& [name, tag] : cases) EXPECT_EQ(locale_tag(name), tag) << name;
}

// Three-letter languages give "en" here although locale_tag keeps them, so "fil-PH" doesn't become
// "fi".
TEST(LocaleTag, TwoLetterLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-US", "en"},       {"sr-Latn-RS", "sr"}, {"pt", "pt"}, {"fil-PH", "en"},
      {"yue-Hant-HK", "en"}, {"", "en"},           {"1x", "en"},
  };
  for (const auto& [tag, language] : cases) EXPECT_EQ(two_letter_language(tag), language) << tag;
}

// Sets the four variables for one test and puts the process's own back after it.
class LocaleEnv {
 public:
  // Leaves all four variables unset, so a test starts from a known state even without calling set.
  LocaleEnv() {
    for (const char* n : NAMES) {
      // The value is copied before unsetenv, which may invalidate the pointer from getenv.
      const char* v = std::getenv(n);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  // A variable that was unset is removed again rather than set to "", so the process gets back
  // exactly what it had. Objects must nest, not overlap, since the environment is shared by the
  // whole process.
  ~LocaleEnv() {
    for (std::size_t i = 0; i < std::size(NAMES); ++i) {
      if (saved_[i])
        ::setenv(NAMES[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(NAMES[i]);
    }
  }
  // Null removes a variable and "" sets it to empty, two states the tests need to tell apart. The
  // parameters follow the order of NAMES, because values are matched to names by index.
  void set(const char* lc_all, const char* lc_messages, const char* lang, const char* language) {
    const char* values[] = {lc_all, lc_messages, lang, language};
    for (std::size_t i = 0; i < std::size(NAMES); ++i) {
      if (values[i])
        ::setenv(NAMES[i], values[i], 1);
      else
        ::unsetenv(NAMES[i]);
    }
  }

 private:
  static constexpr const char* NAMES[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
  // One entry per name, in the order of NAMES; nullopt means the variable was not set.
  std::vector<std::optional<std::string>> saved_;
};

TEST(SystemLocale, GlibcOrder) {
  struct Case {
    const char *lc_all, *lc_messages, *lang, *language;
    // The raw name is checked apart from the tag, because "en" alone can't tell a missing locale
    // from "C" or a real English one.
    std::optional<std::string> name;
    const char* tag;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, std::nullopt, "en"},
      {nullptr, nullptr, "de_DE.UTF-8", nullptr, "de_DE.UTF-8", "de-DE"},
      {nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", nullptr, "fr_FR.UTF-8", "fr-FR"},
      {"it_IT.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", nullptr, "it_IT.UTF-8", "it-IT"},
      // An empty variable counts as not set.
      {"", "", "de_DE.UTF-8", "", "de_DE.UTF-8", "de-DE"},
      // LANGUAGE's first entry wins over a real locale...
      {nullptr, nullptr, "de_DE.UTF-8", "en_US:fr", "en_US", "en-US"},
      {nullptr, nullptr, "de_DE.UTF-8", ":sr@latin:fr", "sr@latin", "sr-Latn"},
      {"pt_BR.UTF-8", nullptr, nullptr, "fr", "fr", "fr"},
      // ...but not over C or POSIX, nor when no locale is set at all.
      {nullptr, nullptr, "C.UTF-8", "de_DE", "C.UTF-8", "en"},
      {"POSIX", nullptr, "de_DE.UTF-8", "de", "POSIX", "en"},
      {nullptr, nullptr, nullptr, "de", std::nullopt, "en"},
      {nullptr, nullptr, "C", nullptr, "C", "en"},
      {nullptr, nullptr, "de_DE.UTF-8", ":", "de_DE.UTF-8", "de-DE"},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so each case's variables are undone before the next one starts.
    LocaleEnv env;
    env.set(c.lc_all, c.lc_messages, c.lang, c.language);
    const std::string what =
        std::string(c.lang ? c.lang : "-") + " / " + (c.language ? c.language : "-");
    EXPECT_EQ(system_locale_name(), c.name) << what;
    EXPECT_EQ(system_locale_tag(), c.tag) << what;
  }
}

}  // namespace
}  // namespace quill::util
