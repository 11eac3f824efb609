/*
 * Builds minisign key and signature files in memory from one random Ed25519 pair and a random key
 * id. The same eight id bytes go into both key files and each signature, which lets a verifier
 * match them. Each binary record becomes a Base64 line under a comment line, and the text forms
 * encode that whole file again.
 */
#include "support/minisign_test_keys.h"

#include <cstring>

#include <sodium.h>

namespace quill::test {

namespace {
std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number in upper-case hexadecimal.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Last byte first, high half before low: bytes 01 02 03 04 05 06 07 08 give 0807060504030201.
  for (int i = 7; i >= 0; --i) {
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 0x0F]);
  }
  return out;
}
}  // namespace

MinisignTestKey::MinisignTestKey() : pair_(util::ed25519_keypair()) {
  auto id = util::random_bytes(8);
  std::memcpy(key_id_.data(), id.data(), 8);
}

std::string MinisignTestKey::public_key_file() const {
  util::Bytes bin = {'E', 'd'};
  bin.insert(bin.end(), key_id_.begin(), key_id_.end());
  bin.insert(bin.end(), pair_.public_key.begin(), pair_.public_key.end());
  return "untrusted comment: minisign public key " + key_id_hex(key_id_) + "\n" +
         util::base64_encode(bin) + "\n";
}

std::string MinisignTestKey::public_key_text() const {
  // With a 32-byte key the record is 2 + 8 + 32 = 42 bytes, or 56 Base64 characters; the file is
  // then 55 + 1 + 56 + 1 = 113 bytes, which encode to 152.
  return util::base64_encode(public_key_file());
}

std::string MinisignTestKey::secret_key_file() const {
  // Signature algorithm, key derivation (none: not encrypted), checksum algorithm, the unused
  // derivation salt and limits, then the key number, the secret key and the BLAKE2b-256
  // checksum of algorithm, key number and secret key.
  util::Bytes bin = {'E', 'd', 0, 0, 'B', '2'};
  // Zeroes from byte 6 to byte 54, for a 32-byte salt and two 8-byte limits; the key id must start
  // exactly there.
  bin.resize(bin.size() + 32 + 8 + 8, 0);
  bin.insert(bin.end(), key_id_.begin(), key_id_.end());
  bin.insert(bin.end(), pair_.secret_key.begin(), pair_.secret_key.end());
  std::array<std::uint8_t, 32> check{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, check.size());
  // Of the header, only the two signature algorithm bytes are hashed; the checksum depends on the
  // order of these three updates.
  crypto_generichash_update(&state, bin.data(), 2);
  crypto_generichash_update(&state, key_id_.data(), key_id_.size());
  crypto_generichash_update(&state, pair_.secret_key.data(), pair_.secret_key.size());
  crypto_generichash_final(&state, check.data(), check.size());
  bin.insert(bin.end(), check.begin(), check.end());
  return "untrusted comment: minisign secret key " + key_id_hex(key_id_) + "\n" +
         util::base64_encode(bin) + "\n";
}

std::string MinisignTestKey::signature_file(std::string_view data, std::string_view trusted_comment,
                                            bool prehashed) const {
  util::Ed25519Signature sig;
  if (prehashed) {
    auto digest = util::blake2b_512(util::as_bytes(data));
    sig = util::ed25519_sign(digest, pair_.secret_key);
  } else {
    sig = util::ed25519_sign(util::as_bytes(data), pair_.secret_key);
  }
  // The letter must agree with the branch above, since it tells a verifier whether to hash the
  // data before checking.
  util::Bytes bin = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  bin.insert(bin.end(), key_id_.begin(), key_id_.end());
  bin.insert(bin.end(), sig.begin(), sig.end());
  // The second signature covers the first signature's raw bytes followed by the comment text,
  // without its label or newline, so changing either one invalidates it.
  util::Bytes global_msg(sig.begin(), sig.end());
  global_msg.insert(global_msg.end(), trusted_comment.begin(), trusted_comment.end());
  auto global = util::ed25519_sign(global_msg, pair_.secret_key);
  return "untrusted comment: signature from minisign secret key\n" + util::base64_encode(bin) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         util::base64_encode(std::span<const std::uint8_t>(global.data(), global.size())) + "\n";
}

std::string minisign_trusted_comment(std::optional<std::int64_t> timestamp) {
  if (!timestamp) return "file:models-manifest.json\thashed";
  return "timestamp:" + std::to_string(*timestamp) + "\tfile:models-manifest.json\thashed";
}

std::string MinisignTestKey::signature_text(std::string_view data,
                                            std::optional<std::int64_t> timestamp,
                                            bool prehashed) const {
  return util::base64_encode(signature_file(data, minisign_trusted_comment(timestamp), prehashed));
}

}  // namespace quill::test
