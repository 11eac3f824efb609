/*
 * Checks how window titles become name hints: which words of a title count as names, which nodes
 * of a window tree are read for them, and how large the stop-word list is. Expected hints are
 * compared in order as well as by content, so a change in word order fails too.
 */
#include <gtest/gtest.h>

#include "platform/call_window.h"

namespace quill::platform::call_window {
namespace {

using Hints = std::vector<std::string>;

TEST(HintsTest, FromTitles) {
  struct Case {
    std::string app, title;
    Hints hints;
  } cases[] = {
      {"Microsoft Teams", "Chat | Microsoft Teams", {}},
      {"Microsoft Teams", "Weekly Sync | Microsoft Teams", {}},
      {"Microsoft Teams", "CHAT with Priya | Microsoft Teams", {"Priya"}},  // tabs ignore case
      {"Zoom", "Zoom Meeting with Al, Bo and 3D Dave", {"Dave"}},           // two letters, digit
      {"Zoom", "meeting with dana", {}},                                    // lower case
      {"Zoom", "O'Brien and 'Quinn' -Ravi-", {"O'Brien", "Quinn", "Ravi"}},
      {"Zoom", "Anna\u2019s Room", {"Anna\u2019s", "Room"}},
      {"Zoom", "Anna / Anna / Ben", {"Anna", "Ben"}},
      {"Zoom", "\u00C9lodie \u00C5se \u00D6z", {"\u00C9lodie", "\u00C5se"}},  // chars, not bytes
      {"Google Chrome", "Meet - Tom Hill - Google Chrome", {"Tom", "Hill"}},
      {"Zoom", "May Review", {}},
      {"Zoom",
       "\u01C5emal \u00DCnal",
       {"\u00DCnal"}},  // a title-case first letter is not upper case
  };
  for (const auto& c : cases) EXPECT_EQ(hints_from_title(c.app, c.title), c.hints) << c.title;
}

TEST(HintsTest, FromWindowNodesOnly) {
  auto node = [](std::string role, std::string title) {
    AxNode n;
    n.role = std::move(role);
    n.title = std::move(title);
    return n;
  };
  std::vector<AxNode> nodes = {node("AXWindow", "Priya Shah | Microsoft Teams"),
                               node("AXButton", "Omar Said"),
                               node("AXWindow", "Priya | Microsoft Teams")};
  // The button's title gives nothing. Repeats are dropped within one title, as "Anna / Anna / Ben"
  // shows above, but not between windows: the first and third nodes each give their own "Priya".
  EXPECT_EQ(title_hints("Microsoft Teams", nodes), (Hints{"Priya", "Shah", "Priya"}));
}

TEST(HintsTest, StopWordsHaveEveryMonthButMay) {
  // The exact size is pinned, so adding or removing a stop word means changing this number too.
  EXPECT_EQ(TITLE_STOP_WORDS.size(), 108u);
  EXPECT_EQ(std::count(TITLE_STOP_WORDS.begin(), TITLE_STOP_WORDS.end(), "may"), 1);
}

}  // namespace
}  // namespace quill::platform::call_window
