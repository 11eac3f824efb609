/*
 * Reads the signed list of models and keeps it on disk beside its signature. verify_manifest
 * decodes the key and the signature, checks the signature over the exact bytes, then parses them
 * and checks the paths; parse_manifest by itself does neither check. write_kept_pair stages both
 * files and renames them in an order that read_kept_pair can recover from when it is cut short.
 * offer_accepted compares signing times, so an offer dated before the kept signature is refused.
 */
#include "engine/voice_model/manifest.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "engine/voice_model/minisign.h"
#include "engine/voice_model/record_json.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace quill::engine::voice_model {

namespace fs = std::filesystem;

namespace {

// write_kept_pair and read_kept_pair must agree on this suffix, or a replacement that was cut
// short could not be found again.
constexpr std::string_view STAGED_SUFFIX = ".new";

std::expected<FileEntry, std::string> read_file_entry(const json::Value& v) {
  // The indexes below follow the order of the names in this list, so a change to one needs the
  // same change to the other.
  auto fields = json::record_fields(v, "FileEntry", {"path", "sha256", "size"});
  if (!fields) return std::unexpected(fields.error());
  FileEntry entry;
  auto path = json::as_string(*(*fields)[0]);
  if (!path) return std::unexpected(path.error());
  auto sha = json::as_string(*(*fields)[1]);
  if (!sha) return std::unexpected(sha.error());
  auto size = json::as_u64(*(*fields)[2]);
  if (!size) return std::unexpected(size.error());
  entry.path = std::move(*path);
  // Kept exactly as written, with no change of case. download_file compares it with lower-case
  // hexadecimal, so an upper-case digest does not match.
  entry.sha256 = std::move(*sha);
  entry.size = *size;
  return entry;
}

std::expected<ModelEntry, std::string> read_model_entry(const json::Value& v) {
  auto fields = json::record_fields(v, "ModelEntry", {"files"});
  if (!fields) return std::unexpected(fields.error());
  const json::Value& files = *(*fields)[0];
  if (files.kind != json::Value::Kind::array)
    return std::unexpected(json::invalid_type(files, "a sequence"));
  ModelEntry model;
  for (const auto& item : files.items) {
    auto entry = read_file_entry(item);
    // One bad entry fails the whole model, and through parse_manifest the whole manifest, so a
    // list with gaps is not returned.
    if (!entry) return std::unexpected(entry.error());
    model.files.push_back(std::move(*entry));
  }
  return model;
}

std::string outside_message(std::string_view id) {
  return fmt::format("manifest: {} names a path outside the models folder", id);
}

// Without `lossy`, text that cannot be converted is an error, which makes read_kept_pair move on
// to its next candidate.
std::expected<std::string, std::string> signature_text(std::string_view bytes, bool lossy) {
  if (lossy) return utf8_lossy(bytes);
  return utf8_text(util::as_bytes(bytes));
}

std::string file_error(const std::error_code& ec, const fs::path& path) {
  return fmt::format("{}: {}", path.string(), ec.message());
}

}  // namespace

std::string signature_file_name() { return fmt::format("{}.sig", MANIFEST_FILE); }

std::expected<std::string, std::string> base64_text(std::string_view text) {
  // Whitespace around the text, such as a closing newline, is removed first because the decoder is
  // strict.
  std::string trimmed = util::trim(text);
  auto bytes = base64_decode_strict(trimmed);
  if (!bytes) return std::unexpected(bytes.error());
  return utf8_text(*bytes);
}

std::expected<Manifest, std::string> parse_manifest(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected(doc.error());
  auto fields = json::record_fields(*doc, "Manifest", {"models"});
  if (!fields) return std::unexpected(fields.error());
  const json::Value& models = *(*fields)[0];
  if (models.kind != json::Value::Kind::object)
    return std::unexpected(json::invalid_type(models, "a map"));
  Manifest manifest;
  for (const auto& [id, value] : models.members) {
    auto entry = read_model_entry(value);
    if (!entry) return std::unexpected(entry.error());
    // A model id given twice: the later member wins.
    manifest.models[id] = std::move(*entry);
  }
  return manifest;
}

