#include <algorithm>
#include <chrono>

#include "net/http.h"
#include "shell/components.h"
#include "util/crypto.h"
#include "util/log.h"

namespace quill::shell {

namespace {

// A line that a newline ends loses its carriage return; an unfinished last line keeps it.
std::vector<std::string> lines_of(std::string_view text) {
  auto out = split_fields(text, '\n');
  const std::size_t ended = text.ends_with('\n') || out.empty() ? out.size() : out.size() - 1;
  for (std::size_t i = 0; i < ended; ++i)
    if (!out[i].empty() && out[i].back() == '\r') out[i].pop_back();
  return out;
}

// Key files and signature files travel either as their text or as base64 of their text.
std::string unwrap(std::string_view text, std::string_view first_line_prefix) {
  if (text.starts_with(first_line_prefix)) return std::string(text);
  std::string trimmed(text);
  trimmed.erase(std::remove_if(trimmed.begin(), trimmed.end(),
                               [](unsigned char c) { return std::isspace(c); }),
                trimmed.end());
  auto decoded = util::base64_decode(trimmed);
  if (decoded) {
    std::string s(decoded->begin(), decoded->end());
    if (s.starts_with(first_line_prefix)) return s;
  }
  return std::string(text);
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  const std::string file = unwrap(text, "untrusted comment:");
  auto lines = lines_of(file);
  std::string key_line;
  if (!lines.empty() && lines[0].starts_with("untrusted comment:")) {
    if (lines.size() < 2) return std::unexpected("the public key has no key line");
    key_line = lines[1];
  } else if (!lines.empty()) {
    key_line = lines[0];
  }
  auto raw = util::base64_decode(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("not a minisign public key");
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  return key;
}

std::expected<std::string, std::string> minisign_verify(const MinisignKey& key,
                                                        std::string_view data,
                                                        std::string_view signature_file) {
  const std::string file = unwrap(signature_file, "untrusted comment:");
  auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return std::unexpected("not a minisign signature");
  auto sig = util::base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return std::unexpected("not a minisign signature");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !plain) return std::unexpected("unknown signature algorithm");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return std::unexpected("signed with another key");
  util::Ed25519Signature signature;
  std::copy_n(sig->begin() + 10, 64, signature.begin());
  bool ok;
  if (prehashed) {
    auto digest = util::blake2b_512(util::as_bytes(data));
    ok = util::ed25519_verify(signature, digest, key.public_key);
  } else {
    ok = util::ed25519_verify(signature, util::as_bytes(data), key.public_key);
  }
  if (!ok) return std::unexpected("signature mismatch");
  // The trusted comment is signed together with the signature, so it can't be swapped.
  const std::string comment = lines[2].substr(std::string_view("trusted comment: ").size());
  auto global = util::base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("not a minisign signature");
  util::Ed25519Signature global_sig;
  std::copy_n(global->begin(), 64, global_sig.begin());
  std::vector<std::uint8_t> signed_part(signature.begin(), signature.end());
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (!util::ed25519_verify(global_sig, signed_part, key.public_key))
    return std::unexpected("trusted comment signature mismatch");
  return comment;
}

std::expected<std::string, std::string> http_get(const std::string& url) {
  static net::Client client([] {
    net::Options o;
    o.connect_timeout = std::chrono::seconds(15);
    o.max_redirects = 5;
    o.pooled = false;
    return o;
  }());
  net::Request request;
  request.url = url;
  auto response = client.send(request);
  if (!response) return std::unexpected(response.error().message);
  if (response->status != 200)
    return std::unexpected("HTTP status " + std::to_string(response->status));
  return std::move(response->body);
}

std::expected<void, std::string> Updater::init(App&, const Json& settings) {
  endpoints_.clear();
  if (settings.contains("endpoints"))
    for (const auto& e : settings["endpoints"])
      if (e.is_string()) endpoints_.push_back(e.get<std::string>());
  pubkey_ = settings.value("pubkey", "");
  return {};
}

std::expected<std::string, std::string> Updater::download_verified(const std::string& url) const {
  // Downloads come over https only; plain http is accepted for the loopback test server.
  if (!url.starts_with("https://") && !url.starts_with("http://127.0.0.1:"))
    return std::unexpected("downloads must use https");
  auto key = parse_minisign_key(pubkey_);
  if (!key) return std::unexpected("no usable update key: " + key.error());
  auto body = http_get(url);
  if (!body) return std::unexpected(body.error());
  auto sig = http_get(url + ".sig");
  if (!sig) return std::unexpected("signature: " + sig.error());
  auto ok = minisign_verify(*key, *body, *sig);
  if (!ok) return std::unexpected(ok.error());
  return std::move(*body);
}

}  // namespace quill::shell
