/*
 * Turns a program's path into two ways of installing it, a percent-escaped link and a ZIP bundle
 * whose manifest hands that path to a Node launcher, and reports what is already set up. build()
 * gets libzip's functions through zip(), which keeps the outcome of its first load, good or bad,
 * for the life of the process. It then checks that the target opens, makes the manifest in memory
 * and lets libzip borrow the contents until the archive is closed. status() uses none of that and
 * reads the environment and files anew on each call.
 */
#include "mcp/mcpb.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include "mcp/mcp_config.h"
#include "mcp/tools.h"
#include "util/crypto.h"
#include "util/shared_library.h"
#include "util/text.h"

namespace quill::mcpb {
namespace fs = std::filesystem;

namespace {

// libzip, opened when the first bundle is written.
struct Zip {
  // The types come from libzip's header, but decltype doesn't evaluate its operand, so these lines
  // don't make the program link against the library.
  decltype(&::zip_open) open = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_source_buffer) source_buffer = nullptr;
  decltype(&::zip_source_free) source_free = nullptr;
  decltype(&::zip_file_add) file_add = nullptr;
  decltype(&::zip_set_file_compression) set_file_compression = nullptr;
  decltype(&::zip_file_set_mtime) file_set_mtime = nullptr;
  decltype(&::zip_file_set_external_attributes) file_set_external_attributes = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_close) close = nullptr;
};

const std::expected<Zip, std::string>& zip() {
  static const auto loaded =
      util::load_functions<Zip>("libzip", ZIP_LIBRARY, [](util::SharedLibrary& lib, Zip& z) {
        lib.resolve(z.open, "zip_open");
        lib.resolve(z.error_init_with_code, "zip_error_init_with_code");
        lib.resolve(z.error_strerror, "zip_error_strerror");
        lib.resolve(z.error_fini, "zip_error_fini");
        lib.resolve(z.source_buffer, "zip_source_buffer");
        lib.resolve(z.source_free, "zip_source_free");
        lib.resolve(z.file_add, "zip_file_add");
        lib.resolve(z.set_file_compression, "zip_set_file_compression");
        lib.resolve(z.file_set_mtime, "zip_file_set_mtime");
        lib.resolve(z.file_set_external_attributes, "zip_file_set_external_attributes");
        lib.resolve(z.strerror, "zip_strerror");
        lib.resolve(z.discard, "zip_discard");
        lib.resolve(z.close, "zip_close");
      });
  return loaded;
}

}  // namespace

std::string cursor_link(std::string_view own_path) {
  const std::string compact = util::to_compact(mcp_config::server_entry(own_path));
  std::string config;
  // Besides letters and digits, base64 uses only these three characters, and a query can give them
  // another meaning, such as a space for +. For the path /qq the entry is 34 bytes, so its base64
  // is 48 characters ending in ==, which becomes %3D%3D.
  for (char c : util::base64_encode(compact)) {
    if (c == '=') {
      config += "%3D";
    } else if (c == '+') {
      config += "%2B";
    } else if (c == '/') {
      config += "%2F";
    } else {
      config.push_back(c);
    }
  }
  return "cursor://anysphere.cursor-deeplink/mcp/install?name=quill&config=" + config;
}

bool extension_installed(const fs::path& claude_config_dir) {
  std::error_code ec;
  fs::directory_iterator it(claude_config_dir / "Claude Extensions", ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // Names are compared as UTF-8 text; anything undecodable reads as U+FFFD and can't match.
    const std::string name = util::to_utf8(util::to_u32(it->path().filename().string()));
    if (util::char_count(name) >= 5 && name.ends_with("quill")) return true;
  }
  return false;
}

Json tool_summaries(const Json& catalogue) {
  Json out = Json::array();
  for (const auto& t : catalogue) {
    Json s = Json::object();
    s["name"] = t.at("name");
    s["description"] = t.at("description");
    out.push_back(std::move(s));
  }
  return out;
}

Json manifest(std::string_view version, std::string_view own_path) {
  Json author = Json::object();
  author["name"] = "Quill";
  Json mcp = Json::object();
  mcp["command"] = "node";
  // The executable goes to the launcher as an argument fixed here, when the bundle is built.
  mcp["args"] = Json::array({"${__dirname}/server/index.js", own_path});
  Json server = Json::object();
  server["type"] = "node";
  server["entry_point"] = "server/index.js";
  server["mcp_config"] = std::move(mcp);
  Json compatibility = Json::object();
  compatibility["platforms"] = Json::array({"linux"});

  Json m = Json::object();
  m["manifest_version"] = "0.2";
  m["name"] = "quill";
  m["display_name"] = "Quill";
  m["version"] = version;
  m["description"] =
      "Lets Claude read your Quill meetings, summaries and to-dos on this computer. Read-only; you "
      "switch it on and off in Quill.";
  m["author"] = std::move(author);
  m["icon"] = "icon.png";
  m["server"] = std::move(server);
  m["tools"] = tool_summaries(mcp::tools());
  m["compatibility"] = std::move(compatibility);
  return m;
}