// Splits at each slash and refuses empty, "." and ".." parts. "sub/model.onnx" passes with
// `several_parts` set and fails without it, as a model id must be one folder name. "/tmp/x",
// "a//b" and "a/" each yield an empty part, so absolute paths are refused too. Backslashes and
// colons are refused anywhere, since on Windows they separate folders or mark a drive.
bool is_safe_path(std::string_view text, bool several_parts) {
  if (text.find('\\') != std::string_view::npos || text.find(':') != std::string_view::npos)
    return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    auto slash = text.find('/', start);
    std::string_view part =
        text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    ++parts;
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return several_parts || parts == 1;
}

std::expected<void, std::string> check_paths(const Manifest& manifest) {
  for (const auto& [id, model] : manifest.models) {
    // The message names the model id even when one of its file paths is at fault.
    if (!is_safe_path(id, false)) return std::unexpected(outside_message(id));
    for (const auto& file : model.files)
      if (!is_safe_path(file.path, true)) return std::unexpected(outside_message(id));
  }
  return {};
}

std::expected<Manifest, std::string> verify_manifest(std::span<const std::uint8_t> manifest,
                                                     std::string_view signature,
                                                     std::string_view pubkey) {
  auto key_text = base64_text(pubkey);
  if (!key_text) return std::unexpected(key_text.error());
  auto key = parse_public_key(*key_text);
  if (!key) return std::unexpected("pubkey: " + key.error());
  auto sig_text = base64_text(signature);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = parse_signature(*sig_text);
  if (!sig) return std::unexpected("signature: " + sig.error());
  // Comes before parse_manifest, so bytes whose signature does not match are not parsed here.
  if (auto ok = verify(*key, *sig, manifest); !ok)
    return std::unexpected("manifest signature: " + ok.error());
  auto parsed = parse_manifest(
      std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
  if (!parsed) return std::unexpected("manifest: " + parsed.error());
  if (auto paths = check_paths(*parsed); !paths) return std::unexpected(paths.error());
  return parsed;
}

std::expected<Manifest, std::string> verify_manifest(std::string_view manifest,
                                                     std::string_view signature,
                                                     std::string_view pubkey) {
  return verify_manifest(util::as_bytes(manifest), signature, pubkey);
}

std::expected<KeptPair, std::string> read_kept_pair(const fs::path& dir, std::string_view pubkey,
                                                    bool lossy_signature) {
  const std::string manifest_name(MANIFEST_FILE);
  const std::string sig_name = signature_file_name();
  const std::string staged(STAGED_SUFFIX);
  // The pair in place first; then the staged pair a cut-short replacement may have left, and
  // the staged manifest with the signature already moved into place.
  const std::pair<std::string, std::string> candidates[] = {
      {manifest_name, sig_name},
      {manifest_name + staged, sig_name + staged},
      {manifest_name + staged, sig_name},
  };
  // The first error is the one returned. It belongs to the pair in place, so a staged file that is
  // merely absent does not hide why the main pair was refused.
  std::optional<std::string> first_error;
  for (const auto& [m, s] : candidates) {
    auto error = [&](std::string e) {
      if (!first_error) first_error = std::move(e);
    };
    auto manifest = util::read_file(dir / m);
    auto sig_bytes = util::read_file(dir / s);
    if (!manifest) {
      error(manifest.error());
      continue;
    }
    if (!sig_bytes) {
      error(sig_bytes.error());
      continue;
    }
    auto sig = signature_text(*sig_bytes, lossy_signature);
    if (!sig) {
      error(sig.error());
      continue;
    }
    auto parsed = verify_manifest(*manifest, *sig, pubkey);
    if (!parsed) {
      error(parsed.error());
      continue;
    }
    return KeptPair{std::move(*manifest), std::move(*sig), std::move(*parsed)};
  }
  // Each candidate that does not return has called error() first, and the list is not empty, so a
  // value is present here.
  return std::unexpected(*first_error);
}

// A missing, unreadable or unverified pair all give nullopt; read_kept_pair is the one to call
// when the reason matters.
std::optional<Manifest> kept_manifest(const fs::path& dir, std::string_view pubkey) {
  auto pair = read_kept_pair(dir, pubkey, false);
  if (!pair) return std::nullopt;
  return std::move(pair->parsed);
}

std::expected<void, std::string> write_kept_pair(const fs::path& dir, std::string_view manifest,
                                                 std::string_view signature) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(file_error(ec, dir));
  const fs::path manifest_path = dir / MANIFEST_FILE;
  const fs::path sig_path = dir / signature_file_name();
  const fs::path manifest_staged = manifest_path.string() + std::string(STAGED_SUFFIX);
  const fs::path sig_staged = sig_path.string() + std::string(STAGED_SUFFIX);
  // Both files are staged in full before either rename, so a failed write leaves the pair in place
  // as it was. If the work stops here, read_kept_pair still finds the old pair first.
  if (auto r = util::write_atomic(manifest_staged, manifest); !r) return r;
  if (auto r = util::write_atomic(sig_staged, signature); !r) return r;
  // Between these two renames the pair in place does not verify, but the staged manifest and
  // the signature in place do, and read_kept_pair() looks there.
  fs::rename(sig_staged, sig_path, ec);
  if (ec) return std::unexpected(file_error(ec, sig_path));
  fs::rename(manifest_staged, manifest_path, ec);
  if (ec) return std::unexpected(file_error(ec, manifest_path));
  return {};
}

