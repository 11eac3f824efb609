/*
 * Checks the manifest reader, its signature check, the path rule, the signing time and the pair of
 * files kept on disk, mostly through tables of inputs with the exact error text each must give.
 * Test keys sign the manifests during the run, so a case can spoil one thing, such as a byte, a
 * comment or a key, and leave the rest valid. The tests share no state with one another; the two
 * fixtures build a new key for each test. The disk tests lay out the files of each stage of a
 * replacement by hand, then run the real replacement and look at what is left.
 */
#include "engine/voice_model/manifest.h"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/voice_model/minisign.h"
#include "engine/voice_model/test_world.h"
#include "support/minisign_test_keys.h"
#include "support/temp_dir.h"
#include "util/crypto.h"

namespace quill::engine::voice_model {
namespace {

namespace fs = std::filesystem;
using testing::manifest_json;
using testing::standard_models;

// Lists one model, so a test can tell it by count from the five of standard_models(). The "00" is
// shorter than a real SHA-256, and reading and verifying accept it all the same.
constexpr std::string_view GOOD =
    R"({"models":{"parakeet":{"files":[{"path":"a.onnx","sha256":"00","size":3}]}}})";

TEST(Base64Text, DecodesWithCanonicalPaddingAndReportsTheDecodersErrors) {
  EXPECT_EQ(base64_text("aGVsbG8="), "hello");
  EXPECT_EQ(base64_text("  aGVsbG8=\n"), "hello");
  struct Case {
    std::string input;
    std::string error;
  };
  // The first five fail in the Base64 step, the last two in the UTF-8 step. In "aGVsbG9=" the
  // seventh symbol "9" has value 61, binary 111101, whose two low bits should be zero. "YcOo4g=="
  // decodes to 61 C3 A8 E2: two whole characters, then a lead byte at index 3 with nothing after
  // it.
  const Case cases[] = {
      {"aGVs*G8=", "Invalid symbol 42, offset 4."},
      {"aGVsbG8", "Invalid padding"},
      {"aGVsbG8==", "Invalid padding"},
      {"aGVsb", "Invalid input length: 5"},
      {"aGVsbG9=", "Invalid last symbol 57, offset 6."},
      {"/w==", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"YcOo4g==", "incomplete utf-8 byte sequence from index 3"},
  };
  for (const auto& c : cases) {
    auto r = base64_text(c.input);
    // ASSERT leaves the test at once, so error() below is not read from a result that holds a
    // value; the cases after a failing one do not run.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

class VerifyManifest : public ::testing::Test {
 protected:
  test::MinisignTestKey key;
  std::string manifest = manifest_json(standard_models());
};

TEST_F(VerifyManifest, AcceptsPrehashedAndLegacySignaturesAndSurroundingWhiteSpace) {
  // The same manifest is signed both ways: over its BLAKE2b-512 digest and over its bytes
  // directly.
  for (bool prehashed : {true, false}) {
    auto sig = key.signature_text(manifest, 1'700'000'000, prehashed);
    auto m = verify_manifest(manifest, sig + "\n", key.public_key_text());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->models.size(), 5u);
    EXPECT_EQ(m->models.at("parakeet").files.at(0).path, "encoder.onnx");
    EXPECT_TRUE(verify_manifest(manifest, "  " + sig + " \r\n", key.public_key_text()));
  }
  // 152 Base64 characters stand for at most 114 bytes, the whole key file in one string. The key
  // line inside is Base64 too: its 42 bytes take 56 characters.
  EXPECT_EQ(key.public_key_text().size(), 152u);
}

TEST_F(VerifyManifest, RefusesTamperingWithTheVerifiersTexts) {
  const auto sig = key.signature_text(manifest, 1);
  std::string changed = manifest;
  // Flipping the lowest bit of a middle byte keeps the length the same, so it is the content alone
  // that no longer matches the signature.
  changed[changed.size() / 2] ^= 1;
  test::MinisignTestKey other;
  struct Case {
    std::string name, manifest, sig, pubkey, error;
  };
  // A signature whose trusted comment was edited after signing.
  std::string edited = key.signature_file(manifest, test::minisign_trusted_comment(1));
  // Both strings are 11 characters long. The signature over the manifest still holds after this
  // edit; the global signature, which also covers the trusted comment, does not.
  edited.replace(edited.find("timestamp:1"), 11, "timestamp:9");
  // An algorithm neither prehashed nor legacy.
  std::string odd = key.signature_file(manifest, "c");
  {
    // The second line holds the algorithm letters, key id and signature. It is decoded, its second
    // byte is changed and it is encoded again, so parsing gets as far as the algorithm and stops
    // there.
    auto second = odd.find('\n') + 1;
    auto raw = base64_decode_strict(odd.substr(second, odd.find('\n', second) - second));
    (*raw)[1] = 'X';
    odd.replace(second, odd.find('\n', second) - second, util::base64_encode(*raw));
  }
  // The prefix tells which step failed: "pubkey" and "signature" come from parsing, "manifest
  // signature" from verifying, and a Base64 failure has no prefix. "a\nb\nc\nd\n" has the four
  // lines needed, but "b" is no Base64 text of 74 bytes.
  const Case cases[] = {
      {"changed byte", changed, sig, key.public_key_text(),
       "manifest signature: The signature verification failed"},
      {"edited comment", manifest, util::base64_encode(edited), key.public_key_text(),
       "manifest signature: The signature verification failed"},
      {"other key", manifest, sig, other.public_key_text(),
       "manifest signature: The signature was created with a different key than the one "
       "provided"},
      {"key not minisign", manifest, sig, util::base64_encode("one line only"),
       "pubkey: Invalid encoding in minisign data"},
      {"signature not minisign", manifest, util::base64_encode("a\nb\nc\nd\n"),
       key.public_key_text(), "signature: Invalid encoding in minisign data"},
      {"unknown algorithm", manifest, util::base64_encode(odd), key.public_key_text(),
       "signature: This signature algorithm is not supported by this implementation"},
      {"key not base64", manifest, sig, "!!!!", "Invalid symbol 33, offset 0."},
      {"signature not base64", manifest, "abc", key.public_key_text(), "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = verify_manifest(c.manifest, c.sig, c.pubkey);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(VerifyManifest, ASignedButMalformedManifestFailsWithTheReadersMessage) {
  const std::string bad = R"({"models":{"parakeet":{"files":[],"files":[]}}})";
  // The signature is made over the malformed text itself, so the check passes and the error can
  // come only from reading, marked by the "manifest: " prefix.
  auto r = verify_manifest(bad, key.signature_text(bad, 1), key.public_key_text());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "manifest: duplicate field `files`");
}

TEST(ParseManifest, FollowsTheReadingRules) {
  struct Case {
    std::string json;
    std::optional<std::string> error;  // none: reads
  };
  // Unknown members are skipped, even with duplicates inside them, while a repeated known field is
  // an error. Records may also be arrays in field order: in [[["a","00",1]]] the outer array is
  // the model, the next its file list and the inner one a file. Two elements there are too few.
  const Case cases[] = {
      {R"({"models":{}})", std::nullopt},
      {R"({"models":{"p":{"files":[],"flag":true}},"extra":[1,{"x":1,"x":2}]})", std::nullopt},
      {R"([{"p":[[["a","00",1]]]}])", std::nullopt},
      {R"({"models":{"p":{"files":[]}}}   )", std::nullopt},
      {R"({"models":{},"models":{}})", "duplicate field `models`"},
      {R"({"modelz":{}})", "missing field `models`"},
      {R"({"models":{"p":{"files":[{"path":"a","size":1}]}}})", "missing field `sha256`"},
      {R"({"models":{"p":{"files":[{"path":"a","sha256":"0","size":-1}]}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"models":{"p":{"files":[{"path":"a","sha256":"0","size":1.5}]}}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"models":{"p":{"files":[{"path":5,"sha256":"0","size":1}]}}})",
       "invalid type: integer `5`, expected a string"},
      {R"([{"p":[[["a","00"]]]}])", "invalid length 2, expected struct FileEntry with 3 elements"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.json);
    if (!c.error) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // result that holds a manifest.
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), *c.error) << c.json;
    }
  }
  EXPECT_FALSE(parse_manifest(""));
  // White space after the closing brace is accepted in the table above, but any other text there
  // is an error.
  EXPECT_FALSE(parse_manifest(R"({"models":{}} x)"));
  EXPECT_EQ(parse_manifest(R"({"models":{"p":{"files":[]}}})")->models.at("p").files.size(), 0u);
  // A model id given twice: the later member wins.
  auto twice = parse_manifest(
      R"({"models":{"p":{"files":[]},"p":{"files":[{"path":"b","sha256":"1","size":2}]}}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->models.at("p").files.at(0).path, "b");
  // This size is 2^64 - 1, the largest a std::uint64_t holds; it must come through exactly, with
  // no detour through a floating-point number.
  auto big = parse_manifest(
      R"({"models":{"p":{"files":[{"path":"a","sha256":"0","size":18446744073709551615}]}}})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->models.at("p").files[0].size, 18446744073709551615ull);
}

TEST(PathRule, KeepsEveryListedPathInsideTheModelsFolder) {
  struct Case {
    std::string id;
    std::string path;
    bool safe;
  };
  // A model id must be a single folder name, so "a/b" is refused, while a file path may have
  // several parts. Empty parts, "." and ".." are refused wherever they stand: "x/../../y" starts
  // harmlessly but climbs out. Backslash and colon are refused too, since Windows reads them as a
  // separator and a drive mark.
  const Case cases[] = {
      {"parakeet", "model.onnx", true},   {"parakeet", "tokenizer/vocab.txt", true},
      {"a/b", "model.onnx", false},       {"a\\b", "model.onnx", false},
      {"c:", "model.onnx", false},        {"", "model.onnx", false},
      {".", "model.onnx", false},         {"..", "model.onnx", false},
      {"parakeet", "/etc/passwd", false}, {"parakeet", "x/", false},
      {"parakeet", "x//y", false},        {"parakeet", "./x", false},
      {"parakeet", "../../x", false},     {"parakeet", "x/../../y", false},
      {"parakeet", "C:x", false},         {"parakeet", "..\\x", false},
  };
  test::MinisignTestKey key;
  for (const auto& c : cases) {
    Manifest m;
    m.models[c.id].files.push_back({c.path, "00", 1});
    auto r = check_paths(m);
    EXPECT_EQ(r.has_value(), c.safe) << c.id << " " << c.path;
    if (!c.safe) {
      EXPECT_EQ(r.error(), "manifest: " + c.id + " names a path outside the models folder");
    }
    // The same through a signed manifest.
    std::string json = manifest_json({{c.id, {{c.path, "x"}}}});
    // The signature is good here, so a refusal shows that verify_manifest() applies the path rule
    // itself and callers need not add it.
    auto v = verify_manifest(json, key.signature_text(json, 1), key.public_key_text());
    EXPECT_EQ(v.has_value(), c.safe) << c.id << " " << c.path;
  }
}

TEST(SignedAt, ReadsTheTimestampToken) {
  test::MinisignTestKey key;
  auto with_comment = [&](std::string comment) {
    return util::base64_encode(key.signature_file("data", comment));
  };
  struct Case {
    std::string comment;
    std::optional<std::int64_t> at;
  };
  // A token whose number does not read is passed over and the search goes on, which gives 5 for
  // "timestamp:abc timestamp:5". The ideographic space U+3000 separates tokens as a plain space
  // does. One above the largest int64 gives nothing instead of wrapping round.
  const Case cases[] = {
      {"timestamp:1700000000\tfile:models-manifest.json", 1'700'000'000},
      {"timestamp:abc timestamp:5", 5},
      {"timestamp:", std::nullopt},
      {"timestamp:+7", 7},
      {"timestamp:-3", -3},
      {"timestamp:9223372036854775808", std::nullopt},
      {"timestamp:9223372036854775807", 9'223'372'036'854'775'807},
      {"file:x\u3000timestamp:12", 12},
      {"timestamp:+-5", std::nullopt},
      {"no time here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_at(with_comment(c.comment)), c.at) << c.comment;
  EXPECT_EQ(signed_at("not base64!"), std::nullopt);
}

TEST(OlderManifest, RefusesAnOfferSignedBeforeTheKeptOne) {
  test::MinisignTestKey key;
  // Passing std::nullopt makes a signature that carries no signing time.
  auto sig = [&](std::optional<std::int64_t> t) { return key.signature_text("m", t); };
  EXPECT_TRUE(offer_accepted(sig(100), sig(100)));
  EXPECT_TRUE(offer_accepted(sig(100), sig(101)));
  EXPECT_FALSE(offer_accepted(sig(100), sig(99)));
  // An offer without a time can't be shown to be as new as the kept one, so it is refused. With no
  // time on the kept side there is nothing to compare and the offer passes, as the next two checks
  // show. Equal times pass as well.
  EXPECT_FALSE(offer_accepted(sig(100), sig(std::nullopt)));
  EXPECT_TRUE(offer_accepted(sig(std::nullopt), sig(1)));
  EXPECT_TRUE(offer_accepted(std::nullopt, sig(1)));
}

class KeptManifest : public ::testing::Test {
 protected:
  // Must stay above dir: members are initialized in the order they are declared, and dir is built
  // from temp.path().
  test::TempDir temp;
  test::MinisignTestKey key;
  fs::path dir = temp.path() / "models";
  void write(const fs::path& p, const std::string& s) { test::write_text(p, s); }
};

TEST_F(KeptManifest, IsReadOnlyWhenItsSignatureVerifies) {
  EXPECT_FALSE(kept_manifest(dir, key.public_key_text()));
  std::string m(GOOD);
  write(dir / "models-manifest.json", m);
  EXPECT_FALSE(kept_manifest(dir, key.public_key_text()));  // no signature
  write(dir / "models-manifest.json.sig", key.signature_text(m, 1));
  EXPECT_TRUE(kept_manifest(dir, key.public_key_text()));
  test::MinisignTestKey other;
  EXPECT_FALSE(kept_manifest(dir, other.public_key_text()));
  // These bytes are not valid UTF-8; an unreadable signature must count as no kept manifest.
  write(dir / "models-manifest.json.sig", "\xff\xfe");
  EXPECT_FALSE(kept_manifest(dir, key.public_key_text()));
}

TEST_F(KeptManifest, AReplacementCutShortAtAnyStepLeavesAPairThatVerifies) {
  const std::string old_m(GOOD);
  const std::string new_m = manifest_json(standard_models());
  const std::string old_s = key.signature_text(old_m, 1);
  const std::string new_s = key.signature_text(new_m, 2);
  const fs::path m = dir / "models-manifest.json", s = dir / "models-manifest.json.sig";
  const fs::path mn = dir / "models-manifest.json.new", sn = dir / "models-manifest.json.sig.new";
  struct State {
    std::string name;
    std::map<fs::path, std::string> files;
    std::size_t models;  // in the manifest that must be read
  };
  // While the files in place verify together they win, even with a full new pair staged. After the
  // signature has moved, the old manifest no longer fits it, and the staged manifest must be
  // paired with the signature already in place, which gives five models.
  const State states[] = {
      {"before", {{m, old_m}, {s, old_s}}, 1},
      {"new manifest staged", {{m, old_m}, {s, old_s}, {mn, new_m}}, 1},
      {"both staged", {{m, old_m}, {s, old_s}, {mn, new_m}, {sn, new_s}}, 1},
      {"signature moved", {{m, old_m}, {s, new_s}, {mn, new_m}}, 5},
      {"done", {{m, new_m}, {s, new_s}}, 5},
  };
  for (const auto& st : states) {
    // Clears what the previous state left, so that a leftover staged file can't complete a pair.
    fs::remove_all(dir);
    for (const auto& [p, text] : st.files) write(p, text);
    auto kept = kept_manifest(dir, key.public_key_text());
    ASSERT_TRUE(kept) << st.name;
    EXPECT_EQ(kept->models.size(), st.models) << st.name;
  }
  fs::remove_all(dir);
  // The folder was just removed, so the first call must also manage without it; the second
  // replaces an existing pair.
  ASSERT_TRUE(write_kept_pair(dir, old_m, old_s));
  ASSERT_TRUE(write_kept_pair(dir, new_m, new_s));
  EXPECT_EQ(test::read_text(m), new_m);
  EXPECT_EQ(test::read_text(s), new_s);
  // The staged files have to be moved, not copied, so no .new file remains after a full
  // replacement.
  EXPECT_FALSE(fs::exists(mn));
  EXPECT_FALSE(fs::exists(sn));
}

}  // namespace
}  // namespace quill::engine::voice_model
