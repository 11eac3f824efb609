#include "util/ascii.h"

#include <gtest/gtest.h>

namespace quill::util {
namespace {

TEST(AsciiTest, LowersOnlyAsciiLetters) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {Case{"Content-Type", "content-type"}, Case{"HTTPS", "https"},
                        Case{"@[\\]^`{", "@[\\]^`{"},  // the bytes beside A-Z and a-z stay
                        Case{"ÉCOLE Straße", "École straße"}, Case{"", ""}})
    EXPECT_EQ(ascii_lower(c.in), c.want) << c.in;
  static_assert(ascii_lower('Z') == 'z' && ascii_lower('[') == '[' && ascii_lower('@') == '@');
}

TEST(AsciiTest, ComparesWithoutAsciiCase) {
  EXPECT_TRUE(ascii_equal_ci("Set-Cookie", "set-COOKIE"));
  EXPECT_TRUE(ascii_equal_ci("", ""));
  EXPECT_FALSE(ascii_equal_ci("abc", "abcd"));
  EXPECT_FALSE(ascii_equal_ci("É", "é"));  // not ASCII: bytes compared as they are
  EXPECT_FALSE(ascii_equal_ci("[", "{"));
}

}  // namespace
}  // namespace quill::util
