#include "engine/echo.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "util/log.h"
#include "util/shared_library.h"

namespace quill::engine {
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

// The library's 0.3 interface predates the settings struct of later versions; see make_module()
// for how each setting maps onto it.
webrtc::AudioProcessing* make_module() {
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

}  // namespace

struct EchoCanceller::Module {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream{EchoCanceller::RATE, 1};
  std::array<float, FRAME> in{};
  std::array<float, FRAME> out{};
};

EchoCanceller::EchoCanceller(util::Clock& clock)
    : apm_(std::make_unique<Module>()), out_(FRAME, 0), clock_(clock), start_(clock.now()) {
  apm_->apm.reset(make_module());
  near_.reserve(2 * FRAME);
}

EchoCanceller::~EchoCanceller() = default;

double EchoCanceller::seconds_since_start() const {
  return std::chrono::duration<double>(clock_.now() - start_).count();
}

void EchoCanceller::render(std::span<const std::int16_t> samples) {
  if (!far_heard_)
    far_heard_ = std::any_of(samples.begin(), samples.end(), [](auto s) { return s != 0; });
  far_.insert(far_.end(), samples.begin(), samples.end());
  if (far_.size() > FAR_LIMIT) far_.erase(far_.begin(), far_.begin() + (far_.size() - FAR_LIMIT));
  last_render_s_ = seconds_since_start();
}

std::vector<std::int16_t> EchoCanceller::capture(std::span<const std::int16_t> samples) {
  const double t = seconds_since_start();
  near_.insert(near_.end(), samples.begin(), samples.end());
  const std::size_t total = near_.size();
  const std::size_t frames = total / FRAME;
  Module& m = *apm_;

  for (std::size_t k = 0; k < frames; ++k) {
    const auto frame = std::span<const std::int16_t>(near_).subspan(k * FRAME, FRAME);
    if (!far_heard_ || !m.apm) {
      out_.insert(out_.end(), frame.begin(), frame.end());
      continue;
    }
    // The newest microphone sample is taken to have arrived now.
    const double frame_end = t - static_cast<double>(total - (k + 1) * FRAME) / RATE;
    // Far-end frames that finished playing by then go to the module first; the newest far-end
    // sample is taken to have played at the last render call.
    while (far_.size() >= FRAME &&
           frame_end >= last_render_s_ - static_cast<double>(far_.size() - FRAME) / RATE) {
      for (std::size_t i = 0; i < FRAME; ++i) m.in[i] = static_cast<float>(far_[i]) / 32768.0f;
      far_.erase(far_.begin(), far_.begin() + FRAME);
      const float* src[] = {m.in.data()};
      m.apm->AnalyzeReverseStream(src, FRAME, RATE, webrtc::AudioProcessing::kMono);
    }

    bool silent = true;
    for (std::size_t i = 0; i < FRAME; ++i) {
      m.in[i] = static_cast<float>(frame[i]) / 32768.0f;
      silent = silent && frame[i] == 0;
    }
    // The far-end frames were handed over just before this frame, so no further delay applies.
    m.apm->set_stream_delay_ms(0);
    const float* src[] = {m.in.data()};
    float* dst[] = {m.out.data()};
    const int rc = m.apm->ProcessStream(src, m.stream, m.stream, dst);
    if (silent || rc != webrtc::AudioProcessing::kNoError) {
      out_.insert(out_.end(), frame.begin(), frame.end());
      continue;
    }
    for (float v : m.out) {
      const float scaled = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
      out_.push_back(static_cast<std::int16_t>(std::lrint(scaled)));
    }
  }
  near_.erase(near_.begin(), near_.begin() + static_cast<std::ptrdiff_t>(frames * FRAME));

  std::vector<std::int16_t> result(out_.begin(),
                                   out_.begin() + static_cast<std::ptrdiff_t>(samples.size()));
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(samples.size()));
  return result;
}

}  // namespace quill::engine
