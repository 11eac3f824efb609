// The sac_ family: the default output's monitor through the stream output's conversion.
#include "platform/native/system_audio_capture.h"

#include <cstdio>
#include <mutex>

#include "platform/native/linux/pulse_backend.h"
#include "util/log.h"

namespace pulse = quill::native::pulse;

namespace {

constexpr auto kSacStartBound = std::chrono::seconds(15);

std::mutex g_sac_mutex;

pulse::MonitorCapture& sac_capture() {
  static auto* c = new pulse::MonitorCapture("Quill system audio", "system-audio-objc");
  return *c;
}

void fail(const char* line, const std::string& text) {
  std::fprintf(stderr, line, text.c_str());
  quill::util::logger("platform::native")->error("system audio: {}", text);
}

}  // namespace

extern "C" int32_t sac_start(sac_audio_fn callback, void* context) {
  std::lock_guard lock(g_sac_mutex);
  if (sac_capture().running()) {
    quill::util::logger("platform::native")->error("sac_start called while already running");
    std::fprintf(stderr, "[system-audio-objc] sac_start called while already running\n");
    return SAC_ALREADY_RUNNING;
  }
  SACStreamOutput output{callback, context};
  auto deliver = [output](const float* data, std::uint32_t frames, std::uint32_t channels,
                          double rate) {
    sac_stream_output_did_output(&output, SAC_OUTPUT_AUDIO, data,
                                 static_cast<std::size_t>(frames) * channels * sizeof(float), rate,
                                 channels);
  };
  auto started = sac_capture().start(deliver, pulse::deadline_in(kSacStartBound));
  if (started) {
    quill::util::logger("platform::native")->info("System audio capture started");
    std::fprintf(stderr, "[system-audio-objc] capture started OK\n");
    return SAC_OK;
  }
  using Kind = pulse::MonitorCapture::Failure::Kind;
  const std::string& text = started.error().text;
  switch (started.error().kind) {
    case Kind::no_server:
      fail("[system-audio-objc] sound server not reachable: %s\n", text);
      return SAC_NO_CONTENT;
    case Kind::no_monitor:
      fail("[system-audio-objc] no default output to capture: %s\n", text);
      return SAC_NO_DISPLAY;
    case Kind::no_stream:
      fail("[system-audio-objc] capture stream not created: %s\n", text);
      return SAC_NO_OUTPUT;
    case Kind::not_ready:
      break;
  }
  fail("[system-audio-objc] startCapture failed: %s\n", text);
  return SAC_NOT_STARTED;
}

extern "C" void sac_stop(void) {
  std::lock_guard lock(g_sac_mutex);
  if (!sac_capture().running()) return;
  sac_capture().stop();
  quill::util::logger("platform::native")->info("System audio capture stopped");
}
