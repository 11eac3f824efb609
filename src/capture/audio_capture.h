// Whether capturing the computer's sound is believed to be allowed, judged by a short probe: a
// capture that hears only silence while another process plays means it is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quill::audio_capture {

struct CapturePermission {
  std::string permission;  // the permission's name as the user sees it
  bool ok = false;
  bool verified = false;  // rests on evidence rather than a guess
  bool operator==(const CapturePermission&) const = default;
};

// Probes started, and whether one runs (read by dictation).
inline std::atomic<std::uint64_t> PROBES{0};
inline std::atomic<bool> PROBING{false};

// May take about a second (a probe): call it on the blocking pool.
CapturePermission check_capture_permission();

// Test hook: forgets the cached answer.
void reset_for_tests();

}  // namespace quill::audio_capture
