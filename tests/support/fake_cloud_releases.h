#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_cloud.h"
#include "support/minisign_test_keys.h"

namespace quill::test {

// The downloads host's update manifest and release archives, served by add_release_routes():
// GET "/update-manifest.json" answers the manifest, or 204 while none is offered; GET
// "/releases/{name}" answers the archive, or 404 when there is none by that name.
class ReleaseHost {
 public:
  void offer(std::string manifest);
  void withdraw();  // 204 from now on
  void put(const std::string& name, std::string archive);
  // What `scripts/release` wrote into `folder`: its update-manifest.json is offered and its
  // archives are served under their file names.
  std::expected<void, std::string> put_folder(const std::filesystem::path& folder);
  std::optional<std::string> manifest() const;
  std::optional<std::string> archive(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> manifest_;
  std::map<std::string, std::string> archives_;
};

void add_release_routes(FakeCloud& cloud, ReleaseHost& host);

// A release archive: a gzip-compressed ustar archive of the given files (relative name,
// content; mode 0755 for names in `executables`, else 0644), folders made as they appear.
std::string release_archive(const std::vector<std::pair<std::string, std::string>>& files,
                            const std::vector<std::string>& executables = {});

// One entry of an archive as tar writes it, for archives no release would hold: a type ('0' a
// file, '5' a folder, '2' a symbolic link, '1' a hard link), its name, a link's target and a
// file's content.
struct TarEntry {
  TarEntry(char type, std::string name, std::string link = {}, std::string content = {},
           unsigned mode = 0644)
      : type(type),
        name(std::move(name)),
        link(std::move(link)),
        content(std::move(content)),
        mode(mode) {}
  char type;
  std::string name;
  std::string link;
  std::string content;
  unsigned mode;
};
// A gzip-compressed ustar archive of exactly these entries, in this order.
std::string tar_gz(const std::vector<TarEntry>& entries);

// The trusted comment of a release signature naming `version`.
std::string release_comment(const std::string& version);

// A manifest offering `version` with the archive at `url`, signed by `key` with a comment
// naming `signed_version`; the pair sits under "platforms" for `platform`, or at the top level
// when `platform` is empty.
std::string release_manifest(const MinisignTestKey& key, const std::string& version,
                             const std::string& url, const std::string& archive,
                             const std::string& signed_version, const std::string& platform);

}  // namespace quill::test
