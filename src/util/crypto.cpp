/*
 * Wraps libsodium's C calls in functions that take spans and return arrays, vectors or
 * std::expected. The anonymous-namespace init() starts the library and remembers the outcome,
 * which crypto_ready() reports. Hashing comes in two forms: one call for data in memory, or an
 * object that is built, updated as often as needed and finished once, as sha256_file() does. Both
 * base64 flavours go through one encode() and one decode() and differ in the variant they pass.
 */
#include "util/crypto.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <sodium.h>

namespace quill::util {
namespace {

// sodium_init() is itself safe to call from several threads, but doing it once keeps the common
// path to one atomic load.
bool init() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string encode(std::span<const std::uint8_t> data, int variant) {
  init();
  // The length from libsodium counts the terminating NUL, so one byte gives 5 for "Zg==". The
  // resize below cuts the string back to its text.
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::expected<Bytes, std::string> decode(std::string_view text, int padded, int unpadded,
                                         std::string_view what) {
  init();
  // Padding, when given, must be right; without it the length alone decides.
  int variant = (!text.empty() && text.back() == '=') ? padded : unpadded;
  // Room for the largest result: each full group of 4 characters gives 3 bytes, and the extra 3
  // cover a partial group. Seven characters give 6 bytes of room for at most 5 decoded.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium reports success even when it stops early at a
  // foreign character. Comparing `end` with the end of the text is what rejects "Zm9v!", where
  // decoding stops at the "!".
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(fmt::format("invalid {}", what));
  }
  out.resize(len);
  return out;
}

}  // namespace

bool crypto_ready() { return init(); }

// Defined here so the header needs no sodium.h. The destructors are defined in this file for the
// same reason: unique_ptr must see the complete type to delete it.
struct Sha256::State {
  crypto_hash_sha256_state st;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  init();
  crypto_hash_sha256_init(&state_->st);
}
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  crypto_hash_sha256_update(&state_->st, data.data(), data.size());
}

// Finishing uses up the state: call it once, after the last update(), and build a new object for
// another digest.
std::array<std::uint8_t, 32> Sha256::final() {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256_final(&state_->st, out.data());
  return out;
}

struct Blake2b::State {
  crypto_generichash_state st;
};

Blake2b::Blake2b() : state_(std::make_unique<State>()) {
  init();
  // No key, and a 64-byte digest. BLAKE2b mixes the digest length into its starting state, so this
  // number must match the array size in final().
  crypto_generichash_init(&state_->st, nullptr, 0, 64);
}
Blake2b::~Blake2b() = default;

void Blake2b::update(std::span<const std::uint8_t> data) {
  crypto_generichash_update(&state_->st, data.data(), data.size());
}

std::array<std::uint8_t, 64> Blake2b::final() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(&state_->st, out.data(), out.size());
  return out;
}

std::array<std::uint8_t, 64> blake2b_512(std::span<const std::uint8_t> data) {
  Blake2b h;
  h.update(data);
  return h.final();
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  init();
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::expected<std::array<std::uint8_t, 32>, std::string> sha256_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  Sha256 h;
  std::vector<char> buf(1 << 16);
  // The last read usually comes up short, which sets the fail flag and ends the loop, but gcount()
  // still tells how much arrived. A file of 200000 bytes gives three full blocks of 65536 and then
  // 3392 bytes.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n > 0)
      h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.data()),
                                             static_cast<std::size_t>(n)));
  }
  // End of file sets the eof and fail flags but not bad, so this catches real read errors alone
  // and no digest of a partial file is returned.
  if (in.bad()) return std::unexpected(std::string("read error"));
  return h.final();
}

std::string hex(std::span<const std::uint8_t> data) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0xF]);
  }
  return out;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length also keeps text[i + 1] in range in the loop below.
  if (text.size() % 2 != 0) return std::unexpected(std::string("invalid hex"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    // Both digits are checked before they are combined, as -1 marks a character that isn't
    // hexadecimal. For "f3" the result is 15 * 16 + 3 = 243.
    if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid hex"));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  return encode(data, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                "base64");
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
  return encode(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::string base64url_encode(std::string_view data) { return base64url_encode(as_bytes(data)); }

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING,
                "base64url");
}

Bytes random_bytes(std::size_t n) {
  init();
  Bytes out(n);
  // An empty vector may have a null data pointer, so nothing is asked of libsodium for zero bytes.
  if (n > 0) randombytes_buf(out.data(), n);
  return out;
}

std::string uuid_v4() {
  auto b = random_bytes(16);
  // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B. The next line sets the
  // top two bits of byte 8 to binary 10, so 0xFF becomes 0xBF and that digit is 8, 9, a or b. The
  // other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  auto h = hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20, 12));
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  init();
  // Inputs of different length return at once, so the time can reveal a length mismatch but not
  // the position of a differing byte.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Ed25519Keypair ed25519_keypair() {
  init();
  Ed25519Keypair kp;
  crypto_sign_ed25519_keypair(kp.public_key.data(), kp.secret_key.data());
  return kp;
}

// The same seed gives the same pair, which the test relies on to reproduce a published vector.
Ed25519Keypair ed25519_keypair_from_seed(const std::array<std::uint8_t, 32>& seed) {
  init();
  Ed25519Keypair kp;
  crypto_sign_ed25519_seed_keypair(kp.public_key.data(), kp.secret_key.data(), seed.data());
  return kp;
}

Ed25519Signature ed25519_sign(std::span<const std::uint8_t> message,
                              const Ed25519SecretKey& secret_key) {
  init();
  Ed25519Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(),
                               secret_key.data());
  return sig;
}

bool ed25519_verify(const Ed25519Signature& signature, std::span<const std::uint8_t> message,
                    const Ed25519PublicKey& public_key) {
  // When libsodium can't start, no signature is accepted.
  if (!init()) return false;
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

}  // namespace quill::util
