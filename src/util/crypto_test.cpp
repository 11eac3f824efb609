/*
 * Checks the hashes, encodings and signatures against known vectors, and then against each other,
 * so that streaming, file and one-call hashing must agree. Random output can't be compared with a
 * fixed value, so its shape, size and lack of repeats are tested instead.
 */
#include "util/crypto.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quill::util {
namespace {

// value() throws on bad input, so a mistyped constant fails the test instead of giving wrong
// bytes.
Bytes from_hex(std::string_view h) { return hex_decode(h).value(); }

TEST(CryptoTest, Sha256KnownVectorsAndStreaming) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Larger than the 65536-byte buffer of sha256_file(), so the file check below takes several
  // reads. The pieces of 1, 70000 and 129999 bytes don't line up with SHA-256's 64-byte blocks.
  std::string big(200000, 'q');
  Sha256 h;
  h.update(std::string_view(big).substr(0, 1));
  h.update(std::string_view(big).substr(1, 70000));
  h.update(std::string_view(big).substr(70001));
  EXPECT_EQ(h.final(), sha256(big));

  test::TempDir dir;
  test::write_text(dir / "f.bin", big);
  EXPECT_EQ(sha256_file(dir / "f.bin").value(), sha256(big));
  EXPECT_FALSE(sha256_file(dir / "missing").has_value());
}

TEST(CryptoTest, Blake2b512KnownVector) {
  EXPECT_EQ(hex(blake2b_512(as_bytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  Blake2b h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.final(), blake2b_512(as_bytes("abc")));
}

TEST(CryptoTest, Base64Variants) {
  struct Case {
    Bytes data;
    const char* standard;
    const char* url;
  };
  // Lengths 0 to 3 cover each padding case. The last two rows produce the characters in which the
  // alphabets differ: 0xfb 0xff splits into the 6-bit values 62, 63 and 60, which is "+/8" or
  // "-_8".
  const Case cases[] = {
      {{}, "", ""},
      {{'f'}, "Zg==", "Zg"},
      {{'f', 'o'}, "Zm8=", "Zm8"},
      {{'f', 'o', 'o'}, "Zm9v", "Zm9v"},
      {{0xfb, 0xff}, "+/8=", "-_8"},
      {{0xfb, 0xef, 0xbe}, "++++", "----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.data), c.standard);
    EXPECT_EQ(base64url_encode(c.data), c.url);
    EXPECT_EQ(base64_decode(c.standard).value(), c.data) << c.standard;
    EXPECT_EQ(base64url_decode(c.url).value(), c.data) << c.url;
    // URL-safe decoding also takes the padded form.
    std::string padded = c.url;
    while (padded.size() % 4 != 0) padded += '=';
    EXPECT_EQ(base64url_decode(padded).value(), c.data) << padded;
  }
  // In order: one padding sign too few, a single character that can't hold a byte, a foreign
  // character after valid text, and the URL-safe alphabet.
  for (const char* bad : {"Zg=", "Z", "Zm9v!", "-_8="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  for (const char* bad : {"Zg=", "+/8", "Z"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
}

TEST(CryptoTest, Ed25519SignVerifyWithTheRfcVector) {
  // RFC 8032, section 7.1, test 1.
  auto seed_bytes = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The key function takes a fixed array, so the 32 bytes decoded from 64 digits are copied over.
  std::array<std::uint8_t, 32> seed{};
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
  auto kp = ed25519_keypair_from_seed(seed);
  EXPECT_EQ(hex(kp.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The vector signs an empty message, which also exercises a span without data.
  auto sig = ed25519_sign({}, kp.secret_key);
  EXPECT_EQ(hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(sig, {}, kp.public_key));

  auto fresh = ed25519_keypair();
  auto message = as_bytes("manifest body");
  auto signature = ed25519_sign(message, fresh.secret_key);
  EXPECT_TRUE(ed25519_verify(signature, message, fresh.public_key));
  // One letter in another case is enough to break the signature; below, so are another public key
  // and a single flipped bit.
  EXPECT_FALSE(ed25519_verify(signature, as_bytes("manifest bodY"), fresh.public_key));
  EXPECT_FALSE(ed25519_verify(signature, message, kp.public_key));
  signature[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(signature, message, fresh.public_key));
}

TEST(CryptoTest, UuidV4FormatAndRandomness) {
  static const std::regex shape(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 200 means that no value came twice.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(CryptoTest, HexAndConstantTimeCompare) {
  EXPECT_EQ(hex_decode("00ffAb").value(), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
  EXPECT_TRUE(constant_time_equal(as_bytes("token"), as_bytes("token")));
  EXPECT_FALSE(constant_time_equal(as_bytes("token"), as_bytes("tokem")));
  // A matching prefix isn't equality: the lengths must agree too.
  EXPECT_FALSE(constant_time_equal(as_bytes("token"), as_bytes("tok")));
}

}  // namespace
}  // namespace quill::util
