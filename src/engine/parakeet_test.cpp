/*
 * Tests the pure text functions on literal input and the whole model on small generated networks.
 * Clips from coded_clip select the token each frame should give, so texts and times can be worked
 * out by hand from 1280-sample frames and the 4000 samples of padding. Failure tests either spoil
 * one file in a private copy of a working folder or use a network built to break one check in
 * run_batch. Captured log lines show which model variant was loaded.
 */
#include "engine/parakeet.h"

#include <cmath>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/testing/generated_models.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::engine {
namespace {

namespace fs = std::filesystem;
using onnx::session::Quantization;
using testing::coded_clip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::parakeet_models;

// Gives a test its own folder to damage while the shared generated models stay intact. Copies one
// level of entries, which is enough for a flat model folder.
fs::path copy_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) fs::copy(e.path(), to / e.path().filename());
  return to;
}

// ---------------------------------------------------------------------------------------------
// Vocabulary

TEST(Vocabulary, ParsesTheFileFormat) {
  test::TempDir dir;
  test::write_text(dir / "vocab.txt", "<unk> 0\n\u2581the 1\ns 2\n<blk> 3\n");
  auto v = decode::tokens::load_vocab(dir / "vocab.txt");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_THAT(v->tokens, ElementsAre("<unk>", " the", "s", "<blk>"));
  EXPECT_EQ(v->blank_index, 3);
}

TEST(Vocabulary, SkipsMalformedLinesAndFillsGaps) {
  test::TempDir dir;
  // Four lines are skipped for want of a usable id: "s  2", "a x" and "b -1" fail to parse, and so
  // does the lone "a", which has no second part at all. The first line checks the carriage return
  // and "c +7" the leading plus.
  test::write_text(dir / "vocab.txt",
                   "<unk> 0\r\ns  2\na 5 extra\na\n\na x\nb -1\nc +7\n<blk> 10\n<blk> 9\n");
  auto v = decode::tokens::load_vocab(dir / "vocab.txt");
  ASSERT_TRUE(v) << v.error().text();
  // The largest id is 10, so the list has 11 slots, whether or not a line fills them.
  ASSERT_EQ(v->tokens.size(), 11u);
  EXPECT_EQ(v->tokens[0], "<unk>");  // the carriage return is dropped
  EXPECT_EQ(v->tokens[2], "");       // "s  2": its second part is empty
  EXPECT_EQ(v->tokens[5], "a");
  EXPECT_EQ(v->tokens[7], "c");
  EXPECT_EQ(v->tokens[10], "<blk>");
  EXPECT_EQ(v->blank_index, 9);  // the last "<blk>" line wins
}

TEST(Vocabulary, RefusesAnIdTooLargeToIndexAVocabulary) {
  test::TempDir dir;
  // This is the largest 64-bit value, so it parses and has to be caught by the limit. Without the
  // limit, adding 1 to size the list would wrap round to 0.
  test::write_text(dir / "vocab.txt", "a 0\nb 18446744073709551615\n<blk> 1\n");
  auto v = decode::tokens::load_vocab(dir / "vocab.txt");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), TranscribeError::Kind::Io);
  EXPECT_THAT(v.error().text(), HasSubstr("is too large"));
}

TEST(Vocabulary, MissingFileGivesTheSystemText) {
  test::TempDir dir;
  auto v = decode::tokens::load_vocab(dir / "vocab.txt");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "No such file or directory");
}

TEST(AssembleText, TidiesSpacesByWordBoundaries) {
  using decode::tokens::assemble_text;
  EXPECT_EQ(assemble_text({" Hello", ",", " world", "."}), "Hello, world.");
  // The joined text is " a  b": the first space goes because it opens the text, the second because
  // a space follows it, and the third stays before "b".
  EXPECT_EQ(assemble_text({" a", " ", " b"}), "a b");
  EXPECT_EQ(assemble_text({}), "");
  // The first space is dropped at the start, the second because nothing follows it.
  EXPECT_EQ(assemble_text({" ", " "}), "");
  EXPECT_EQ(assemble_text({"x", "\u00a0", "y"}), "x y");  // any white space becomes a plain one
  // The accented letters count as word characters, so the text is not cut at them, while the space
  // before "!" goes.
  EXPECT_EQ(assemble_text({" \u00e9t\u00e9", " !"}), "\u00e9t\u00e9!");
}

