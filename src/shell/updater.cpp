/*
 * Finds a newer release, fetches it, checks its minisign signature and swaps it into the install
 * folder. A release passes through check, download, verify and install as separate calls: install
 * unpacks whatever bytes it is handed, so the caller must have had a success from verify for those
 * same bytes. download_verified is a shorter path that fetches a file and its signature and checks
 * both in one call. init fills the endpoints, the key and the configured folder, which the later
 * const methods only read. Failures travel back as std::expected texts, with the helpers' wording
 * wrapped by the step that called them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "net/http.h"
#include "shell/components.h"
#include "util/crypto.h"
#include "util/install_folder.h"
#include "util/json.h"
#include "util/log.h"

namespace quill::shell {

namespace {

// A line that a newline ends loses its carriage return; an unfinished last line keeps it.
std::vector<std::string> lines_of(std::string_view text) {
  auto out = split_fields(text, '\n');
  // split_fields drops an empty last piece, so after a final newline every piece was ended by one,
  // and otherwise the last was not. "a\r\nb\r" gives two pieces with ended = 1: the first becomes
  // "a", the second stays "b\r".
  const std::size_t ended = text.ends_with('\n') || out.empty() ? out.size() : out.size() - 1;
  for (std::size_t i = 0; i < ended; ++i)
    if (!out[i].empty() && out[i].back() == '\r') out[i].pop_back();
  return out;
}

// Key files and signature files travel either as their text or as base64 of their text.
std::string unwrap(std::string_view text, std::string_view first_line_prefix) {
  if (text.starts_with(first_line_prefix)) return std::string(text);
  std::string trimmed(text);
  // Base64 files are often wrapped over several lines, so white space goes before decoding.
  trimmed.erase(std::remove_if(trimmed.begin(), trimmed.end(),
                               [](unsigned char c) { return std::isspace(c); }),
                trimmed.end());
  auto decoded = util::base64_decode(trimmed);
  if (decoded) {
    std::string s(decoded->begin(), decoded->end());
    // A bare key line is valid base64 too, but decodes to key bytes rather than to a file's text.
    // Only a result that starts with the expected prefix counts; otherwise the caller gets its
    // text back unchanged.
    if (s.starts_with(first_line_prefix)) return s;
  }
  return std::string(text);
}

}  // namespace

// Accepts a whole key file, the base64 of one, or the key line alone. With a comment line first,
// the key is on the second line; without one, the first line is taken as the key.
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
  // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and a 32-byte Ed25519 key, which is
  // where the offsets 2 and 10 below come from. The size check has to precede the indexing and the
  // copies.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("not a minisign public key");
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  return key;
}

// Succeeds only when both signatures in the file hold, and then returns the trusted comment. The
// four lines are an untrusted comment, the signature of the data, the trusted comment and the
// signature over that comment. Neither signature covers the first line, so nothing may be
// concluded from its text.
std::expected<std::string, std::string> minisign_verify(const MinisignKey& key,
                                                        std::string_view data,
                                                        std::string_view signature_file) {
  const std::string file = unwrap(signature_file, "untrusted comment:");
  auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return std::unexpected("not a minisign signature");
  auto sig = util::base64_decode(lines[1]);
  // 74 bytes: a 2-byte algorithm mark, the 8-byte key id and the 64-byte signature.
  if (!sig || sig->size() != 74) return std::unexpected("not a minisign signature");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !plain) return std::unexpected("unknown signature algorithm");
  // The key id is only a label; comparing it first gives a clearer message than a mismatch would.
  // The proof is the Ed25519 check below.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return std::unexpected("signed with another key");
  util::Ed25519Signature signature;
  std::copy_n(sig->begin() + 10, 64, signature.begin());
  bool ok;
  // The mark "ED" means that the signature was made over the BLAKE2b-512 digest of the data, "Ed"
  // that it was made over the data itself. Verifying the wrong one of the two fails even for a
  // genuine file.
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
  // The second signature covers the 64 raw signature bytes followed directly by the comment's
  // text, without its "trusted comment: " prefix. This is where the carriage return removed by
  // lines_of matters: one left on the comment would change the signed bytes.
  std::vector<std::uint8_t> signed_part(signature.begin(), signature.end());
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (!util::ed25519_verify(global_sig, signed_part, key.public_key))
    return std::unexpected("trusted comment signature mismatch");
  return comment;
}

std::expected<std::string, std::string> http_get(const std::string& url) {
  // Leaked, as release_client(): update checks run on worker threads that exit doesn't wait for.
  static auto* client = new net::Client([] {
    net::Options o;
    o.connect_timeout = std::chrono::seconds(15);
    o.max_redirects = 5;
    o.pooled = false;
    return o;
  }());
  net::Request request;
  request.url = url;
  auto response = client->send(request);
  if (!response) return std::unexpected(response.error().message);
  // Anything but 200 is an error here, other 2xx codes included, so a body that is returned came
  // with a plain success.
  if (response->status != 200)
    return std::unexpected("HTTP status " + std::to_string(response->status));
  return std::move(response->body);
}

std::expected<void, std::string> Updater::init(App&, const Json& settings) {
  // A repeated init replaces the list instead of adding to it. Entries that aren't strings are
  // skipped, and a missing list stays empty, which check reports later.
  endpoints_.clear();
  if (settings.contains("endpoints"))
    for (const auto& e : settings["endpoints"])
      if (e.is_string()) endpoints_.push_back(e.get<std::string>());
  pubkey_ = settings.value("pubkey", "");
  install_folder_ = settings.value("installFolder", "");
  return {};
}

// The key is parsed before anything is fetched, so an unusable one costs no transfer. The
// signature is expected at the same address with ".sig" appended, and the body is handed out only
// after it has matched. The trusted comment is not passed on.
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

// ---------------------------------------------------------------------------------------------
// Releases: the manifest, the archive and the install

namespace {

namespace fs = std::filesystem;

// Https only; plain http is accepted for the loopback test server.
bool allowed_address(std::string_view url) {
  // The comparison is case-sensitive, and the colon belongs to the loopback prefix: a port has to
  // follow, and a host name that merely starts with the same digits doesn't match.
  return url.starts_with("https://") || url.starts_with("http://127.0.0.1:");
}

// Shared by check and download. It differs from http_get's client in setting a read time-out;
// check adds a time-out for its request on top, download doesn't.
net::Client& release_client() {
  // Leaked: a download still on a worker thread when the program exits must not find the client
  // destroyed by the exit's static destructors.
  static auto* client = new net::Client([] {
    net::Options o;
    o.connect_timeout = std::chrono::seconds(15);
    o.read_timeout = std::chrono::seconds(60);
    o.max_redirects = 5;
    o.pooled = false;
    return o;
  }());
  return *client;
}

// After read_semver, core holds exactly three numbers, and an empty pre means a full release.
struct Semver {
  std::vector<std::uint64_t> core;  // major, minor, patch
  std::vector<std::string> pre;     // pre-release identifiers
};

// Whole decimal numbers only: "0" and "10" read, while "01", "1a", an empty text and a value
// beyond 64 bits don't. compare also uses it to tell numeric pre-release identifiers from textual
// ones.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<Semver> read_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes first because it may hold a dash of its own: "1.2.3+a-b" must read as
  // 1.2.3 and not as a pre-release. "v1.2.0-rc.1+5" gives the core 1, 2, 0 and the identifiers
  // "rc" and "1".
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Semver v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre = split_fields(text.substr(dash + 1), '.');
    if (v.pre.empty()) return std::nullopt;
    for (const auto& p : v.pre)
      if (p.empty()) return std::nullopt;
  }
  for (const auto& part : split_fields(core, '.')) {
    auto n = number(part);
    if (!n) return std::nullopt;
    v.core.push_back(*n);
  }
  if (v.core.size() != 3) return std::nullopt;
  return v;
}

// <0, 0, >0 as a is older, the same, newer than b.
int compare(const Semver& a, const Semver& b) {
  if (a.core != b.core) return a.core < b.core ? -1 : 1;
  // A full release is newer than its own pre-releases: for 1.2.0 against 1.2.0-rc.1 this is 1 - 0
  // = 1. With two full releases it is 0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() - b.pre.empty();
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    auto na = number(a.pre[i]);
    auto nb = number(b.pre[i]);
    // Numbers compare by value, so rc.2 is older than rc.10, which a comparison as text would
    // reverse.
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers sort first
    } else if (a.pre[i] != b.pre[i]) {
      return a.pre[i] < b.pre[i] ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list is newer: rc.1 comes after rc.
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

std::expected<std::string, std::string> gunzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a raw or
  // zlib-wrapped stream is refused.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected("zlib failed to start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return std::unexpected("it is not a gzip file");
    }
    out.append(buffer, sizeof buffer - z.avail_out);
    // No input left and room still in the buffer means that inflate had nothing more to give
    // before the stream's end: the data is cut short. A full buffer proves nothing, as more output
    // may be waiting, so the loop goes on.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return std::unexpected("it ends early");
    }
  }
  inflateEnd(&z);
  return out;
}

// Tar text fields end at a NUL only when they are shorter than their width; a name filling all 100
// bytes has none, and then the full width is taken.
std::string field(std::string_view block, std::size_t at, std::size_t len) {
  std::string_view f = block.substr(at, len);
  return std::string(f.substr(0, f.find('\0')));
}

// Reads a tar number field, octal digits padded with spaces or ended by a NUL: "00000001750" is
// 1000. A blank field counts as 0, and any other character, a digit 8 or 9 included, makes the
// header count as damaged.
std::optional<std::uint64_t> octal(std::string_view block, std::size_t at, std::size_t len) {
  std::string text = field(block, at, len);
  while (!text.empty() && (text.back() == ' ')) text.pop_back();
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), n, 8);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A record of a pax extended header ("{len} {key}={value}\n" records): "path" or "linkpath".
std::optional<std::string> pax_record(std::string_view data, std::string_view key) {
  while (!data.empty()) {
    const auto space = data.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::size_t len = 0;
    auto [end, ec] = std::from_chars(data.data(), data.data() + space, len);
    // len counts the whole record, its own digits and the line end included: "12 path=a/b\n" is 12
    // bytes, with space = 2, so the text is the 12 - 2 - 2 = 8 bytes "path=a/b". The lower bound
    // keeps that subtraction from wrapping below zero, and the upper one keeps remove_prefix
    // within the data.
    if (ec != std::errc() || len <= space + 1 || len > data.size()) return std::nullopt;
    std::string_view record = data.substr(space + 1, len - space - 2);  // without the line end
    if (record.size() > key.size() && record.starts_with(key) && record[key.size()] == '=')
      return std::string(record.substr(key.size() + 1));
    data.remove_prefix(len);
  }
  return std::nullopt;
}

// The components of a relative name with no "..", "." left out; none for an absolute name or
// one that climbs. An empty list is the folder itself.
std::optional<std::vector<std::string>> inside_name(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : split_fields(name, '/')) {
    if (part.empty() || part == ".") continue;
    // Refused even where the name would stay inside, as in "a/../b". "./bin//quill" gives "bin"
    // and "quill".
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

// Whether a link in a folder `depth` levels below the top, with `target`, stays inside: the
// target is relative, its ".." come only first and climb no higher than the top, and the rest
// goes down. Going down passes only real folders and links checked by this same rule, so the
// link ends inside; a ".." after a name would climb out of wherever that name leads.
bool link_stays_inside(std::size_t depth, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t up = 0;
  bool down = false;
  for (const auto& part : split_fields(target, '/')) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      down = true;
    } else if (down || ++up > depth) {
      return false;
    }
  }
  return true;
}

// An open file descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // Moving leaves -1 behind, so one object at a time owns the descriptor and it is closed once.
  // Declaring the moves also rules out copies.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes it now, with close()'s result.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Reads errno, so it has to be called straight after the failed call, before another one can
// overwrite it.
std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// The folder `name` in `dir`, made (owner-only for now) when missing and `make` is set. It is
// opened without following a link: a link, a file or anything else in its place is an error, so
// nothing is ever written through what an earlier entry made.
std::expected<Fd, std::string> open_folder(int dir, const std::string& name, bool make,
                                           std::string_view shown) {
  if (make && ::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_text(shown));
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Which of the two codes a link gives under O_DIRECTORY with O_NOFOLLOW depends on the system,
    // so both get the same message. An existing name passed the mkdirat step above; what it really
    // is gets settled by this open.
    if (errno == ENOTDIR || errno == ELOOP)
      return std::unexpected(fmt::format("{} is not a folder", shown));
    return std::unexpected(errno_text(shown));
  }
  return fd;
}

// The folder that holds the entry `parts` below `top`, walked one folder at a time and made
// where missing.
std::expected<Fd, std::string> parent_folder(int top, const std::vector<std::string>& parts) {
  // Starts from a duplicate, so the result can be closed without closing the caller's top folder.
  // A name with a single part gets this duplicate back as its parent.
  Fd dir(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return std::unexpected(errno_text("the folder"));
  std::string shown;
  // Stops before the last part, which is the entry itself: for lib/x/a.so it opens lib, then x
  // inside it. Each assignment to dir closes the folder above, so the depth of a path doesn't pile
  // up descriptors.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    shown += (i ? "/" : "") + parts[i];
    auto next = open_folder(dir.get(), parts[i], true, shown);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  return dir;
}

std::expected<void, std::string> write_entry(int dir, const std::string& leaf,
                                             std::string_view shown, std::string_view bytes,
                                             mode_t mode) {
  // A fresh file only: never through a link and never over something there.
  Fd fd(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    if (errno == EEXIST) return std::unexpected(fmt::format("{} appears twice", shown));
    return std::unexpected(errno_text(shown));
  }
  std::size_t done = 0;
  // write may take only part of the bytes or be interrupted by a signal, so it goes on from what
  // was done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_text(shown));
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd.get(), mode);  // the umask may have taken bits away
  // Some file systems report a failed write only at close, so its result counts as well. Fd gives
  // up the descriptor here, and the destructor doesn't close it again.
  if (fd.close() != 0) return std::unexpected(errno_text(shown));
  return {};
}

std::string fs_error(std::string_view what, const std::error_code& ec) {
  return fmt::format("{}: {}", what, ec.message());
}

}  // namespace

// False when either version doesn't read, so an unreadable one never counts as an update. Equal
// versions aren't newer either.
bool version_newer(std::string_view a, std::string_view b) {
  auto va = read_semver(a);
  auto vb = read_semver(b);
  return va && vb && compare(*va, *vb) > 0;
}

// Takes the comment that verify returns, so the result is covered by the signature, while an
// offer's version is the manifest's own word. The fields are separated by tabs; 8 is the length of
// "version:", and a field with nothing after it is passed over.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  for (const auto& f : split_fields(trusted_comment, '\t'))
    if (f.starts_with("version:") && f.size() > 8) return f.substr(8);
  return std::nullopt;
}

// Fixed when the program is built; it is the key that check looks up under the manifest's
// "platforms".
std::string_view update_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// Reads two shapes of manifest: one with an entry for each platform, and a flat one with url and
// signature at the top. A field of the wrong type counts as missing, which is an error for
// version, url and signature and leaves notes and pub_date empty.
std::expected<UpdateOffer, std::string> parse_update_manifest(std::string_view text,
                                                              std::string_view platform) {
  const auto bad = [](std::string_view why) {
    return std::unexpected(fmt::format("the update manifest doesn't read: {}", why));
  };
  auto json = util::parse(text);
  if (!json || !json->is_object()) return bad("it is not a JSON object");
  UpdateOffer offer;
  const auto text_of = [&](const Json& where, const char* key) -> std::optional<std::string> {
    auto it = where.find(key);
    if (it == where.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text_of(*json, "version");
  if (!version || !read_semver(*version)) return bad("no version");
  offer.version = *version;
  // The offer carries the bare number, so "v1.4.0" and "1.4.0" give the same text.
  if (offer.version.starts_with('v')) offer.version.erase(0, 1);
  offer.notes = text_of(*json, "notes");
  offer.pub_date = text_of(*json, "pub_date");
  // Points into json, which lives until the return. url and signature are taken from the same
  // object, so a platform entry lacking one of them isn't filled up from the top level.
  const Json* source = &*json;
  if (auto platforms = json->find("platforms");
      platforms != json->end() && platforms->is_object()) {
    auto entry = platforms->find(std::string(platform));
    if (entry != platforms->end() && entry->is_object()) source = &*entry;
  }
  auto url = text_of(*source, "url");
  auto signature = text_of(*source, "signature");
  if (!url || !signature) return bad(fmt::format("it offers no archive for {}", platform));
  offer.url = *url;
  offer.signature = *signature;
  return offer;
}

// Unpacks a gzipped tar into a folder that must not exist yet. It stops at the first entry it
// can't accept and leaves what was written so far; install removes that.
std::expected<void, std::string> unpack_release(std::string_view archive, const fs::path& folder) {
  const auto bad = [](std::string_view why) {
    return std::unexpected(fmt::format("the update archive doesn't unpack: {}", why));
  };
  auto tar = gunzip(archive);
  if (!tar) return bad(tar.error());
  std::error_code ec;
  // create_directory returns false without an error code when the folder is already there, so that
  // case gets a code of its own for the message.
  if (!fs::create_directory(folder, ec) || ec)
    return bad(fs_error(folder.string(), ec ? ec : std::make_error_code(std::errc::file_exists)));
  // Every entry is placed from this descriptor down, one folder at a time, so what it writes
  // stays beneath the folder whatever links earlier entries made.
  auto top = open_folder(AT_FDCWD, folder.string(), false, folder.string());
  if (!top) return bad(top.error());
  std::string_view rest = *tar;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  bool ended = false;
  while (rest.size() >= 512) {
    const std::string_view block = rest.substr(0, 512);
    // A block of zeros marks the archive's end. Running out of data without one is treated as a
    // cut archive after the loop.
    if (block.find_first_not_of('\0') == std::string_view::npos) {
      ended = true;
      break;
    }
    auto size = octal(block, 124, 12);
    auto mode = octal(block, 100, 8);
    if (!size || !mode) return bad("a damaged entry header");
    // Data fills whole 512-byte blocks: a size of 700 takes (700 + 511) / 512 * 512 = 1024. The
    // field's 12 octal digits hold at most 36 bits, so the sum can't overflow, and the loop's
    // condition keeps rest.size() - 512 from going below zero.
    const std::uint64_t padded = (*size + 511) / 512 * 512;
    if (padded > rest.size() - 512) return bad("it ends early");
    const std::string_view data = rest.substr(512, *size);
    // Moves past the header and its data before the type is looked at, so every continue below
    // goes on with the next header.
    rest.remove_prefix(512 + padded);
    const char type = block[156];
    // Extended headers come before the entry they describe and carry a name or link target too
    // long for its field. They write nothing themselves; the values wait in long_name and
    // long_link.
    if (type == 'x') {
      long_name = pax_record(data, "path");
      long_link = pax_record(data, "linkpath");
      continue;
    }
    if (type == 'L' || type == 'K') {
      (type == 'L' ? long_name : long_link) = std::string(data.substr(0, data.find('\0')));
      continue;
    }
    if (type == 'g') continue;
    std::string name = field(block, 0, 100);
    // Longer names are split in two in this format, and the prefix field holds the leading
    // folders.
    if (block.substr(257, 5) == "ustar") {
      const std::string prefix = field(block, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // exchange empties the waiting value, so it applies to this one entry and not to those after
    // it.
    if (long_name) name = *std::exchange(long_name, std::nullopt);
    std::string link = field(block, 157, 100);
    if (long_link) link = *std::exchange(long_link, std::nullopt);
    auto parts = inside_name(name);
    if (!parts) return bad(fmt::format("the entry {} lies outside the folder", name));
    if (parts->empty()) continue;  // the folder itself
    const std::string& leaf = parts->back();
    // Only owner-writable: the release never hands write access to others.
    const auto bits = static_cast<mode_t>(*mode & 0755);
    if (type == '5') {
      auto parent = parent_folder(top->get(), *parts);
      if (!parent) return bad(parent.error());
      // The folder may be there already, made by parent_folder for a file listed earlier;
      // open_folder accepts that, and the entry's mode is set then. The owner keeps full access,
      // or later entries couldn't be placed inside.
      auto made = open_folder(parent->get(), leaf, true, name);
      if (!made) return bad(made.error());
      ::fchmod(made->get(), bits | 0700);
    } else if (type == '0' || type == '\0' || type == '7') {
      auto parent = parent_folder(top->get(), *parts);
      if (!parent) return bad(parent.error());
      // A mode of 0666 is cut to 0644 by the mask above, and 0444 becomes 0644 here because the
      // owner can always read and write.
      if (auto r = write_entry(parent->get(), leaf, name, data, bits | 0600); !r)
        return bad(r.error());
    } else if (type == '2') {
      // The depth is the number of folders above the link: 2 for lib/a/link, 0 for one at the top.
      if (!link_stays_inside(parts->size() - 1, link))
        return bad(fmt::format("the link {} points outside the folder", name));
      auto parent = parent_folder(top->get(), *parts);
      if (!parent) return bad(parent.error());
      if (::symlinkat(link.c_str(), parent->get(), leaf.c_str()) != 0)
        return bad(errno == EEXIST ? fmt::format("{} appears twice", name) : errno_text(name));
    } else if (type == '1') {
      // A release is made of copies: a second name for a file could be one outside the folder.
      return bad(fmt::format("the entry {} is a hard link", name));
    } else {
      return bad(fmt::format("the entry {} is neither a file, a folder nor a link", name));
    }
  }
  if (!ended) return bad("it ends early");
  return {};
}

namespace {
// Whether this user may replace `folder`: write it and the folder it lies in, or, while it isn't
// there, the nearest folder above it that is. Only permissions count here: a path that can't be
// a folder at all fails the install with its own error.
bool replaceable(const fs::path& folder) {
  // Something that isn't a folder passes on purpose, leaving it to the install to fail with the
  // precise error.
  const auto writable = [](const fs::path& dir) {
    std::error_code ec;
    return !fs::is_directory(dir, ec) || ::access(dir.c_str(), W_OK | X_OK) == 0;
  };
  std::error_code ec;
  // The parent counts too, because the install renames the folder and puts its staging folder next
  // to it.
  if (fs::exists(folder, ec)) return writable(folder) && writable(folder.parent_path());
  fs::path above = folder.parent_path();
  while (!above.empty() && above != above.root_path() && !fs::exists(above, ec))
    above = above.parent_path();
  return writable(above);
}
}  // namespace

// Gives the reason why this copy can't update itself, or nullopt when it can. The key is judged
// before the folder, and check asks this first, so no request goes out for a copy that couldn't
// install the result.
std::optional<std::string> Updater::unavailable() const {
  if (pubkey_.empty()) return std::string(NO_UPDATE_KEY);
  if (auto key = parse_minisign_key(pubkey_); !key)
    return "This build's signing key for updates doesn't read: " + key.error();
  const fs::path folder = lexical_normal(install_folder());
  // A configured folder is the install folder as it stands; the running program's own folder
  // only when the install made it one.
  if (install_folder_.empty()) {
    if (folder.empty()) return std::string(NOT_INSTALLED);
    auto info = util::read_install_info(folder);
    if (!info) return std::string(NOT_INSTALLED);
    if (info->kind == util::INSTALL_KIND_PACKAGE) return std::string(INSTALLED_FOR_ALL);
  }
  if (!replaceable(folder)) return std::string(INSTALLED_FOR_ALL);
  return std::nullopt;
}

// Three outcomes: an error, nullopt when there is nothing newer, or the offer. Only the first
// configured endpoint is asked.
std::expected<std::optional<UpdateOffer>, UpdateError> Updater::check(
    std::string_view running) const {
  if (auto why = unavailable()) return std::unexpected(UpdateError{std::move(*why)});
  if (endpoints_.empty()) return std::unexpected(UpdateError{"no update address is configured"});
  const std::string& endpoint = endpoints_.front();
  if (!allowed_address(endpoint))
    return std::unexpected(UpdateError{"the update address must use https"});
  net::Request request;
  request.url = endpoint;
  request.timeout = std::chrono::seconds(30);
  request.header("Accept", "application/json");
  auto response = release_client().send(request);
  if (!response)
    return std::unexpected(UpdateError{
        fmt::format("the update manifest request failed: {}", response.error().message)});
  // 204 is the server's way to say that it has no update, so it isn't an error and no manifest is
  // parsed.
  if (response->status == 204) return std::nullopt;
  if (response->status != 200)
    return std::unexpected(UpdateError{
        fmt::format("the update manifest request failed with status {}", response->status)});
  auto offer = parse_update_manifest(response->body, update_platform());
  if (!offer) return std::unexpected(UpdateError{offer.error()});
  if (!version_newer(offer->version, running)) return std::nullopt;
  return std::move(*offer);
}

// Returns the bytes as they came, without a look at the signature. The offer's address gets its
// own check because it comes from the manifest and not from the settings.
std::expected<std::string, UpdateError> Updater::download(const UpdateOffer& offer) const {
  if (!allowed_address(offer.url))
    return std::unexpected(UpdateError{"the update archive must come over https"});
  net::Request request;
  request.url = offer.url;
  request.header("Accept", "application/octet-stream");
  auto response = release_client().send(request);
  if (!response)
    return std::unexpected(
        UpdateError{fmt::format("the update download failed: {}", response.error().message)});
  // The text stays empty and the status goes along, so a caller can tell this from a failed
  // transfer.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(UpdateError{"", response->status});
  return std::move(response->body);
}

// Checks the archive against the signature the manifest brought, using the key from the settings,
// and returns the trusted comment for signed_version.
std::expected<std::string, UpdateError> Updater::verify(std::string_view archive,
                                                        const UpdateOffer& offer) const {
  auto key = parse_minisign_key(pubkey_);
  if (!key) return std::unexpected(UpdateError{"no usable update key: " + key.error()});
  auto comment = minisign_verify(*key, archive, offer.signature);
  if (!comment) return std::unexpected(UpdateError{"the update's signature: " + comment.error()});
  return std::move(*comment);
}

// A configured folder wins; otherwise it is the one the running program lies in, which is empty
// when program_ has no parent.
fs::path Updater::install_folder() const {
  if (!install_folder_.empty()) return install_folder_;
  return program_.parent_path();
}

// Unpacks beside the install folder and swaps by renaming, so the old release stays untouched
// until the new one is complete. When required is given, the archive must hold a regular file at
// that path.
std::expected<void, UpdateError> Updater::install(std::string_view archive,
                                                  const fs::path& required) const {
  const auto fail = [](std::string text) { return std::unexpected(UpdateError{std::move(text)}); };
  const fs::path folder = lexical_normal(install_folder());
  if (folder.empty() || folder == folder.root_path()) return fail("the install folder is unknown");
  fs::path staging = folder;
  // += appends to the name itself: /opt/quill gives /opt/quill.quill-new, a sibling, so that the
  // renames normally stay on one file system.
  staging += ".quill-new";
  fs::path previous = folder;
  previous += ".quill-old";
  std::error_code ec;
  // unpack_release insists on making the folder itself, so one left by an interrupted install has
  // to go first.
  fs::remove_all(staging, ec);
  if (auto unpacked = unpack_release(archive, staging); !unpacked) {
    fs::remove_all(staging, ec);
    return fail(unpacked.error());
  }
  if (!required.empty() && !fs::is_regular_file(staging / required, ec)) {
    fs::remove_all(staging, ec);
    return fail(fmt::format("the update archive has no {}", required.string()));
  }
  const bool had_folder = fs::exists(folder, ec);
  if (had_folder) {
    struct stat st {};
    // The new folder takes over the old one's permissions, which unpacking doesn't know.
    if (::stat(folder.c_str(), &st) == 0) ::chmod(staging.c_str(), st.st_mode & 07777);
    // A folder can't be renamed onto one that holds files, so an older leftover is cleared before
    // the rename.
    fs::remove_all(previous, ec);
    fs::rename(folder, previous, ec);
    if (ec) {
      // The text is made before remove_all, which overwrites ec.
      const std::string why = fs_error(folder.string(), ec);
      fs::remove_all(staging, ec);
      return fail("the install folder can't be replaced: " + why);
    }
  }
  fs::rename(staging, folder, ec);
  if (ec) {
    const std::string why = fs_error(folder.string(), ec);
    // Puts the old folder back under its name. The rollback has an error code of its own, and the
    // failure reported is that of the swap.
    std::error_code back;
    if (had_folder) fs::rename(previous, folder, back);
    fs::remove_all(staging, back);
    return fail("the install folder can't be replaced: " + why);
  }
  if (had_folder) fs::remove_all(previous, ec);  // best effort; the next install clears it too
  util::logger("updater")->info("updater: installed into {}", folder.string());
  return {};
}

}  // namespace quill::shell
