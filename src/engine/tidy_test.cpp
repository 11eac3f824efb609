/*
 * Runs single transcript lines through guard::tidy_line and compares the result with the expected
 * text, character for character, so spacing counts. Each table row holds an input, a language and
 * the wanted output, and tidy() turns it into the call. One table covers subtitle credits, the
 * other filler words, repeats, stray full stops and numbers stuck to words. Rows share no state,
 * so a new case is just a new row.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/guard.h"

namespace quill::engine {
namespace {

struct Case {
  std::string in;
  // nullopt means no language is given: "er" is then dropped as for "en", while "de" keeps it.
  std::optional<std::string> lang;
  std::string out;
};

std::string tidy(const Case& c) {
  // Only a view into c.lang, so the Case must outlive the call.
  std::optional<std::string_view> lang;
  if (c.lang) lang = *c.lang;
  return guard::tidy_line(c.in, lang);
}

TEST(TidyLine, CreditsAreRemoved) {
  // Text ahead of a credit survives without its trailing spaces: "Bye.  Untertitel ... funk, 2017"
  // leaves "Bye.".
  const std::vector<Case> cases = {
      {"字幕志愿者 李宗盛", "zh", ""},
      {"字幕志愿者李宗盛", "zh", ""},
      {"字幕志願者 李宗盛", "zh", ""},
      {"字幕由Amara.org社区提供", "zh", ""},
      {"字幕由amara.ORG社区提供", "zh", ""},
      {"ترجمة نانسي قنقر", "ar", ""},
      {"Bye.  Untertitel im Auftrag des ZDF für funk, 2017", "de", "Bye."},
      {"UNTERTITEL IM AUFTRAG DES ZDF", "de", ""},
      {"Untertitel der Amara.org-Community", "de", ""},
      {"Sous-titrage Société Radio-Canada", "fr", ""},
      {"Sous-titres réalisés par la communauté d'Amara.org", "fr", ""},
      {"Sottotitoli creati dalla comunità Amara.org", "it", ""},
      {"Sottotitoli e revisione a cura di QTSS", "it", ""},
      {"Subtítulos realizados por la comunidad de Amara.org", "es", ""},
      {"Legendas pela comunidade Amara.org", "pt", ""},
      {"Субтитры сделал DimaTorzok", "ru", ""},
      {"Спасибо. Субтитры создавал DimaTorzok", "ru", "Спасибо."},
      // Without a removal the spacing stays.
      {"keep  this   spacing", "en", "keep  this   spacing"},
      {"Ende — Untertitel im Auftrag des ZDF —", "de", "Ende — —"},
  };
  // EXPECT rather than ASSERT, so one failing row doesn't hide the later ones; the input names the
  // row.
  for (const auto& c : cases) EXPECT_EQ(tidy(c), c.out) << c.in;
}

TEST(TidyLine, WordsByTable) {
  // Near-identical rows mark the limits: "um so" stays lower case but "Um, so" gives "So", and
  // "room5b" is split while "Room5b" is not.
  const std::vector<Case> cases = {
      {"uh, I think er we go", "en", "I think we go"},
      {"uh, I think er we go", std::nullopt, "I think we go"},
      {"uh, I think er we go", "de", "I think er we go"},
      {"Um, so we start", "en", "So we start"},
      {"um so we start", "en", "so we start"},
      {"hmm uhh ah", "en", "hmm uhh ah"},
      {"Erm. UHM okay", "en", "Okay"},
      {"it costs about$20 now", "en", "it costs about $20 now"},
      {"it was $20", "en", "it was $20"},
      {"the end.5 more", "en", "the end. 5 more"},
      {"costs,500 dollars", "en", "costs, 500 dollars"},
      {"March2024.", "en", "March 2024."},
      {"room5b", "en", "room 5b"},
      {"Room5b", "en", "Room5b"},
      {"version2.5", "en", "version 2.5"},
      {"Version2.5", "en", "Version 2.5"},
      {"Q3 and Mar5", "en", "Q3 and Mar5"},
      {"we stopped. then left", "en", "we stopped then left"},
      {"we stopped. Then left", "en", "we stopped. Then left"},
      {"I met Mr. smith", "en", "I met Mr. smith"},
      {"e.g. this", "en", "e.g. this"},
      {"a. b", "en", "a. b"},
      {"Wir gingen. über die Brücke", "de", "Wir gingen über die Brücke"},
      {"the the the plan  is", "en", "the plan is"},
      {"  spaced  um line", "en", "spaced line"},
      {"", "en", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy(c), c.out) << c.in;
}

}  // namespace
}  // namespace quill::engine
