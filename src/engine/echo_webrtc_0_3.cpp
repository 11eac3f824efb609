// The echo canceller's module on webrtc-audio-processing 0.3 (Debian 12).
#include <array>
#include <expected>
#include <string>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "engine/echo_module.h"
#include "util/log.h"
#include "util/shared_library.h"

namespace quill::engine {

const char* const ECHO_LIBRARY = "libwebrtc_audio_processing.so.1";

namespace echo_module {
namespace {

// The library is opened when the first canceller is made. Its C++ interface needs only one
// function of the library itself: the module's factory, a static member function (so a plain
// function pointer), found by its mangled name. The rest of the interface is the module's
// virtual functions and classes written out in the headers.
struct Apm {
  webrtc::AudioProcessing* (*create)(const webrtc::Config&) = nullptr;
};

const std::expected<Apm, std::string>& apm_library() {
  static const auto loaded = util::load_functions<Apm>(
      "WebRTC audio processing", ECHO_LIBRARY, [](util::SharedLibrary& lib, Apm& a) {
        // webrtc::AudioProcessing::Create(const webrtc::Config&)
        lib.resolve(a.create, "_ZN6webrtc15AudioProcessing6CreateERKNS_6ConfigE");
      });
  return loaded;
}

// The library's 0.3 interface predates the settings struct of later versions; see make() for
// how each setting maps onto it.
webrtc::AudioProcessing* make_apm() {
  const auto& library = apm_library();
  if (!library) {
    util::logger("engine::echo")
        ->warn("echo: {}; microphone frames pass without echo cancelling", library.error());
    return nullptr;
  }
  webrtc::Config config;
  // Later cancellers find the echo delay themselves; this version does so only when asked. The
  // extended filter covers the longer echo tails of laptop speakers and rooms.
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  // Gain control stays off, the experimental one included (it is on by default here).
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
  config.Set<webrtc::Intelligibility>(new webrtc::Intelligibility(false));
  webrtc::AudioProcessing* apm = library->create(config);
  if (apm == nullptr) return nullptr;

  webrtc::ProcessingConfig processing = {{
      webrtc::StreamConfig(EchoCanceller::RATE, 1),  // capture in
      webrtc::StreamConfig(EchoCanceller::RATE, 1),  // capture out
      webrtc::StreamConfig(EchoCanceller::RATE, 1),  // render in
      webrtc::StreamConfig(EchoCanceller::RATE, 1),  // render out
  }};
  int rc = apm->Initialize(processing);
  // The full canceller, not the mobile one (the "mobile mode" switch off). Its own high-pass
  // filtering is the module's high-pass stage, which this version runs ahead of the canceller.
  rc |= apm->echo_cancellation()->Enable(true);
  rc |= apm->echo_cancellation()->enable_drift_compensation(false);
  rc |= apm->echo_control_mobile()->Enable(false);
  rc |= apm->high_pass_filter()->Enable(true);
  rc |= apm->noise_suppression()->Enable(false);
  rc |= apm->gain_control()->Enable(false);
  rc |= apm->level_estimator()->Enable(false);
  rc |= apm->voice_detection()->Enable(false);
  if (rc != webrtc::AudioProcessing::kNoError) {
    util::logger("engine::echo")->warn("echo: audio-processing set-up reported {}", rc);
  }
  return apm;
}

class Webrtc03 final : public Module {
 public:
  explicit Webrtc03(webrtc::AudioProcessing* apm) : apm_(apm) {}

  void render(std::span<const float, FRAME> frame) override {
    const float* src[] = {frame.data()};
    apm_->AnalyzeReverseStream(src, FRAME, EchoCanceller::RATE, webrtc::AudioProcessing::kMono);
  }

  bool capture(std::span<const float, FRAME> frame, std::span<float, FRAME> out) override {
    // The far-end frames were handed over just before this frame, so no further delay applies.
    apm_->set_stream_delay_ms(0);
    const float* src[] = {frame.data()};
    float* dst[] = {out.data()};
    return apm_->ProcessStream(src, stream_, stream_, dst) == webrtc::AudioProcessing::kNoError;
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig stream_{EchoCanceller::RATE, 1};
};

}  // namespace

std::unique_ptr<Module> make() {
  webrtc::AudioProcessing* apm = make_apm();
  if (apm == nullptr) return nullptr;
  return std::make_unique<Webrtc03>(apm);
}

}  // namespace echo_module
}  // namespace quill::engine
