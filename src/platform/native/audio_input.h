// The audio input library the microphones use: input devices in the system's order, the
// default one, a device's own format, and an input stream of interleaved 32-bit floats with a
// data callback and an error callback. On Linux the devices are the sound server's sources that
// are not monitors, named by their descriptions; tests link a controllable twin instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::native::audio_input {

struct Device {
  std::string name;  // what the user sees
  std::string id;    // what opens it
};

// A device's default input configuration: its own rate and channel count.
struct Config {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// `count` interleaved floats (whole frames). Called on the sound thread; must not block.
using DataFn = std::function<void(const float* samples, std::size_t count)>;
// A stream error while running (the device went away, the server died), with its text.
using ErrorFn = std::function<void(const std::string& text)>;

// An input stream; destroying it stops the capture and releases the device, and no callback
// runs once the destructor has returned.
class Stream {
 public:
  virtual ~Stream() = default;
  // Starts delivering.
  virtual std::expected<void, std::string> play() = 0;
  // Stops delivering and keeps the device open; play() resumes.
  virtual std::expected<void, std::string> pause() = 0;
};

std::vector<Device> devices();
std::optional<Device> default_device();
std::expected<Config, std::string> default_config(const Device& device);
// Opens the device in `config` (32-bit floats, interleaved), not yet delivering.
std::expected<std::unique_ptr<Stream>, std::string> build(const Device& device, Config config,
                                                          DataFn on_data, ErrorFn on_error);

}  // namespace quill::native::audio_input