// ---------------------------------------------------------------------------------------------
// Timed segments

TEST(TimedSegments, TokenGranularityKeepsEachTokenText) {
  auto s = timed_segments({" Hello", ","}, {0.0f, 0.08f}, TimestampGranularity::Token);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text, " Hello");
  EXPECT_EQ(s[1].text, ",");
  EXPECT_FLOAT_EQ(s[0].end, 0.08f);
  EXPECT_FLOAT_EQ(s[1].end, 0.08f + 0.05f);  // the last token lasts 0.05 s
}

TEST(TimedSegments, BlankTokensNeitherJoinNorStartWords) {
  // The lone space at 0.1 is ignored, so "lo" still joins " Hel". The word ends at 0.3, where "
  // world" starts, because "lo" lasts until the next token.
  auto s = timed_segments({" Hel", " ", "lo", " world"}, {0.0f, 0.1f, 0.2f, 0.3f},
                          TimestampGranularity::Word);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text, "Hello");
  EXPECT_FLOAT_EQ(s[0].start, 0.0f);
  EXPECT_FLOAT_EQ(s[0].end, 0.3f);
  EXPECT_EQ(s[1].text, "world");
}

TEST(TimedSegments, SentencesCloseOnStopsAnywhereInAWord) {
  // "world." closes the first sentence, which ends at 1.0 because its last token lasts until "
  // Yes" begins. "Yes" has no stop and comes from the final close.
  auto s = timed_segments({" Hello", " world.", " Yes"}, {0.0f, 0.5f, 1.0f},
                          TimestampGranularity::Sentence);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text, "Hello world.");
  EXPECT_FLOAT_EQ(s[0].start, 0.0f);
  EXPECT_FLOAT_EQ(s[0].end, 1.0f);
  EXPECT_EQ(s[1].text, "Yes");

  // The point inside "3.5" counts as a stop, so " more" lands in a segment of its own.
  auto mid = timed_segments({" 3.5", " more"}, {0.0f, 0.1f}, TimestampGranularity::Sentence);
  ASSERT_EQ(mid.size(), 2u);
  EXPECT_EQ(mid[0].text, "3.5");

  // Without any stop the words are held together and closed once at the end.
  auto none = timed_segments({" no", " stop"}, {0.0f, 0.1f}, TimestampGranularity::Sentence);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].text, "no stop");
}

TEST(TimedSegments, NoTokensNoSegments) {
  for (auto g :
       {TimestampGranularity::Token, TimestampGranularity::Word, TimestampGranularity::Sentence})
    EXPECT_TRUE(timed_segments({}, {}, g).empty());
}

// ---------------------------------------------------------------------------------------------
// The model on generated networks

class ParakeetModelTest : public ::testing::Test {
 protected:
  // Loaded on first use and shared by the tests, which works because decoding is const. If loading
  // failed, the kept error is thrown at each call, so the test fails with its text instead of
  // dereferencing a missing model.
  static const ParakeetModel& model() {
    static auto m = ParakeetModel::load(parakeet_models() / "parakeet", Quantization::Int8);
    if (!m) throw std::runtime_error(m.error().text());
    return *m;
  }
};

TEST_F(ParakeetModelTest, LoadsTheInt8VariantAndTheVocabulary) {
  util::LogCapture logs;
  auto m = ParakeetModel::load(parakeet_models() / "parakeet", Quantization::Int8);
  ASSERT_TRUE(m) << m.error().text();
  // The ids run from 0 to 10, with the blank as the last one.
  EXPECT_EQ(m->vocab_size(), 11u);
  EXPECT_EQ(m->blank_index(), 10);
  EXPECT_TRUE(logs.contains("Loading int8 model: "));
  EXPECT_TRUE(logs.contains("Loaded vocabulary with 11 tokens, blank_idx=10"));
  EXPECT_TRUE(logs.contains("Model input: name=waveforms, type=tensor(float)[batch,samples]"));
}

