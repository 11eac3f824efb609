// The main of every test program: the tests run in a home and temporary folder of their own
// (support/private_home.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/private_home.h"

int main(int argc, char** argv) {
  quill::test::use_private_home();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
