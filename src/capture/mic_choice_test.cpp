/*
 * Tests the microphone choice at three levels: the bare rule over a table of device lists, the log
 * line written for a decision, and the path from the platform's inputs through the saved pick to
 * the list and the device in use. The table test passes everything in as arguments. The other
 * tests run on a fixture that resets the module and the fake platform first and captures the log,
 * as the pick, the settings and the last logged decision outlive a call.
 */
#include "capture/mic_choice.h"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "platform/native/devices.h"
#include "platform/native/fake/audio_fake.h"
#include "util/log.h"

namespace quill::mic_choice {
namespace {

using native::fake::FakeInput;

// The defaults give an external input of transport Other that is not the system default, so a call
// spells out only what a case is about.
Device dev(std::string name, Transport t = Transport::Other, bool internal = false,
           bool def = false) {
  return {std::move(name), t, internal, def};
}

// The settings act on the pick rather than on the list: with the pick "Headset" in {usb, internal,
// headset} and the setting off, the result is "MacBook Mic" and not the USB one that comes first.
TEST(MicChoice, RulesAndReasons) {
  const auto internal = dev("MacBook Mic", Transport::BuiltIn, true);
  const auto usb = dev("USB Mic");
  const auto line_in = dev("Line In", Transport::BuiltIn);
  const auto headset = dev("Headset", Transport::Bluetooth);
  // Takes its device by value, so the shared constants stay non-default and can serve in several
  // cases.
  auto def = [](Device d) {
    d.default_ = true;
    return d;
  };
  // The order of devices matters, as some rules take the first that fits. An empty name means that
  // no device is chosen.
  struct Case {
    const char* what;
    std::string pick;
    std::vector<Device> devices;
    bool headset;
    bool lid;
    std::optional<std::string> name;
    std::string reason;
  } cases[] = {
      {"default pick", "default", {def(usb), internal}, false, false, "USB Mic", "not a headset"},
      {"unknown pick falls back to the default",
       "B",
       {usb, def(internal)},
       false,
       false,
       "MacBook Mic",
       "not a headset"},
      {"no default and no match", "B", {usb, internal}, false, false, std::nullopt, ""},
      {"empty list", "default", {}, false, false, std::nullopt, ""},
      {"lid closed: first non-internal default",
       "MacBook Mic",
       {internal, usb, def(headset)},
       false,
       true,
       "Headset",
       "lid closed, not the built-in mic"},
      {"lid closed: else the first non-internal",
       "MacBook Mic",
       {internal, usb, headset},
       false,
       true,
       "USB Mic",
       "lid closed, not the built-in mic"},
      {"lid closed, only the internal mic",
       "default",
       {def(internal)},
       false,
       true,
       "MacBook Mic",
       "lid closed, no other mic"},
      {"headset without the setting",
       "Headset",
       {usb, internal, headset},
       false,
       false,
       "MacBook Mic",
       "built-in, not the Bluetooth mic"},
      {"headset with the setting",
       "Headset",
       {internal, headset},
       true,
       false,
       "Headset",
       "Use headset mic is on"},
      {"headset, lid closed, only internal built-in",
       "Headset",
       {internal, headset},
       false,
       true,
       "Headset",
       "lid closed, not the built-in mic"},
      {"headset, lid closed, a non-internal built-in",
       "Headset",
       {internal, line_in, headset},
       false,
       true,
       "Line In",
       "built-in, not the Bluetooth mic"},
      {"headset, no built-in at all",
       "Headset",
       {usb, headset},
       false,
       false,
       "Headset",
       "Bluetooth, no built-in mic"},
  };
  for (const auto& c : cases) {
    auto got = choose(c.pick, c.devices, c.headset, c.lid);
    // Fatal, because the lines below dereference both optionals. Once this holds, either both have
    // a value or neither has.
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->device->name, *c.name) << c.what;
    EXPECT_EQ(got->reason, c.reason) << c.what;
  }
}

class MicChoiceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what earlier tests left in the module, so that a first decision here counts as new
    // and is logged.
    reset_for_tests();
    native::fake::reset_dc();
    // The sink writes into log_ by reference, so lines() sees what has been logged so far.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    util::install_log_sinks({sink}, [](std::string_view) { return spdlog::level::info; });
  }
  // Counts occurrences rather than lines: a text found twice in one line counts twice.
  int lines(const std::string& text) {
    int n = 0;
    std::string all = log_.str();
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::ostringstream log_;
};

