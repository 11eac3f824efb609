// The minisign formats the models manifest is signed with, and the strict text decoding that
// comes before them: Base64 with canonical padding, then UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/crypto.h"

namespace quill::engine::voice_model {

// The verifier's messages, shown after "pubkey: ", "signature: " or "manifest signature: ".
inline constexpr std::string_view MINISIGN_INVALID_ENCODING = "Invalid encoding in minisign data";
inline constexpr std::string_view MINISIGN_VERIFICATION_FAILED =
    "The signature verification failed";
inline constexpr std::string_view MINISIGN_UNEXPECTED_ALGORITHM = "Unexpected signature algorithm";
inline constexpr std::string_view MINISIGN_WRONG_KEY =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view MINISIGN_UNSUPPORTED_ALGORITHM =
    "This signature algorithm is not supported by this implementation";

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  util::Ed25519PublicKey key{};
};

struct MinisignSignature {
  bool prehashed = true;
  KeyId key_id{};
  util::Ed25519Signature signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  util::Ed25519Signature global_signature{};
};

// Standard alphabet, "=" padding required in canonical form, leftover bits zero. Errors are the
// decoder's own: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding".
std::expected<util::Bytes, std::string> base64_decode_strict(std::string_view text);

// The bytes as text when they are valid UTF-8; otherwise "invalid utf-8 sequence of {} bytes
// from index {}" or "incomplete utf-8 byte sequence from index {}".
std::expected<std::string, std::string> utf8_text(std::span<const std::uint8_t> bytes);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The two-line text of a minisign public key file (untrusted comment, key line).
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text);
// The four-line text of a minisign signature file.
std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);
// Key id, then the signature over the data (BLAKE2b-512 of it when prehashed), then the global
// signature over signature bytes and trusted comment.
std::expected<void, std::string> verify(const MinisignPublicKey& key,
                                        const MinisignSignature& signature,
                                        std::span<const std::uint8_t> data);

}  // namespace quill::engine::voice_model
