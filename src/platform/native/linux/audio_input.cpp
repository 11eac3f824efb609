// The audio input library on the sound server: sources that are not monitors.
#include "platform/native/audio_input.h"

#include "platform/native/linux/pulse_backend.h"

namespace quill::native::audio_input {
namespace {

// Ceiling for one round of sound server work, turned into a deadline when an operation begins, so
// several queries that share a deadline also share these five seconds.
constexpr auto kBound = std::chrono::seconds(5);

class PulseStream final : public Stream {
 public:
  explicit PulseStream(std::unique_ptr<pulse::RecordStream> s) : stream_(std::move(s)) {}
  std::expected<void, std::string> play() override {
    return stream_->uncork(pulse::deadline_in(kBound));
  }
  std::expected<void, std::string> pause() override {
    return stream_->cork(true, pulse::deadline_in(kBound));
  }

 private:
  std::unique_ptr<pulse::RecordStream> stream_;
};

// An id that names a monitor counts as not found, so a caller holding one gets the same answer as
// for an unplugged device. The match is returned as a copy and doesn't depend on the list's
// lifetime.
std::optional<pulse::SourceInfo> find(const std::vector<pulse::SourceInfo>& list,
                                      const std::string& id) {
  for (const auto& s : list)
    if (s.id == id && !s.monitor) return s;
  return std::nullopt;
}

}  // namespace

// A failed query gives the same empty list as a server without usable sources; the error is
// dropped.
std::vector<Device> devices() {
  auto list = pulse::sources(pulse::deadline_in(kBound));
  std::vector<Device> out;
  if (!list) return out;
  for (const auto& s : *list)
    if (!s.monitor && !s.description.empty()) out.push_back({s.description, s.id});
  return out;
}

std::optional<Device> default_device() {
  auto deadline = pulse::deadline_in(kBound);
  auto d = pulse::defaults(deadline);
  if (!d || d->source.empty()) return std::nullopt;
  auto list = pulse::sources(deadline);
  if (!list) return std::nullopt;
  auto s = find(*list, d->source);
  if (!s) return std::nullopt;
  // Here a source without a description goes by its id, whereas devices() leaves it out, so the
  // default device may be missing from that list.
  return Device{s->description.empty() ? s->id : s->description, s->id};
}

// Asks the server afresh instead of relying on the Device, which carries no format; a source that
// has vanished since it was listed ends in the error text.
std::expected<Config, std::string> default_config(const Device& device) {
  auto list = pulse::sources(pulse::deadline_in(kBound));
  if (!list) return std::unexpected(list.error());
  auto s = find(*list, device.id);
  if (!s) return std::unexpected(std::string("The device is no longer available."));
  return Config{s->rate, s->channels};
}

std::expected<std::unique_ptr<Stream>, std::string> build(const Device& device, Config config,
                                                          DataFn on_data, ErrorFn on_error) {
  // The callback counts samples, not frames: 480 frames of 2 channels are passed on as 960. The
  // cast comes before the multiplication so that the product is computed in size_t.
  auto deliver = [on_data = std::move(on_data)](const float* data, std::uint32_t frames,
                                                std::uint32_t channels, double) {
    if (on_data) on_data(data, static_cast<std::size_t>(frames) * channels);
  };
  auto opened = pulse::RecordStream::open(
      device.id, config.rate, static_cast<std::uint8_t>(config.channels), true, "Quill microphone",
      std::move(deliver), std::move(on_error), pulse::deadline_in(kBound));
  if (!opened) return std::unexpected(opened.error().text);
  return std::unique_ptr<Stream>(new PulseStream(std::move(*opened)));
}

}  // namespace quill::native::audio_input
