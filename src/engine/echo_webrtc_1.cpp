// The echo canceller's module on webrtc-audio-processing 1.3 (Debian 13).
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

// The builder's inline setters move std::unique_ptrs of two classes the header defines only
// further down. Clang (19 at least) instantiates C++23's constexpr unique_ptr members where they
// are used, so the standard deleter's check for a complete type fails there, though nothing
// here calls the setters. A deleter of the same meaning, defined once the classes are complete,
// takes its place for these two.
namespace webrtc {
class CustomAudioAnalyzer;
class CustomProcessing;
}  // namespace webrtc
template <>
struct std::default_delete<webrtc::CustomAudioAnalyzer> {
  void operator()(webrtc::CustomAudioAnalyzer* p) const;
};
template <>
struct std::default_delete<webrtc::CustomProcessing> {
  void operator()(webrtc::CustomProcessing* p) const;
};

#include <api/scoped_refptr.h>
#include <modules/audio_processing/include/audio_processing.h>

inline void std::default_delete<webrtc::CustomAudioAnalyzer>::operator()(
    webrtc::CustomAudioAnalyzer* p) const {
  delete p;
}
inline void std::default_delete<webrtc::CustomProcessing>::operator()(
    webrtc::CustomProcessing* p) const {
  delete p;
}

#include "engine/echo_module.h"
#include "util/log.h"
#include "util/shared_library.h"

namespace quill::engine {

const char* const ECHO_LIBRARY = "libwebrtc-audio-processing-1.so.3";

namespace echo_module {
namespace {

using Builder = webrtc::AudioProcessingBuilder;

// The library is opened when the first canceller is made, as 0.3's is. This version makes its
// module through a builder object, whose constructor, Create() and destructor are the only
// functions of the library called by name: member functions, so each is called as a plain
// function taking `this` first (the Itanium C++ ABI). Create() gives a plain pointer; a class
// returned by value would take a hidden result pointer ahead of `this`, hence the check below.
// The builder's storage is ours, of the size and alignment its header gives. The module itself
// is used through its virtual functions only.
static_assert(std::is_same_v<decltype(std::declval<Builder&>().Create()), webrtc::AudioProcessing*>,
              "AudioProcessingBuilder::Create() no longer returns a plain pointer: its call "
              "below needs the result pointer of the ABI");

struct Apm {
  void (*construct)(Builder*) = nullptr;
  webrtc::AudioProcessing* (*create)(Builder*) = nullptr;
  void (*destroy)(Builder*) = nullptr;
};

const std::expected<Apm, std::string>& apm_library() {
  static const auto loaded = util::load_functions<Apm>(
      "WebRTC audio processing", ECHO_LIBRARY, [](util::SharedLibrary& lib, Apm& a) {
        // webrtc::AudioProcessingBuilder::AudioProcessingBuilder() (the complete object's)
        lib.resolve(a.construct, "_ZN6webrtc22AudioProcessingBuilderC1Ev");
        // webrtc::AudioProcessingBuilder::Create()
        lib.resolve(a.create, "_ZN6webrtc22AudioProcessingBuilder6CreateEv");
        // webrtc::AudioProcessingBuilder::~AudioProcessingBuilder() (the complete object's)
        lib.resolve(a.destroy, "_ZN6webrtc22AudioProcessingBuilderD1Ev");
      });
  return loaded;
}

rtc::scoped_refptr<webrtc::AudioProcessing> make_apm() {
  const auto& library = apm_library();
  if (!library) {
    util::logger("engine::echo")
        ->warn("echo: {}; microphone frames pass without echo cancelling", library.error());
    return nullptr;
  }
  alignas(Builder) std::byte storage[sizeof(Builder)];
  auto* builder = reinterpret_cast<Builder*>(storage);
  library->construct(builder);
  // Create() hands the module over with no reference counted yet: the scoped_refptr takes the
  // one reference, and dropping it deletes the module.
  rtc::scoped_refptr<webrtc::AudioProcessing> apm(library->create(builder));
  library->destroy(builder);
  if (!apm) return nullptr;

  // The settings start from the module's own rather than a Config made here (its constructor is
  // a function of the library), and every stage is set either way: the defaults are not all off
  // (the residual-echo detector is on).
  webrtc::AudioProcessing::Config config = apm->GetConfig();
  config.pipeline.maximum_internal_processing_rate = 32000;
  config.pipeline.multi_channel_render = true;
  config.pipeline.multi_channel_capture = true;
  config.echo_canceller.enabled = true;
  config.echo_canceller.mobile_mode = false;
  config.echo_canceller.enforce_high_pass_filtering = true;
  config.echo_canceller.export_linear_aec_output = false;
  // This version has the pre-amplifier but no capture-level adjustment of its own.
  config.pre_amplifier.enabled = false;
  config.high_pass_filter.enabled = false;
  config.noise_suppression.enabled = false;
  config.transient_suppression.enabled = false;
  config.voice_detection.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller2.enabled = false;
  config.residual_echo_detector.enabled = false;
  config.level_estimation.enabled = false;
  apm->ApplyConfig(config);

  webrtc::ProcessingConfig processing = {{
      webrtc::StreamConfig(EchoCanceller::RATE, 1),  // capture in
      webrtc::StreamConfig(EchoCanceller::RATE, 1),  // capture out
      webrtc::StreamConfig(EchoCanceller::RATE, 1),  // render in
      webrtc::StreamConfig(EchoCanceller::RATE, 1),  // render out
  }};
  if (const int rc = apm->Initialize(processing); rc != webrtc::AudioProcessing::kNoError) {
    util::logger("engine::echo")->warn("echo: audio-processing set-up reported {}", rc);
  }
  return apm;
}

class Webrtc1 final : public Module {
 public:
  explicit Webrtc1(rtc::scoped_refptr<webrtc::AudioProcessing> apm) : apm_(std::move(apm)) {}

  void render(std::span<const float, FRAME> frame) override {
    const float* src[] = {frame.data()};
    apm_->AnalyzeReverseStream(src, stream_);
  }

  bool capture(std::span<const float, FRAME> frame, std::span<float, FRAME> out) override {
    // The far-end frames were handed over just before this frame, so no further delay applies.
    apm_->set_stream_delay_ms(0);
    const float* src[] = {frame.data()};
    float* dst[] = {out.data()};
    return apm_->ProcessStream(src, stream_, stream_, dst) == webrtc::AudioProcessing::kNoError;
  }

 private:
  rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig stream_{EchoCanceller::RATE, 1};
};

}  // namespace

std::unique_ptr<Module> make() {
  auto apm = make_apm();
  if (!apm) return nullptr;
  return std::make_unique<Webrtc1>(std::move(apm));
}

}  // namespace echo_module
}  // namespace quill::engine