TEST_F(ParakeetModelTest, DecodesKnownTokensWithTheirTimes) {
  // Frames 4..: Hello , world . (silence) Yes (repeat the last token) (silence)
  auto clip = coded_clip({1, 2, 3, 4, 0, 5, 99, 0});
  // The padding covers 3.125 frames, so the first code of the clip lands in frame 4.
  auto r = model().transcribe_with(clip, {TimestampGranularity::Sentence});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "Hello, world. Yes Yes");
  ASSERT_TRUE(r->segments);
  const auto& s = *r->segments;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text, "Hello, world.");
  // 0.32 s in the padded audio less 0.25 s of padding gives 0.07 s.
  EXPECT_NEAR(s[0].start, 4 * 0.08 - 0.25, 1e-5);
  EXPECT_NEAR(s[0].end, 9 * 0.08 - 0.25, 1e-5);  // "." ends where "Yes" starts
  // The second "Yes" comes from the code that repeats the last token, so it appears only if
  // run_batch feeds the last emitted token back to the decoder.
  EXPECT_EQ(s[1].text, "Yes Yes");
  EXPECT_NEAR(s[1].start, 9 * 0.08 - 0.25, 1e-5);
  // The last token sits at frame 10 and gets the fixed 0.05 s: 0.80 + 0.05 - 0.25 = 0.60.
  EXPECT_NEAR(s[1].end, 10 * 0.08 + 0.05 - 0.25, 1e-5);
  EXPECT_FALSE(s[0].no_speech_prob);
}

TEST_F(ParakeetModelTest, RunBatchGivesTokensAndFrameTimes) {
  auto clip = coded_clip({0, 0, 0, 0, 0, 0, 1});  // "Hello" at padded frame 10
  auto padded = audio::prepend_silence(clip, 250);
  std::vector<std::int64_t> len{static_cast<std::int64_t>(padded.size())};
  auto items = model().run_batch(padded, len);
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_THAT((*items)[0].tokens, ElementsAre(" Hello"));
  ASSERT_EQ((*items)[0].timestamps.size(), 1u);
  // run_batch knows nothing of the padding, so its time still includes it: 0.8 s here, against
  // 0.55 s from transcribe_with below. Exact equality holds because the expected value is the same
  // float product.
  EXPECT_EQ((*items)[0].timestamps[0], 10.0f * 0.08f);

  auto r = model().transcribe_with(clip, {TimestampGranularity::Token});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->segments->size(), 1u);
  EXPECT_NEAR((*r->segments)[0].start, 0.55, 1e-6);
}

TEST_F(ParakeetModelTest, SilenceAndEmptyClipsGiveNoText) {
  // With 0 samples the networks see the padding alone. The segments must be present but empty.
  for (std::size_t n : {0u, 100u, 16000u}) {
    std::vector<float> silent(n, 0.0f);
    for (auto g : {TimestampGranularity::Token, TimestampGranularity::Sentence}) {
      auto r = model().transcribe_with(silent, {g});
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->text, "");
      ASSERT_TRUE(r->segments);
      EXPECT_TRUE(r->segments->empty());
    }
  }
}

TEST_F(ParakeetModelTest, NeverBlankEmitsTenPerFrameAndIgnoresDurationScores) {
  auto m = ParakeetModel::load(parakeet_models() / "never-blank", Quantization::Int8);
  ASSERT_TRUE(m) << m.error().text();
  // 3 encoder frames in the padded audio: 4000 + 3680 samples = 7680 = 6 × 1280 → 6 frames.
  std::vector<float> clip(6 * 1280 - 4000, 0.0f);
  auto padded = audio::prepend_silence(clip, 250);
  std::vector<std::int64_t> len{static_cast<std::int64_t>(padded.size())};
  auto items = m->run_batch(padded, len);
  ASSERT_TRUE(items) << items.error().text();
  const auto& u = (*items)[0];
  // This network never picks the blank, so only the cap moves decoding on: 6 frames with 10 tokens
  // each.
  ASSERT_EQ(u.tokens.size(), 60u);
  // indices 5 and 9 tie: the later one, " b", wins; the larger duration score never does
  for (const auto& t : u.tokens) EXPECT_EQ(t, " b");
  // Index 9 is the tenth and last token of frame 0 and index 10 the first of frame 1; index 59
  // belongs to frame 5.
  EXPECT_EQ(u.timestamps[9], 0.0f);
  EXPECT_EQ(u.timestamps[10], 0.08f);
  EXPECT_EQ(u.timestamps[59], 5.0f * 0.08f);
}

// ---------------------------------------------------------------------------------------------
// Broken folders and models

