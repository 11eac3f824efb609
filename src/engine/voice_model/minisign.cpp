/*
 * Decodes and checks minisign keys and signatures on top of strict Base64 and UTF-8 decoding. Text
 * is split into lines, and the Base64 lines are decoded to a fixed length before their bytes are
 * copied into the key or signature record. verify() then takes both records with the signed bytes
 * and checks the key id, the data signature and the global signature in that order. The functions
 * keep no state, and failures come back as message text in the result.
 */
#include "engine/voice_model/minisign.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace quill::engine::voice_model {

namespace {

// Gives the 6-bit value of a Base64 symbol, or -1 for other bytes, "=" among them.
int sextet(std::uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits like a line reader: "\n" ends a line and a "\r" before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Without a further "\n", substr() takes the whole rest as the last line. A final "\n" adds no
    // empty line: "a\nb\n" gives two lines, and "a\n\nb" gives three.
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Folds every Base64 error and a wrong length into one message. The exact length is what keeps the
// fixed-size memcpy calls of the two parsers within the decoded bytes.
std::expected<util::Bytes, std::string> decode_field(std::string_view line, std::size_t length) {
  auto bytes = base64_decode_strict(trim_ascii(line));
  if (!bytes || bytes->size() != length)
    return std::unexpected(std::string(MINISIGN_INVALID_ENCODING));
  return bytes;
}

// Length of the valid prefix and, when the error is not just a cut-off sequence, the length of
// the invalid sequence.
struct Utf8Error {
  std::size_t valid_up_to;
  std::size_t error_len;  // 0: the input ends inside a sequence
};

// Finds the first error in one pass, or returns nothing for valid input, which includes empty
// input. The ranges allowed for the second byte depend on the first, so overlong forms and
// surrogates are refused.
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> v) {
  std::size_t i = 0;
  const std::size_t n = v.size();
  while (i < n) {
    std::uint8_t first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF)
      width = 2;
    else if (first >= 0xE0 && first <= 0xEF)
      width = 3;
    else if (first >= 0xF0 && first <= 0xF4)
      width = 4;
    // No character starts with 80 to C1 or F5 to FF: these are continuation bytes, leads of
    // overlong forms, or leads of values beyond U+10FFFF.
    if (width == 0) return Utf8Error{i, 1};
    auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    if (i + 1 >= n) return Utf8Error{i, 0};
    std::uint8_t second = v[i + 1];
    bool ok_second = false;
    if (width == 2) {
      ok_second = cont(second);
    } else if (width == 3) {
      // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
      // encode a surrogate, U+D800 to U+DFFF.
      ok_second = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                  (first >= 0xE1 && first <= 0xEC && cont(second)) ||
                  (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                  (first >= 0xEE && cont(second));
    } else {
      // F0 needs at least 90, or the value would fit in three bytes; F4 allows at most 8F, which
      // ends the range at U+10FFFF.
      ok_second = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                  (first >= 0xF1 && first <= 0xF3 && cont(second)) ||
                  (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    }
    if (!ok_second) return Utf8Error{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, 0};
      // The k bytes before this one were fine and form the invalid sequence; the bad byte itself
      // is looked at afresh. E2 82 41 gives length 2, and 41 is still read as "A".
      if (!cont(v[i + k])) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace

// Checks symbols, length, padding and leftover bits in that order, then decodes. The order decides
// which message input with several faults gets.
std::expected<util::Bytes, std::string> base64_decode_strict(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  const std::size_t pads = text.size() - end;
  // Only trailing "=" were stripped, so one in the middle is reported here as an invalid symbol.
  for (std::size_t i = 0; i < end; ++i) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (sextet(c) < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  const std::size_t symbols = end;
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  // Seven symbols need one "=", six need two, and eight need none; the outer % 4 turns the 4 of a
  // full group into 0.
  if (pads != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  if (symbols % 4 != 0) {
    auto last = static_cast<std::uint8_t>(text[end - 1]);
    // Two leftover symbols carry 12 bits, of which 8 are used and 4 must be zero; three carry 18,
    // of which 2 must be zero. This leaves one accepted spelling for each byte string.
    int mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if (sextet(last) & mask)
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, end - 1));
  }
  util::Bytes out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    // At most 12 low bits of acc are still needed at a time; older ones shift out of the unsigned
    // value harmlessly. For "aG" the values 26 and 6 give 1670, and 1670 >> 4 is 104, the letter
    // "h".
    acc = (acc << 6) | static_cast<std::uint32_t>(sextet(static_cast<std::uint8_t>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::expected<std::string, std::string> utf8_text(std::span<const std::uint8_t> bytes) {
  if (auto err = check_utf8(bytes)) {
    if (err->error_len == 0)
      return std::unexpected(
          fmt::format("incomplete utf-8 byte sequence from index {}", err->valid_up_to));
    return std::unexpected(fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                                       err->error_len, err->valid_up_to));
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Copies each valid stretch and puts one U+FFFD for each invalid sequence: 61 FF 62 becomes "a",
// U+FFFD, "b".
std::string utf8_lossy(std::string_view text) {
  std::string out;
  auto rest = util::as_bytes(text);
  while (true) {
    auto err = check_utf8(rest);
    if (!err) {
      out.append(reinterpret_cast<const char*>(rest.data()), rest.size());
      return out;
    }
    out.append(reinterpret_cast<const char*>(rest.data()), err->valid_up_to);
    out.append("\xEF\xBF\xBD");
    // A sequence cut off by the end takes all that is left. Otherwise error_len is at least 1, so
    // rest shrinks on each round and the loop ends.
    std::size_t skip = err->error_len == 0 ? rest.size() - err->valid_up_to : err->error_len;
    rest = rest.subspan(err->valid_up_to + skip);
  }
}

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2) return std::unexpected(std::string(MINISIGN_INVALID_ENCODING));
  // The 42 bytes are 2 algorithm letters, 8 of key id and 32 of key. The first line is not looked
  // at, nor are lines after the second.
  auto bin = decode_field(lines[1], 42);
  if (!bin) return std::unexpected(bin.error());
  if ((*bin)[0] != 'E' || (*bin)[1] != 'd')
    return std::unexpected(std::string(MINISIGN_UNEXPECTED_ALGORITHM));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bin->data() + 2, 8);
  std::memcpy(key.key.data(), bin->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4) return std::unexpected(std::string(MINISIGN_INVALID_ENCODING));
  // The 74 bytes are 2 algorithm letters, 8 of key id and 64 of signature.
  auto bin1 = decode_field(lines[1], 74);
  if (!bin1) return std::unexpected(bin1.error());
  constexpr std::string_view prefix = "trusted comment: ";
  if (!lines[2].starts_with(prefix)) return std::unexpected(std::string(MINISIGN_INVALID_ENCODING));
  auto bin2 = decode_field(lines[3], 64);
  if (!bin2) return std::unexpected(bin2.error());
  MinisignSignature sig;
  // "Ed" means the data itself was signed, "ED" its BLAKE2b-512 digest; verify() chooses by this
  // flag.
  if ((*bin1)[0] == 'E' && (*bin1)[1] == 'd')
    sig.prehashed = false;
  else if ((*bin1)[0] == 'E' && (*bin1)[1] == 'D')
    sig.prehashed = true;
  else
    return std::unexpected(std::string(MINISIGN_UNSUPPORTED_ALGORITHM));
  std::memcpy(sig.key_id.data(), bin1->data() + 2, 8);
  std::memcpy(sig.signature.data(), bin1->data() + 10, 64);
  // Kept untrimmed, because the global signature covers these exact bytes; a lost trailing space
  // would make it fail.
  sig.trusted_comment = std::string(lines[2].substr(prefix.size()));
  std::memcpy(sig.global_signature.data(), bin2->data(), 64);
  return sig;
}

std::expected<void, std::string> verify(const MinisignPublicKey& key,
                                        const MinisignSignature& signature,
                                        std::span<const std::uint8_t> data) {
  // Compared first to give a clearer message than a failed signature would.
  if (key.key_id != signature.key_id) return std::unexpected(std::string(MINISIGN_WRONG_KEY));
  bool ok;
  if (signature.prehashed) {
    auto digest = util::blake2b_512(data);
    ok = util::ed25519_verify(signature.signature, digest, key.key);
  } else {
    ok = util::ed25519_verify(signature.signature, data, key.key);
  }
  if (!ok) return std::unexpected(std::string(MINISIGN_VERIFICATION_FAILED));
  // The comment counts as verified only once this second signature, over the 64 signature bytes
  // followed by the comment, has passed. It ties the comment to this one data signature.
  util::Bytes global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!util::ed25519_verify(signature.global_signature, global, key.key))
    return std::unexpected(std::string(MINISIGN_VERIFICATION_FAILED));
  return {};
}

}  // namespace quill::engine::voice_model