TEST_F(MicChoiceLog, OneLinePerDecision) {
  std::vector<Device> devices = {dev("Headset", Transport::Bluetooth, false, true)};
  EXPECT_EQ(choose_logged("default", devices, true, false), "Headset");
  EXPECT_EQ(choose_logged("default", devices, true, false), "Headset");
  EXPECT_EQ(lines("mic choice: Headset, Use headset mic is on"), 1);
  // Same device, another reason: a new line.
  EXPECT_EQ(choose_logged("default", devices, false, false), "Headset");
  EXPECT_EQ(lines("mic choice: Headset, Bluetooth, no built-in mic"), 1);
  // The bare prefix counts decisions of every kind, so an unexpected extra line would show here.
  EXPECT_EQ(lines("mic choice:"), 2);
  // With nothing to choose there is no device to name: the answer is empty and the count stays at
  // 2.
  EXPECT_EQ(choose_logged("nothing", {}, false, false), std::nullopt);
  EXPECT_EQ(lines("mic choice:"), 2);
}

TEST_F(MicChoiceLog, InputsPicksAndCommands) {
  native::fake::DcState dc;
  dc.inputs = {FakeInput{"Larkwell System Audio", 0, false, false},
               FakeInput{"Built-in", DC_TRANSPORT_BUILT_IN, false, true},
               FakeInput{"Buds", DC_TRANSPORT_BLUETOOTH_LE, true, false},
               FakeInput{"Bad \xff name", DC_TRANSPORT_USB, false, false}};
  native::fake::set_dc_state(dc);
  auto list = inputs();
  ASSERT_EQ(list.size(), 3u);  // our own aggregate device is never listed
  // The flags stand in opposite order in the two types: FakeInput has default before internal,
  // dev() internal before default.
  EXPECT_EQ(list[0], dev("Built-in", Transport::BuiltIn, true, false));
  // Bluetooth LE is folded into Bluetooth, so the headset rules cover it too.
  EXPECT_EQ(list[1].transport, Transport::Bluetooth);
  // The byte 0xff can't occur in UTF-8. It comes back as U+FFFD, the three bytes EF BF BD, so the
  // name can go into JSON.
  EXPECT_EQ(list[2].name, "Bad \xef\xbf\xbd name");

  EXPECT_EQ(pick(), "default");
  set_pick("Buds");
  EXPECT_EQ(pick(), "Buds");
  set_pick("");
  EXPECT_EQ(pick(), "default");

  // Compared as text, which pins the key order as well. A USB input is reported as "other".
  EXPECT_EQ(list_mics().dump(),
            R"([{"name":"Built-in","transport":"built_in","default":false},)"
            R"({"name":"Buds","transport":"bluetooth","default":true},)"
            "{\"name\":\"Bad \xef\xbf\xbd name\",\"transport\":\"other\",\"default\":false}]");
  // Buds is the system default. With the setting off the built-in microphone takes its place, with
  // it on the default stands.
  headsetMic = false;
  EXPECT_EQ(mic_in_use("default"), "Built-in");
  headsetMic = true;
  EXPECT_EQ(mic_in_use("default"), "Buds");
  // Dictation has its own setting, which wins here although headsetMic is still on.
  dictationBuiltInMic = true;
  EXPECT_EQ(dictation_mic_in_use("default"), "Built-in");
  EXPECT_EQ(current("default")->name, "Built-in");
  // Both settings are process-wide, so they go back to off before the test ends.
  headsetMic = false;
  dictationBuiltInMic = false;

  // A copy of the fake's state: changes to it count only after set_dc_state.
  auto state = native::fake::dc_state();
  state.lid_closed = true;
  native::fake::set_dc_state(state);
  auto closed = list_mics();
  ASSERT_EQ(closed.size(), 2u);  // the internal microphone left out
  EXPECT_EQ(closed[0]["name"], "Buds");
  // lid_closed is still true in this copy, so the single internal microphone is listed despite the
  // closed lid.
  state.inputs = {FakeInput{"Built-in", DC_TRANSPORT_BUILT_IN, true, true}};
  native::fake::set_dc_state(state);
  EXPECT_EQ(list_mics().size(), 1u);  // unless it is the only one
}

}  // namespace
}  // namespace quill::mic_choice
