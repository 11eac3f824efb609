/*
 * Runs the loader against the system's own libraries: libm for lookups that succeed or partly
 * fail, libutil for a hidden library, and a made-up soname for one that isn't installed. Error
 * texts are compared whole, so a change in their wording shows up here.
 */
#include "util/shared_library.h"

#include <cmath>

#include <gtest/gtest.h>

namespace quill::util {
namespace {

// A function table of the kind load_functions fills; `missing` is the slot for names that libm
// lacks.
struct Maths {
  double (*cos)(double) = nullptr;
  double (*missing)(double) = nullptr;
};

TEST(SharedLibrary, ALibraryThatIsNotInstalledIsNamedInTheFailure) {
  auto lib = SharedLibrary::open("The speech runtime", "libquill-not-installed.so.7");
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error(),
            "The speech runtime isn't available: libquill-not-installed.so.7: cannot open shared "
            "object file: No such file or directory");
}

TEST(SharedLibrary, ResolvesTheFunctionsOfALibraryAndTheyWork) {
  // `missing` stays null here without failing the table, because only names that were asked for
  // count.
  auto maths =
      load_functions<Maths>("The maths library", "libm.so.6",
                            [](SharedLibrary& lib, Maths& m) { lib.resolve(m.cos, "cos"); });
  ASSERT_TRUE(maths.has_value()) << maths.error();
  EXPECT_DOUBLE_EQ(maths->cos(0.0), 1.0);
  EXPECT_DOUBLE_EQ(maths->cos(M_PI), -1.0);
}

TEST(SharedLibrary, AFunctionTheLibraryLacksFailsTheWholeTable) {
  auto maths =
      load_functions<Maths>("The maths library", "libm.so.6", [](SharedLibrary& lib, Maths& m) {
        // A known name sits between two unknown ones: lookup goes on after a miss, and the error
        // lists both misses in the order asked.
        lib.resolve(m.missing, "quill_no_such_function");
        lib.resolve(m.cos, "cos");
        lib.resolve(m.missing, "quill_nor_this_one");
      });
  ASSERT_FALSE(maths.has_value());
  EXPECT_EQ(maths.error(),
            "The maths library isn't available: libm.so.6 has no quill_no_such_function, "
            "quill_nor_this_one");
}

TEST(SharedLibrary, AHiddenLibraryFailsAsAMissingOneDoes) {
  // Hiding lasts for the rest of the process, so this takes a library that no other test here
  // opens.
  hide_shared_library_for_tests("libutil.so.1");
  auto lib = SharedLibrary::open("The utility library", "libutil.so.1");
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error(),
            "The utility library isn't available: libutil.so.1: cannot open shared object file: "
            "hidden by the test");
  EXPECT_TRUE(SharedLibrary::open("The maths library", "libm.so.6").has_value());
}

}  // namespace
}  // namespace quill::util
