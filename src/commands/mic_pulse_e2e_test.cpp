// The microphone commands over the Linux native layer and a private sound server whose sources
// stand in for a Bluetooth headset, a USB microphone and the computer's own microphone.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "capture/mic_choice.h"
#include "commands/test_app.h"
#include "support/pulse_server.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

TEST(MicCommandsOnTheSoundServer, ListAndChoiceComeFromTheServersSources) {
  auto& pa = test::shared_pulse();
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
  ASSERT_TRUE(pa.pactl({"set-default-source", "src1"}));
  mic_choice::reset_for_tests();
  CommandApp env;
  auto list = env.call("list_mics");
  ASSERT_TRUE(list.has_value()) << list.error();
  auto find = [&](const std::string& name) {
    for (const auto& d : *list)
      if (d["name"] == name) return d;
    return Json();
  };
  EXPECT_EQ(find("Headset"), Json::parse(R"({"name":"Headset","transport":"bluetooth",
                                              "default":false})"));
  EXPECT_EQ(find("USB Mic"), Json::parse(R"({"name":"USB Mic","transport":"other",
                                              "default":true})"));
  EXPECT_EQ(find("Built-in"), Json::parse(R"({"name":"Built-in","transport":"built_in",
                                               "default":false})"));
  // No monitor of an output is offered as a microphone.
  for (const auto& d : *list)
    EXPECT_EQ(d["name"].get<std::string>().find("Monitor"), std::string::npos) << d.dump();
  EXPECT_EQ(env.call("mic_in_use", {{"chosen", "default"}}).value(), "USB Mic");
  EXPECT_EQ(env.call("mic_permission").value(), "allowed");

  // Access is whether the default microphone opens: an output's monitor as the default input
  // is no microphone.
  auto sources = pa.pactl({"list", "short", "sources"});
  ASSERT_TRUE(sources) << sources.error();
  std::string monitor;
  for (std::size_t at = 0; at < sources->size();) {
    const auto end = std::min(sources->find('\n', at), sources->size());
    const std::string line = sources->substr(at, end - at);
    const auto tab = line.find('\t');
    const auto tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    if (tab2 != std::string::npos) {
      const std::string name = line.substr(tab + 1, tab2 - tab - 1);
      if (name.ends_with(".monitor")) monitor = name;
    }
    at = end + 1;
  }
  ASSERT_FALSE(monitor.empty()) << *sources;
  ASSERT_TRUE(pa.pactl({"set-default-source", monitor}));
  EXPECT_EQ(env.call("mic_permission").value(), "denied");
  ASSERT_TRUE(pa.pactl({"set-default-source", "src2"}));
  EXPECT_EQ(env.call("mic_permission").value(), "allowed");
}

}  // namespace
}  // namespace quill::commands
