/*
 * Checks the battery reading against folders laid out like the power-supply tree, and the memory
 * reading against the running test process. A battery case writes its attribute files into a fresh
 * temporary directory and passes that as the root, so the machine's real battery plays no part.
 * The memory test reads the live process twice, around a large allocation.
 */
#include "metrics/probes.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quill::metrics {
namespace {

// The newline added to each value makes the tests cover the reader's cut at the first line end: a
// `type` read as "Battery" plus a newline would match no battery.
void supply(const test::TempDir& root, const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& attributes) {
  for (const auto& [key, value] : attributes) test::write_text(root / name / key, value + "\n");
}

TEST(Battery, StatesFromFixtureFolders) {
  struct Case {
    const char* what;
    // Written to disk in this order, so a case can create BAT1 before BAT0 and show that the
    // choice follows the sorted path.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> entries;
    // No value means battery_state must return nothing; `not_discharging` is then left uncompared.
    std::optional<double> percent;
    bool not_discharging;
  };
  const Case cases[] = {
      {"discharging by capacity",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "80"}}}},
       80.0,
       false},
      {"charging, energy counters preferred",
       {{"BAT0",
         {{"type", "Battery"},
          {"status", "Charging"},
          {"capacity", "50"},
          {"energy_now", "30000000"},
          {"energy_full", "40000000"}}}},
       75.0,
       true},
      {"full, charge counters",
       {{"BAT0",
         {{"type", "Battery"},
          {"status", "Full"},
          {"charge_now", "5000"},
          {"charge_full", "5000"}}}},
       100.0,
       true},
      {"a state the driver can't tell counts as not discharging",
       {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}, {"capacity", "42"}}}},
       42.0,
       true},
      {"the first battery by name",
       {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "10"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Not charging"}, {"capacity", "90"}}}},
       90.0,
       true},
      {"a battery whose charge can't be read",
       {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "n/a"}}}},
       std::nullopt,
       false},
      {"a machine without a battery",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"hidpp_battery_0", {{"type", "USB"}, {"capacity", "70"}}}},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    for (const auto& [name, attrs] : c.entries) supply(root, name, attrs);
    const auto state = battery_state(root.path());
    ASSERT_EQ(state.has_value(), c.percent.has_value()) << c.what;
    if (!state) continue;
    EXPECT_DOUBLE_EQ(state->percent, *c.percent) << c.what;
    EXPECT_EQ(state->not_discharging, c.not_discharging) << c.what;
  }
  // A root that doesn't exist sets the directory iterator's error code instead of throwing, so the
  // loop body never runs and the result is empty.
  test::TempDir empty;
  EXPECT_FALSE(battery_state(empty / "no-such-folder").has_value());
}

TEST(Battery, ChargeIsComputedInSinglePrecision) {
  test::TempDir root;
  // One third has no exact binary form, so the rounding to float shows in the result; 3/4, as in
  // the table above, would come out the same in either precision.
  supply(
      root, "BAT0",
      {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "1"}, {"energy_full", "3"}});
  const auto state = battery_state(root.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->percent, static_cast<double>(static_cast<float>(1.0 / 3.0) * 100.0f));
}

TEST(ProcessMemory, IsThisProcessResidentSize) {
  const auto before = process_memory();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(*before, 1'000'000u);
  // Touching 64 MiB shows up.
  std::vector<char> block(64 << 20, 1);
  const auto after = process_memory();
  ASSERT_TRUE(after.has_value());
  // Asks for half of the 64 MiB, which leaves room for other pages of the process being released
  // between the two readings.
  EXPECT_GT(*after, *before + (32u << 20));
  EXPECT_EQ(block[12345], 1);
}

}  // namespace
}  // namespace quill::metrics