std::expected<void, std::string> build(const fs::path& bundle, std::string_view version,
                                       std::string_view own_path) {
  const auto refuse = [](std::string_view why) {
    return std::unexpected(fmt::format("Couldn't prepare the Claude extension: {}", why));
  };
  // Checked before the target is touched, so a missing library leaves no file behind and an
  // existing bundle as it was.
  if (!zip()) return refuse(zip().error());
  const Zip& z = *zip();
  // libzip puts off its writing until close, so this open finds a bad path early and gives the
  // system's own reason. It also empties a file already there.
  const int fd = ::open(bundle.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return refuse(std::strerror(errno));
  ::close(fd);

  // These three have to outlive the close below: libzip gets pointers into them and copies
  // nothing.
  const std::string manifest_text = util::to_pretty(manifest(version, own_path));
  const std::string_view launcher = launcher_script();
  const std::string& icon = icon_png();

  int zerr = 0;
  zip_t* za = z.open(bundle.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    // There is no archive to ask for its error yet, so one is built from the code. The text
    // belongs to e and is copied before fini frees it.
    zip_error_t e;
    z.error_init_with_code(&e, zerr);
    std::string why = z.error_strerror(&e);
    z.error_fini(&e);
    return refuse(why);
  }
  // The earliest time a ZIP entry can hold; libzip stores it as local wall-clock time.
  std::tm epoch{};
  // Years count from 1900, so 80 is 1980; the month stays 0 for January, and -1 lets mktime work
  // out daylight saving. mktime reads local time and libzip converts back to it, so the time zone
  // cancels out.
  epoch.tm_year = 80;
  epoch.tm_mday = 1;
  epoch.tm_isdst = -1;
  const std::time_t dos_epoch = std::mktime(&epoch);

  const std::pair<const char*, std::string_view> entries[] = {
      {"manifest.json", manifest_text}, {"server/index.js", launcher}, {"icon.png", icon}};
  for (const auto& [name, data] : entries) {
    zip_source_t* src = z.source_buffer(za, data.data(), data.size(), 0);
    if (src == nullptr) {
      std::string why = z.strerror(za);
      z.discard(za);
      return refuse(why);
    }
    const zip_int64_t index = z.file_add(za, name, src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // file_add takes over the source only when it succeeds, so on failure it still has to be
      // freed here. The message is copied before discard, which frees the archive that owns it.
      z.source_free(src);
      std::string why = z.strerror(za);
      z.discard(za);
      return refuse(why);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // The upper 16 bits of the attributes hold the Unix mode: 0100644, a regular file of mode
    // 0644, is 0x81A4, and shifted it is 0x81A40000.
    if (z.set_file_compression(za, i, ZIP_CM_DEFLATE, 9) != 0 ||
        z.file_set_mtime(za, i, dos_epoch, 0) != 0 ||
        z.file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
      std::string why = z.strerror(za);
      z.discard(za);
      return refuse(why);
    }
  }
  // The compressing and writing happen here. A close that fails leaves the archive open, so it
  // still has to be discarded.
  if (z.close(za) != 0) {
    std::string why = z.strerror(za);
    z.discard(za);
    return refuse(why);
  }
  return {};
}

namespace {

// A file that is missing, unreadable or not JSON counts as having no entry, so it can't make
// status() fail. Only the key is looked for: a quill of null counts as added.
bool has_quill(const fs::path& config) {
  auto read = mcp_config::read_config(config);
  if (!read) return false;
  auto it = read->find("mcpServers");
  return it != read->end() && it->is_object() && it->contains("quill");
}

}  // namespace

std::expected<Json, std::string> status() {
  auto where = mcp_config::locations();
  if (!where) return std::unexpected(where.error());
  Json list = Json::array();
  for (auto app : {mcp_config::AiApp::Claude, mcp_config::AiApp::Cursor}) {
    const fs::path config = mcp_config::config_path(app, *where);
    Json s = Json::object();
    s["app"] = mcp_config::app_text(app);
    s["name"] = mcp_config::display_name(app);
    s["installed"] = mcp_config::app_installed(app, *where);
    s["added"] = has_quill(config);
    s["extension"] =
        app == mcp_config::AiApp::Claude ? extension_installed(config.parent_path()) : false;
    s["path"] = config.string();
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace quill::mcpb
