// Hashes, signatures, encodings and random values through libsodium (initialised once, on first
// use, from any thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::util {

using Bytes = std::vector<std::uint8_t>;

// Calls sodium_init() once; aborts nothing, returns false only when libsodium can't work.
bool crypto_ready();

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::expected<std::array<std::uint8_t, 32>, std::string> sha256_file(
    const std::filesystem::path& path);

// Incremental SHA-256 for large inputs.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) { update(as_bytes(data)); }
  std::array<std::uint8_t, 32> final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Incremental BLAKE2b with a 64-byte digest (minisign's pre-hashed signatures).
class Blake2b {
 public:
  Blake2b();
  ~Blake2b();
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) { update(as_bytes(data)); }
  std::array<std::uint8_t, 64> final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
std::array<std::uint8_t, 64> blake2b_512(std::span<const std::uint8_t> data);

// Lower-case hexadecimal.
std::string hex(std::span<const std::uint8_t> data);
std::expected<Bytes, std::string> hex_decode(std::string_view text);

// Standard alphabet with padding; decoding accepts correct padding or none.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
std::expected<Bytes, std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding; decoding accepts correct padding or none.
std::string base64url_encode(std::span<const std::uint8_t> data);
std::string base64url_encode(std::string_view data);
std::expected<Bytes, std::string> base64url_decode(std::string_view text);

// Bytes from the system's secure random source.
Bytes random_bytes(std::size_t n);
// Random UUID version 4, lower case, 8-4-4-4-12.
std::string uuid_v4();

// Comparison whose time does not depend on where the inputs differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519SecretKey = std::array<std::uint8_t, 64>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct Ed25519Keypair {
  Ed25519PublicKey public_key{};
  Ed25519SecretKey secret_key{};
};
Ed25519Keypair ed25519_keypair();
Ed25519Keypair ed25519_keypair_from_seed(const std::array<std::uint8_t, 32>& seed);
Ed25519Signature ed25519_sign(std::span<const std::uint8_t> message,
                              const Ed25519SecretKey& secret_key);
bool ed25519_verify(const Ed25519Signature& signature, std::span<const std::uint8_t> message,
                    const Ed25519PublicKey& public_key);

}  // namespace quill::util
