#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/crypto.h"

namespace quill::test {

// A minisign key pair made for one test run, never the product's key, with the two text forms
// the product reads: the public key and signatures, each as Base64 of the minisign file's text.
class MinisignTestKey {
 public:
  // A fresh random key.
  MinisignTestKey();

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  // The two-line public key file.
  std::string public_key_file() const;
  // Base64 of public_key_file() (152 characters).
  std::string public_key_text() const;
  // The secret key as an unencrypted minisign key file (the kind `minisign -G -W` writes), to
  // sign with the minisign program itself.
  std::string secret_key_file() const;

  // The four-line signature file over `data`. Prehashed signs the BLAKE2b-512 of the data
  // ("ED"); legacy signs the data itself ("Ed").
  std::string signature_file(std::string_view data, std::string_view trusted_comment,
                             bool prehashed = true) const;
  // Base64 of signature_file() with the trusted comment minisign writes:
  // "timestamp:{t}\tfile:models-manifest.json\thashed" (no timestamp token when `t` is empty).
  std::string signature_text(std::string_view data, std::optional<std::int64_t> timestamp,
                             bool prehashed = true) const;

 private:
  std::array<std::uint8_t, 8> key_id_{};
  util::Ed25519Keypair pair_;
};

// The trusted comment minisign writes for a signing time.
std::string minisign_trusted_comment(std::optional<std::int64_t> timestamp);

}  // namespace quill::test
