/*
 * Judges the permission from earlier evidence of sound plus a fresh probe, and falls back on the
 * last probe's answer, marked unverified, while a capture is running.
 */
#include "capture/audio_capture.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "capture/system_audio_thread.h"
#include "platform/native/system_audio_tap.h"

namespace quill::audio_capture {
namespace {

constexpr const char* kPermission = "System Audio Recording Only";

std::mutex g_cache_mutex;
std::optional<CapturePermission> g_cache;

}  // namespace

CapturePermission check_capture_permission() {
  bool heard = system_audio::heard();
  if (!heard)
    if (auto path = system_audio::heard_path()) {
      std::error_code ec;
      heard = std::filesystem::exists(*path, ec);
    }
  // Held through the probe, so concurrent callers wait and probes run one at a time.
  std::lock_guard lock(g_cache_mutex);
  if (system_audio::capturing()) {
    if (g_cache) return {g_cache->permission, g_cache->ok, false};
    return {kPermission, true, false};
  }
  PROBES.fetch_add(1);
  PROBING = true;
  std::int32_t signal = 0, others = 0;
  CapturePermission result{kPermission, true, heard};
  if (sat_probe(&signal, &others) == 0) {
    // Silence counts as refusal only when others play: signal 0, others 1, heard false gives not
    // ok; others 0 gives ok but unverified.
    result.ok = signal != 0 || others == 0 || heard;
    result.verified = signal != 0 || heard;
  }
  PROBING = false;
  g_cache = result;
  return result;
}

void reset_for_tests() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}

}  // namespace quill::audio_capture
