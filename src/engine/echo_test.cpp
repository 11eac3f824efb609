#include "engine/echo.h"

#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "support/audio_fixtures.h"
#include "support/fresh_process.h"
#include "util/log.h"
#include "util/shared_library.h"

namespace quill::engine {
namespace {

using namespace std::chrono_literals;

std::vector<std::int16_t> ramp(std::size_t n, int from = 1) {
  std::vector<std::int16_t> v(n);
  std::iota(v.begin(), v.end(), static_cast<std::int16_t>(from));
  return v;
}

TEST(EchoCanceller, DelaysByOneFrameUntilSystemAudioIsHeard) {
  util::FakeClock clock;
  EchoCanceller ec(clock);
  const auto first = ramp(480);
  auto out = ec.capture(first);
  ASSERT_EQ(out.size(), 480u);
  EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 240),
            std::vector<std::int16_t>(240, 0));
  EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 240, out.end()),
            std::vector<std::int16_t>(first.begin(), first.begin() + 240));

  EchoCanceller fresh(clock);
  EXPECT_EQ(fresh.capture(ramp(100)), std::vector<std::int16_t>(100, 0));
  EXPECT_EQ(fresh.capture(ramp(140, 101)), std::vector<std::int16_t>(140, 0));
  EXPECT_EQ(fresh.capture(ramp(240, 241)), ramp(240));

  // Rendering only zeros never switches processing on.
  EchoCanceller zeros(clock);
  std::vector<std::int16_t> in_all, out_all;
  for (int block = 0; block < 50; ++block) {
    clock.advance(10ms);
    zeros.render(std::vector<std::int16_t>(240, 0));
    const auto mic = ramp(240, 1000 + block * 240);
    in_all.insert(in_all.end(), mic.begin(), mic.end());
    const auto o = zeros.capture(mic);
    out_all.insert(out_all.end(), o.begin(), o.end());
  }
  EXPECT_EQ(std::vector<std::int16_t>(out_all.begin() + 240, out_all.end()),
            std::vector<std::int16_t>(in_all.begin(), in_all.end() - 240));
}

// The processing library is opened when the first canceller is made; without it the canceller
// passes the microphone's frames as they are (one frame late) and the log says why.
TEST(EchoCanceller, WithoutItsLibraryFramesPassUnprocessedAndTheLogSaysWhy) {
  test::in_fresh_process([] {
    util::hide_shared_library_for_tests(ECHO_LIBRARY);
    util::LogCapture logs;
    util::FakeClock clock;
    EchoCanceller ec(clock);
    std::vector<std::int16_t> in_all, out_all;
    for (int block = 0; block < 20; ++block) {
      clock.advance(10ms);
      ec.render(ramp(240, 5000 + block));
      const auto mic = ramp(240, 1000 + block * 240);
      in_all.insert(in_all.end(), mic.begin(), mic.end());
      const auto o = ec.capture(mic);
      out_all.insert(out_all.end(), o.begin(), o.end());
    }
    if (std::vector<std::int16_t>(out_all.begin() + 240, out_all.end()) !=
        std::vector<std::int16_t>(in_all.begin(), in_all.end() - 240))
      return std::string("the frames were changed");
    const std::string warning =
        "echo: WebRTC audio processing isn't available: " + std::string(ECHO_LIBRARY) +
        ": cannot open shared object file: hidden by the test; "
        "microphone frames pass without echo cancelling";
    if (logs.count(warning) != 1) return "not one warning \"" + warning + "\"";
    return std::string();
  });
}

