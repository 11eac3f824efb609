/*
 * Holds an update manifest and named release archives behind one lock, and builds archives and
 * signed manifests to put there. The route handlers work on copies from manifest() and archive(),
 * so a test can change what is offered while requests run. The archive builders lay out headers,
 * padded contents and an end marker in one string and then compress it. release_manifest() signs
 * the compressed bytes, so put() must be given exactly the same bytes for the signature to match.
 * The routes refer to the host, which must outlive them.
 */
#include "support/fake_cloud_releases.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "util/crypto.h"
#include "util/files.h"

namespace quill::test {

void ReleaseHost::offer(std::string manifest) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(manifest);
}

void ReleaseHost::withdraw() {
  std::lock_guard lock(mutex_);
  manifest_.reset();
}

void ReleaseHost::put(const std::string& name, std::string archive) {
  std::lock_guard lock(mutex_);
  archives_[name] = std::move(archive);
}

// The manifest is read first but offered last, so no request sees it before its archives are in
// place. On a read error the old manifest stays, though archives stored before the error remain.
std::expected<void, std::string> ReleaseHost::put_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto manifest = util::read_file(folder / "update-manifest.json");
  if (!manifest) return std::unexpected(manifest.error());
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (!e.is_regular_file() || !e.path().filename().string().ends_with(".tar.gz")) continue;
    auto archive = util::read_file(e.path());
    if (!archive) return std::unexpected(archive.error());
    put(e.path().filename().string(), std::move(*archive));
  }
  // If the folder can't be opened, the loop runs zero times and only ec tells, so it is checked
  // before the manifest is offered.
  if (ec) return std::unexpected(ec.message());
  offer(std::move(*manifest));
  return {};
}

std::optional<std::string> ReleaseHost::manifest() const {
  std::lock_guard lock(mutex_);
  return manifest_;
}

std::optional<std::string> ReleaseHost::archive(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = archives_.find(name);
  if (it == archives_.end()) return std::nullopt;
  return it->second;
}

void add_release_routes(FakeCloud& cloud, ReleaseHost& host) {
  cloud.server().Get("/update-manifest.json",
                     [&host](const httplib::Request&, httplib::Response& res) {
                       auto manifest = host.manifest();
                       if (!manifest) {
                         res.status = 204;
                         return;
                       }
                       res.set_content(*manifest, "application/json");
                     });
  // The pattern takes a single path segment, so an archive stored under a name with a slash can't
  // be fetched.
  cloud.server().Get(R"(/releases/([^/]+))",
                     [&host](const httplib::Request& req, httplib::Response& res) {
                       auto archive = host.archive(req.matches[1]);
                       if (!archive) {
                         res.status = 404;
                         res.set_content("not found", "text/plain");
                         return;
                       }
                       res.set_content(*archive, "application/octet-stream");
                     });
}

namespace {

// The width includes the closing NUL. Mode 0644 in 8 bytes becomes "0000644", and size 1000 in 12
// bytes becomes "00000001750".
void put_octal(char* at, std::size_t width, std::uint64_t value) {
  std::snprintf(at, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
}

// Builds one 512-byte ustar header. Bytes not written stay zero, which also ends the name and
// link; that is why both must be shorter than their 100-byte fields. Owner, group and time are
// zero, so equal arguments give equal bytes.
std::string header(const std::string& name, std::uint64_t size, unsigned mode, char type,
                   const std::string& link = {}) {
  if (name.size() >= 100 || link.size() >= 100)
    throw std::invalid_argument("name too long for the test archive");
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), name.size());
  std::memcpy(h.data() + 157, link.data(), link.size());
  put_octal(h.data() + 100, 8, mode);
  put_octal(h.data() + 108, 8, 0);
  put_octal(h.data() + 116, 8, 0);
  put_octal(h.data() + 124, 12, size);
  put_octal(h.data() + 136, 12, 0);
  h[156] = type;
  // The literal is split because "\000" in one piece would be read as a single octal escape and
  // lose the version digits.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is defined with its own field counted as eight spaces, so they must be in place
  // before summing. Afterwards six octal digits and a NUL overwrite seven of them and the last
  // space stays.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer has room for the worst case, so a single deflate() call with Z_FINISH can write
  // everything.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string release_archive(const std::vector<std::pair<std::string, std::string>>& files,
                            const std::vector<std::string>& executables) {
  std::string tar;
  std::set<std::string> folders;
  for (const auto& [name, content] : files) {
    // Each parent folder gets an entry before the file, once per archive: "bin/app/run" first adds
    // "bin/" and then "bin/app/".
    for (auto slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      const std::string folder = name.substr(0, slash + 1);
      if (folders.insert(folder).second) tar += header(folder, 0, 0755, '5');
    }
    const bool exe = std::find(executables.begin(), executables.end(), name) != executables.end();
    tar += header(name, content.size(), exe ? 0755 : 0644, '0');
    tar += content;
    // Content is padded to whole 512-byte blocks: 700 bytes get 324 zeros. The outer remainder
    // keeps content that already fits from gaining an extra block.
    tar.append((512 - content.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  tar.append(1024, '\0');
  return gzip(tar);
}

// Entries are written as given: no parent folders are added and repeated names are kept.
std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    tar += header(e.name, e.content.size(), e.mode, e.type, e.link);
    tar += e.content;
    tar.append((512 - e.content.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  return gzip(tar);
}

std::string release_comment(const std::string& version) {
  return "timestamp:1765000000\tfile:quill.tar.gz\tversion:" + version;
}

// Only the archive and the comment go into the signature, so passing a `signed_version` other than
// `version` gives a manifest that disagrees with its own signature comment.
std::string release_manifest(const MinisignTestKey& key, const std::string& version,
                             const std::string& url, const std::string& archive,
                             const std::string& signed_version, const std::string& platform) {
  const std::string signature =
      util::base64_encode(key.signature_file(archive, release_comment(signed_version)));
  nlohmann::ordered_json m = {
      {"version", version}, {"notes", "Faster start."}, {"pub_date", "2026-12-01T10:00:00Z"}};
  nlohmann::ordered_json pair = {{"url", url}, {"signature", signature}};
  if (platform.empty()) {
    m["url"] = url;
    m["signature"] = signature;
  } else {
    m["platforms"] = {{platform, pair}};
  }
  return m.dump();
}

}  // namespace quill::test