TEST(ParakeetLoad, MissingFilesFailWithThePathOfTheFullPrecisionFile) {
  test::TempDir dir;
  util::LogCapture logs;
  auto m = ParakeetModel::load(dir.path(), Quantization::Int8);
  ASSERT_FALSE(m);
  // With neither variant present, the int8 choice first falls back to the full-precision name, so
  // that is the path in the error. The log line below records the step.
  EXPECT_EQ(m.error().text(), "inference error: File at `" +
                                  (dir.path() / "encoder-model.onnx").string() +
                                  "` does not exist");
  EXPECT_TRUE(logs.contains("int8 model not found at " +
                            (dir.path() / "encoder-model.int8.onnx").string() +
                            ", falling back to encoder-model.onnx"));
}

TEST(ParakeetLoad, EachFileResolvesItsOwnVariant) {
  test::TempDir dir;
  auto folder = copy_folder(parakeet_models() / "parakeet", dir / "m");
  // Only the encoder loses its int8 name, so it must fall back while the decoder still loads as
  // int8.
  fs::rename(folder / "encoder-model.int8.onnx", folder / "encoder-model.onnx");
  util::LogCapture logs;
  auto m = ParakeetModel::load(folder, Quantization::Int8);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(logs.contains("falling back to encoder-model.onnx"));
  EXPECT_TRUE(
      logs.contains("Loading int8 model: " + (folder / "decoder_joint-model.int8.onnx").string()));
}

TEST(ParakeetLoad, BrokenFilesFailWithTheirOwnErrors) {
  test::TempDir dir;
  // `spoil` damages one thing in a fresh copy of the model folder, so each error can be traced to
  // a single cause.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string want;  // a piece of the error text
    TranscribeError::Kind kind;
  };
  std::vector<Case> cases = {
      {"garbage encoder",
       [](const fs::path& f) { test::write_text(f / "encoder-model.int8.onnx", "not a model"); },
       "inference error: ", TranscribeError::Kind::Inference},
      {"missing preprocessor", [](const fs::path& f) { fs::remove(f / "nemo128.onnx"); },
       "nemo128.onnx` does not exist", TranscribeError::Kind::Inference},
      {"missing vocabulary", [](const fs::path& f) { fs::remove(f / "vocab.txt"); },
       "No such file or directory", TranscribeError::Kind::Io},
      {"no blank", [](const fs::path& f) { test::write_text(f / "vocab.txt", "a 0\nb 1\n"); },
       "Missing <blk> token in vocabulary", TranscribeError::Kind::Io},
      {"quantised name is a folder",
       [](const fs::path& f) {
         // The path still exists but is no longer a readable model, and this too has to end as an
         // inference error.
         fs::remove(f / "encoder-model.int8.onnx");
         fs::create_directory(f / "encoder-model.int8.onnx");
       },
       "inference error: ", TranscribeError::Kind::Inference},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each case its own folder, so damage from one case cannot reach the
    // next.
    auto folder = copy_folder(parakeet_models() / "parakeet", dir / std::to_string(i++));
    c.spoil(folder);
    auto m = ParakeetModel::load(folder, Quantization::Int8);
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().text(), HasSubstr(c.want));
    // The kind tells the stages apart: session errors are Inference, while vocabulary errors,
    // including a missing blank, are Io.
    EXPECT_EQ(m.error().kind(), c.kind);
  }
}

TEST(ParakeetRun, OutOfRangeModelOutputsAreRefusedNotRead) {
  struct Case {
    const char* folder;
    const char* want;
  };
  // The first folder fails the check of the encoded length against the frames, the second the
  // check of blank index 10 against 5 scores, and the third the check of the declared state shape.
  for (const auto& c : {Case{"long-encoded", "does not fit the"},
                        Case{"short-scores", "blank index 10 is beyond the 5 token scores"},
                        Case{"bad-state", "input_states_1 must be declared with fixed"}}) {
    SCOPED_TRACE(c.folder);
    auto m = ParakeetModel::load(parakeet_models() / c.folder, Quantization::Int8);
    // Loading must succeed, because these mismatches are detected only when run_batch uses the
    // networks.
    ASSERT_TRUE(m) << m.error().text();
    auto r = m->transcribe_with(coded_clip({1, 2}), {TimestampGranularity::Sentence});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TranscribeError::Kind::Inference);
    EXPECT_THAT(r.error().text(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace quill::engine
