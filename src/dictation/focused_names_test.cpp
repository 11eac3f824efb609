// Reading names from the nodes of the focused window.
#include "dictation/focused_names.h"

#include <gtest/gtest.h>

namespace quill::dictation::focused_names {
namespace {

using platform::call_window::AxNode;
using Names = std::vector<std::string>;

AxNode text(std::string value, std::string role = "label") {
  AxNode n;
  n.role = std::move(role);
  n.value = std::move(value);
  return n;
}

TEST(FocusedNames, FromOneText) {
  struct Case {
    const char* text;
    Names names;
  };
  const Case cases[] = {
      // Hi starts the text (and is a stop word); Tom counts alone and inside Tom Baker.
      {"Hi Anna, meet Tom Baker and Tom.", {"Tom", "Anna", "Tom Baker", "Baker"}},
      // A title made only of names starts no sentence.
      {"Quarterly Review", {"Quarterly Review", "Quarterly", "Review"}},
      {"Quarterly Review is due", {"Review"}},
      // After a sentence end the first word of a run is dropped.
      {"see you soon. Anna Lee will call", {"Lee"}},
      {"ask Zoë O'Neil-Smith about it", {"Zoë O'Neil-Smith", "Zoë", "O'Neil-Smith"}},
      // All capitals, digits inside and runs of four are not names; a single capital is.
      {"ask NASA and R2D2 now", {}},
      {"ask Ann Bo Cy Di now", {}},
      {"ask J about it", {"J"}},
      {"send it to Inbox Today", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(from_nodes({text(c.text)}), c.names) << c.text;
}

TEST(FocusedNames, SkippedRolesCountsAndTheCap) {
  std::vector<AxNode> nodes{text("Send to Carla", "AXButton"), text("Carla", "AXWindow"),
                            text("Olga", "AXSecureTextField")};
  AxNode both = text("ask Bruno now");
  both.title = "ask Dora now";
  both.description = "ask Bruno now";
  nodes.push_back(both);
  EXPECT_EQ(from_nodes(nodes), (Names{"Bruno", "Dora"}));

  // Sixty single names, and one more seen twice: it comes first, then 49 in order.
  std::vector<AxNode> many;
  std::string letters = "abcdefghij";
  for (int i = 0; i < 60; ++i)
    many.push_back(text("ask X" + std::string(1, letters[i / 10]) + letters[i % 10] + " now"));
  many.push_back(text("ask Xgj now"));
  many.push_back(text("ask Xgj now"));
  auto names = from_nodes(many);
  ASSERT_EQ(names.size(), MOST);
  EXPECT_EQ(names[0], "Xgj");
  EXPECT_EQ(names[1], "Xaa");
  EXPECT_EQ(names[49], "Xei");
}

}  // namespace
}  // namespace quill::dictation::focused_names
