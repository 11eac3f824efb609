// The dc_ output, cue and input functions on a private sound server.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/native/devices.h"
#include "platform/native/devices_input_list.h"
#include "platform/native/linux/pulse_backend.h"
#include "support/eventually.h"
#include "support/pulse_server.h"

namespace {

using namespace std::chrono_literals;
using quill::test::shared_pulse;
namespace pulse = quill::native::pulse;

using quill::test::Input;
using quill::test::inputs;

// The server's index of a sink by name, from pactl.
std::optional<std::uint32_t> sink_index(const std::string& name) {
  // The short listing has one line per sink, with the index first and the name second; the
  // remaining fields aren't read.
  auto out = shared_pulse().pactl({"list", "short", "sinks"});
  if (!out) return std::nullopt;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, sink;
    fields >> index >> sink;
    if (sink == name) return static_cast<std::uint32_t>(std::stoul(index));
  }
  return std::nullopt;
}

// Each source differs only in its properties, so the transport and the built-in flag must come
// from device.bus and device.form_factor.
TEST(DcDevices, HeadsetUsbAndBuiltInMicrophonesAreToldApart) {
  auto& pa = shared_pulse();
  // Sources that carry a device's properties: remaps of a silent source (the null source takes
  // no properties of its own).
  ASSERT_TRUE(pa.pactl({"load-module", "module-null-source", "source_name=silence"}));
  int n = 0;
  for (auto props : {"'device.description=Headset device.bus=bluetooth'",
                     "'device.description=\"USB Mic\" device.bus=usb'",
                     "'device.description=Built-in device.form_factor=internal device.bus=pci'"}) {
    auto loaded =
        pa.pactl({"load-module", "module-remap-source", "source_name=src" + std::to_string(n++),
                  "master=silence", std::string("source_properties=") + props});
    ASSERT_TRUE(loaded) << loaded.error();
  }
  // The loop numbers the sources from 0 in its own order, so src1 is the USB microphone.
  ASSERT_TRUE(pa.pactl({"set-default-source", "src1"}));
  auto list = inputs();
  auto find = [&](const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& i) { return i.name == name; });
    // A name that isn't listed gives transport 0 and both flags false. The EXPECT_FALSE checks
    // would pass on that, so the transport checks are what prove the device was found.
    return it == list.end() ? Input{"", 0, false, false} : *it;
  };
  EXPECT_EQ(find("Headset").transport, DC_TRANSPORT_BLUETOOTH);
  EXPECT_FALSE(find("Headset").builtin);
  // The USB microphone is the default input and not the computer's own.
  EXPECT_EQ(find("USB Mic").transport, DC_TRANSPORT_USB);
  EXPECT_TRUE(find("USB Mic").is_default);
  EXPECT_FALSE(find("USB Mic").builtin);
  EXPECT_EQ(find("Built-in").transport, DC_TRANSPORT_BUILT_IN);
  EXPECT_TRUE(find("Built-in").builtin);
  EXPECT_FALSE(find("Built-in").is_default);
}

TEST(DcOutput, IsTheDefaultSinkAndItsMuteAndVolumeReadBack) {
  auto& pa = shared_pulse();
  auto index = sink_index("speakers");
  ASSERT_TRUE(index);
  const std::uint32_t out = dc_output();
  // A device number is the sink's index plus one, which keeps 0 free to mean no device even though
  // the server counts sinks from 0.
  EXPECT_EQ(out, *index + 1);

  dc_set_output_muted(out, true);
  // Reading the state through pactl checks the setter apart from dc_output_muted; a failed pactl
  // gives an empty text and fails the check.
  EXPECT_NE(pa.pactl({"get-sink-mute", "speakers"}).value_or("").find("yes"), std::string::npos);
  EXPECT_EQ(dc_output_muted(out), 1);
  dc_set_output_muted(out, false);
  EXPECT_EQ(dc_output_muted(out), 0);

  dc_set_output_volume(out, 0.25f);
  EXPECT_NE(pa.pactl({"get-sink-volume", "speakers"}).value_or("").find("25%"), std::string::npos);
  // The server keeps volumes as whole steps, so values read back are compared with a tolerance.
  EXPECT_NEAR(dc_output_volume(out), 0.25f, 0.01f);
  // Out of range is held to the range.
  dc_set_output_volume(out, 3.0f);
  EXPECT_NEAR(dc_output_volume(out), 1.0f, 0.01f);

  // A volume set outside (unbalanced channels) reads as the average.
  ASSERT_TRUE(pa.pactl({"set-sink-volume", "speakers", "20%", "40%"}));
  // The average of 20% and 40% is 30%.
  EXPECT_NEAR(dc_output_volume(out), 0.30f, 0.01f);
}

// Device 0 means no output, while 9999 is a well-formed number that would stand for sink index
// 9998, which isn't expected to exist.
TEST(DcOutput, DeviceZeroAndUnknownDevicesAnswerNeutralValues) {
  shared_pulse();
  EXPECT_EQ(dc_output_muted(0), -1);
  EXPECT_EQ(dc_output_volume(0), -1.0f);
  dc_set_output_muted(0, true);
  dc_set_output_volume(0, 0.1f);
  // The write to device 0 must not have reached the default sink, which would then read 1 here.
  EXPECT_EQ(dc_output_muted(dc_output()), 0);
  EXPECT_EQ(dc_output_muted(9999), -1);
  EXPECT_EQ(dc_output_volume(9999), -1.0f);
}

TEST(DcOutput, NoSoundServerMeansNoOutput) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/quill-pulse", 1);
  EXPECT_EQ(dc_output(), 0u);
  // Device 1 would be sink index 0, so this -1 comes from the unreachable server and not from the
  // rule for device 0.
  EXPECT_EQ(dc_output_muted(1), -1);
  EXPECT_EQ(dc_output_volume(1), -1.0f);
  EXPECT_TRUE(inputs().empty());
  dc_play(true);  // returns at once and plays nowhere
}

TEST(DcPlay, CueIsHeardOnTheDefaultOutputAndLeavesNoStream) {
  auto& pa = shared_pulse();
  std::mutex mutex;
  float peak = 0;
  // Records the monitor of the "speakers" sink, which carries whatever is played there. The stream
  // is declared after the mutex and the peak its callback uses, so it is destroyed before them.
  auto rec = pulse::RecordStream::open(
      "speakers.monitor", 48000, 1, false, "test monitor",
      [&](const float* data, std::uint32_t frames, std::uint32_t, double) {
        std::lock_guard lock(mutex);
        for (std::uint32_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(data[i]));
      },
      nullptr, pulse::deadline_in(10s));
  ASSERT_TRUE(rec.has_value()) << rec.error().text;
  dc_play(false);
  dc_play(true);  // stops the first
  // The peak only grows, so a cue that ends between two polls is still noticed.
  EXPECT_TRUE(quill::test::eventually([&] {
    std::lock_guard lock(mutex);
    return peak > 0.1f;
  }));
  // Once played out, the cue's stream is gone.
  EXPECT_TRUE(quill::test::eventually([&] {
    auto list = pa.pactl({"list", "short", "sink-inputs"});
    // A failed pactl call doesn't count as an empty list. The recording above is a source output,
    // so it doesn't appear among the sink inputs.
    return list && list->empty();
  })) << pa.pactl({"list", "sink-inputs"}).value_or("?");
}

}  // namespace