// Returns the first word of the trusted comment that starts with "timestamp:" and goes on as a
// whole decimal number: "timestamp:1700000000 file:x" gives 1700000000. A word with the tag but a
// malformed number is passed over and the search continues.
std::optional<std::int64_t> signed_at(std::string_view signature) {
  auto text = base64_text(signature);
  if (!text) return std::nullopt;
  auto sig = parse_signature(*text);
  if (!sig) return std::nullopt;
  // Converted to code points so that whitespace taking several bytes in UTF-8 also separates
  // words.
  std::u32string comment = util::to_u32(sig->trusted_comment);
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && util::is_whitespace(comment[i])) ++i;
    std::size_t start = i;
    while (i < comment.size() && !util::is_whitespace(comment[i])) ++i;
    // Nothing but whitespace was left after the last word.
    if (start == i) break;
    std::string piece = util::to_utf8(std::u32string_view(comment).substr(start, i - start));
    constexpr std::string_view tag = "timestamp:";
    if (!std::string_view(piece).starts_with(tag)) continue;
    std::string_view rest = std::string_view(piece).substr(tag.size());
    // from_chars takes a leading minus but not a plus, so one plus is removed by hand.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    std::string_view digits = rest;
    // A minus counts as a sign only directly after the tag. "-5" is read as -5, but in "+-5" the
    // plus has already moved `rest` along, so the minus stays among the digits and the word is
    // skipped.
    if (!digits.empty() && digits.front() == '-' && rest.data() == piece.data() + tag.size())
      digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // A number too large for 64 bits passes the digit check and is caught here, so the word is
    // skipped and no clipped value is returned.
    if (ec != std::errc() || end != rest.data() + rest.size()) continue;
    return value;
  }
  return std::nullopt;
}

// With nothing kept, or a kept signature whose time cannot be read, there is nothing to compare
// and any offer passes. Otherwise the offer needs a readable time no earlier than the kept one:
// against 200, offers at 200 and 300 pass, while 199 or an offer without a time fails. Equality
// passes so that the same manifest can be offered again.
bool offer_accepted(const std::optional<std::string>& kept, std::string_view offered) {
  if (!kept) return true;
  auto k = signed_at(*kept);
  if (!k) return true;
  auto o = signed_at(offered);
  return o && *o >= *k;
}

}  // namespace quill::engine::voice_model
