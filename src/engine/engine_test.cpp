/*
 * Checks the engine names, error texts and language lists, then the resampler and the table of
 * knobs. Most expectations are written as literal values, so a deliberate change to a message, a
 * list or a knob has to be made here too.
 */
#include "engine/engine.h"

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/knobs.h"
#include "engine/resample.h"

namespace quill::engine {
namespace {

TEST(EngineRecords, NamesRoundTripAndUnknownNamesAreQuoted) {
  for (Engine e : {Engine::Parakeet, Engine::WhisperTurbo, Engine::WhisperSmall})
    EXPECT_EQ(engine_from_str(engine_name(e)), e);
  EXPECT_EQ(engine_name(Engine::WhisperTurbo), "whisper-turbo");
  // A single capital is enough to make the name unknown, because matching is case-sensitive.
  auto bad = engine_from_str("whisper-Turbo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "unknown engine \"whisper-Turbo\"; use parakeet, whisper-turbo or whisper-small");
  // The input holds one quote and one backslash. Each gains a backslash in the message, and the
  // C++ literal escapes all of them once more.
  EXPECT_EQ(engine_from_str("a\"b\\c").error(),
            "unknown engine \"a\\\"b\\\\c\"; use parakeet, whisper-turbo or whisper-small");
}

TEST(EngineRecords, ErrorTexts) {
  EXPECT_EQ(TranscribeError::model_not_found("/m/x.bin").text(), "model not found: /m/x.bin");
  EXPECT_EQ(TranscribeError::inference("boom").text(), "inference error: boom");
  EXPECT_EQ(TranscribeError::audio("a").text(), "audio error: a");
  EXPECT_EQ(TranscribeError::config("c").text(), "config error: c");
  EXPECT_EQ(TranscribeError::io("No such file or directory").text(), "No such file or directory");
  EXPECT_EQ(TranscribeError::other("x").text(), "x");
}

TEST(EngineRecords, LanguageListsAreDistinctAndInOrder) {
  // A set drops duplicates, so its size equals the array's only if all codes differ.
  EXPECT_EQ(std::set<std::string_view>(PARAKEET_LANGUAGES.begin(), PARAKEET_LANGUAGES.end()).size(),
            25u);
  EXPECT_EQ(std::set<std::string_view>(WHISPER_LANGUAGES.begin(), WHISPER_LANGUAGES.end()).size(),
            100u);
  EXPECT_EQ(PARAKEET_LANGUAGES.front(), "bg");
  EXPECT_EQ(PARAKEET_LANGUAGES.back(), "uk");
  EXPECT_EQ(WHISPER_LANGUAGES.front(), "en");
  // Pins a position deep in the list, so a code inserted or moved across it is noticed even when
  // both ends stay the same.
  EXPECT_EQ(WHISPER_LANGUAGES[93], "haw");
  EXPECT_EQ(WHISPER_LANGUAGES.back(), "yue");
  // Every Parakeet language is a Whisper language too.
  for (auto code : PARAKEET_LANGUAGES) EXPECT_TRUE(is_whisper_language(code)) << code;
  EXPECT_FALSE(is_whisper_language("EN"));
}

TEST(Resample, MatchesTheLinearRule) {
  const std::vector<std::int16_t> three{0, 8192, 16384};
  // Each output advances 1.5 inputs. Output 1 lies at 1.5, halfway between 8192 (0.25) and 16384
  // (0.5), which gives 0.375.
  EXPECT_EQ(resample_24k_to_16k(three), (std::vector<float>{0.0f, 0.375f}));
  const std::vector<std::int16_t> two{0, 16384};
  // Each output advances half an input: positions 0, 0.5, 1 and 1.5. The last lies beyond the
  // final sample and repeats its value.
  EXPECT_EQ(resample_to_16k(two, 8000), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.5f}));
  EXPECT_TRUE(resample_to_16k({}, 24000).empty());
  const std::vector<std::int16_t> same{-32768, -1, 0, 1, 32767};
  auto out = resample_to_16k(same, 16000);
  ASSERT_EQ(out.size(), same.size());
  // At an equal rate only the scaling remains. Dividing by a power of two is exact here, so the
  // floats can be compared with plain equality.
  for (std::size_t i = 0; i < same.size(); ++i) EXPECT_EQ(out[i], same[i] / 32768.0f);
}

TEST(Resample, LengthsAreExactFor24kStreams) {
  // floor(len × 2 / 3) for every remainder, and for a long stream.
  for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 480u, 481u, 482u, 1'440'001u}) {
    // With constant input, interpolation must return the same value everywhere, so a wrong read at
    // the end of the stream would show.
    std::vector<std::int16_t> in(len, 1000);
    auto out = resample_24k_to_16k(in);
    // Integer division rounds down: 482 samples give 964 / 3 = 321.
    EXPECT_EQ(out.size(), len * 2 / 3) << len;
    for (float v : out) ASSERT_EQ(v, 1000.0f / 32768.0f);
  }
  // 44.1 kHz and 48 kHz microphones.
  EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>(44100), 44100).size(), 16000u);
  // The one sample beyond a full second is too little for another output.
  EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>(48001), 48000).size(), 16000u);
}

TEST(Knobs, TableValues) {
  const auto& k = knobs::get();
  // Compares addresses: both calls must return the same object, not equal copies.
  EXPECT_EQ(&k, &knobs::get());
  EXPECT_EQ(k.vad_prefill_frames, 15u);
  EXPECT_EQ(k.vad_hangover_frames, 15u);
  EXPECT_EQ(k.vad_onset_frames, 2u);
  EXPECT_FLOAT_EQ(k.speaker_cluster_threshold, 0.55f);
  EXPECT_FLOAT_EQ(k.reassign_min_line_s, 1.5f);
  EXPECT_FLOAT_EQ(k.reassign_margin, 0.05f);
  EXPECT_FLOAT_EQ(k.reassign_min_cosine, 0.5f);
  EXPECT_FLOAT_EQ(k.merge_small_min_s, 4.0f);
  EXPECT_FLOAT_EQ(k.merge_small_share, 0.02f);
  EXPECT_FLOAT_EQ(k.vad_threshold, 0.3f);
  EXPECT_FLOAT_EQ(k.max_utterance_s, 20.0f);
  EXPECT_FLOAT_EQ(k.cut_search_s, 2.0f);
  EXPECT_FLOAT_EQ(k.echo_soft_db, -40.0f);
  EXPECT_FLOAT_EQ(k.echo_margin_db, 10.0f);
  EXPECT_FLOAT_EQ(k.echo_quiet_db, -45.0f);
  EXPECT_FLOAT_EQ(k.max_no_speech_prob, 0.6f);
  EXPECT_FLOAT_EQ(k.room_noise_db, -52.0f);
}

}  // namespace
}  // namespace quill::engine