TEST(EchoCanceller, FarQueueIsBoundedAndAlignedInTime) {
  util::FakeClock clock;
  EchoCanceller ec(clock);
  ec.render(std::vector<std::int16_t>(60000, 7));
  EXPECT_EQ(ec.far_pending(), 48000u);

  EchoCanceller timed(clock);
  clock.advance(1s);
  // Three far-end frames whose playing finished at 0.98 s, 0.99 s and 1.0 s.
  timed.render(std::vector<std::int16_t>(720, 500));
  // One whole microphone frame ending at 0.995 s: the last far-end frame must wait.
  auto out = timed.capture(std::vector<std::int16_t>(360, 100));
  EXPECT_EQ(out.size(), 360u);
  EXPECT_EQ(timed.far_pending(), 240u);
  // The next frame ends at 1.0 s and takes it.
  out = timed.capture(std::vector<std::int16_t>(120, 100));
  EXPECT_EQ(out.size(), 120u);
  EXPECT_EQ(timed.far_pending(), 0u);

  // An all-zero microphone frame comes back as zeros once processing is on.
  clock.advance(10ms);
  timed.render(std::vector<std::int16_t>(240, 500));
  out = timed.capture(std::vector<std::int16_t>(480, 0));
  EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 240, out.end()),
            std::vector<std::int16_t>(240, 0));
}

std::vector<std::int16_t> at_24k(const std::string& text, const std::string& voice) {
  test::SpeechOptions opt;
  opt.rate = EchoCanceller::RATE;
  opt.voice = voice;
  return test::make_speech(text, opt).samples;
}

TEST(EchoCanceller, RemovesASyntheticEchoAndKeepsNearEndSpeech) {
  // Far end: the other side talking for a while, then quiet while the near end talks.
  std::vector<std::int16_t> far;
  for (const char* s : {"Let us look at the numbers for the third quarter before we decide.",
                        "Revenue grew in every region except the north, where it fell slightly.",
                        "We will need a second meeting to agree on next year's budget."}) {
    auto part = at_24k(s, "en+m3");
    far.insert(far.end(), part.begin(), part.end());
  }
  const std::size_t far_end = far.size();
  const auto local = at_24k("Yes, I agree with that plan, let us meet again on Thursday.", "en+f2");
  const std::size_t local_begin = far_end + EchoCanceller::RATE / 2;
  far.resize(local_begin + local.size() + EchoCanceller::RATE / 2, 0);

  // Near end: the far end played through the room, 30 ms late and 6 dB down, plus the local
  // talker once the far end is quiet.
  const std::size_t delay = EchoCanceller::RATE * 30 / 1000;
  std::vector<std::int16_t> near(far.size(), 0);
  for (std::size_t i = delay; i < far.size(); ++i)
    near[i] = static_cast<std::int16_t>(far[i - delay] / 2);
  for (std::size_t i = 0; i < local.size(); ++i) near[local_begin + i] = local[i];

  util::FakeClock clock;
  EchoCanceller ec(clock);
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at + EchoCanceller::FRAME <= far.size(); at += EchoCanceller::FRAME) {
    clock.advance(10ms);
    ec.render(std::span(far).subspan(at, EchoCanceller::FRAME));
    const auto o = ec.capture(std::span(near).subspan(at, EchoCanceller::FRAME));
    out.insert(out.end(), o.begin(), o.end());
  }
  ASSERT_EQ(out.size(), near.size() - near.size() % EchoCanceller::FRAME);
  // capture() returns the signal one frame late.
  auto out_energy = [&](std::size_t b, std::size_t e) {
    return test::energy(out, b + EchoCanceller::FRAME, e + EchoCanceller::FRAME);
  };

  // After convergence (the last 3 s of the far end's talk) the echo is down by at least 10 dB.
  const std::size_t conv_begin = far_end - 3 * EchoCanceller::RATE;
  const double echo_in = test::energy(near, conv_begin, far_end);
  const double echo_out = out_energy(conv_begin, far_end);
  ASSERT_GT(echo_in, 0.0);
  const double reduction_db = 10.0 * std::log10(echo_in / std::max(echo_out, 1e-12));
  EXPECT_GE(reduction_db, 10.0);

  // The local talker survives: within 3 dB of what the microphone heard.
  const double local_in = test::energy(near, local_begin, local_begin + local.size());
  const double local_out = out_energy(local_begin, local_begin + local.size());
  const double local_db = 10.0 * std::log10(local_out / local_in);
  EXPECT_GE(local_db, -3.0);
  RecordProperty("echo_reduction_db", std::to_string(reduction_db));
  RecordProperty("near_end_change_db", std::to_string(local_db));
  std::printf("echo reduced by %.1f dB; near-end speech changed by %.1f dB\n", reduction_db,
              local_db);
}

}  // namespace
}  // namespace quill::engine
