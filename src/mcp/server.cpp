#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <signal.h>

#include "mcp/gate.h"
#include "mcp/mcp.h"
#include "mcp/tools.h"
#include "quill/build_settings.h"
#include "util/text.h"

namespace quill::mcp {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool blank(std::string_view line) {
  for (char32_t c : util::to_u32(line)) {
    if (!util::is_whitespace(c)) return false;
  }
  return true;
}

Json initialize_result(const Json& params) {
  std::string_view chosen = PROTOCOL_VERSIONS.front();
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      const auto& asked = it->get_ref<const std::string&>();
      for (auto v : PROTOCOL_VERSIONS) {
        if (asked == v) chosen = v;
      }
    }
  }
  Json server_info = Json::object();
  server_info["name"] = "quill";
  server_info["version"] = build::APP_VERSION;
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  Json result = Json::object();
  result["protocolVersion"] = chosen;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server_info);
  return result;
}

Json text_result(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["isError"] = is_error;
  return result;
}

Json call_result(const Paths& paths, const Json& id, const Json& params) {
  std::string name;
  Json arguments = Json::object();
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) name = n->get<std::string>();
    auto a = params.find("arguments");
    if (a != params.end() && !a->is_null()) arguments = *a;
  }
  CallOutcome outcome = call_tool(paths, name, arguments);
  switch (outcome.kind) {
    case CallOutcome::Kind::Done:
      return reply(id, text_result(util::to_compact(outcome.value), false));
    case CallOutcome::Kind::Refused:
      return reply(id, text_result(std::move(outcome.text), true));
    case CallOutcome::Kind::UnknownTool:
      break;
  }
  return error_reply(id, INVALID_PARAMS, "Unknown tool: " + name);
}

}  // namespace

std::optional<Paths> paths_from(const char* home, const char* xdg_data_home) {
  if (home == nullptr) return std::nullopt;
  std::filesystem::path base;
  if (xdg_data_home != nullptr && *xdg_data_home != '\0' &&
      std::filesystem::path(xdg_data_home).is_absolute()) {
    base = xdg_data_home;
  } else {
    base = std::filesystem::path(home) / ".local" / "share";
  }
  const auto folder = base / build::BUNDLE_ID;
  return Paths{folder / "notes.db", folder / "settings.json"};
}

Json reply(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

Json error_reply(const Json& id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

std::optional<Json> handle(const Paths& paths, std::string_view line) {
  Json msg = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded()) return error_reply(nullptr, PARSE_ERROR, "Parse error");
  // Anything without an id (a batch array or a bare value included) is a notification.
  if (!msg.is_object() || !msg.contains("id")) return std::nullopt;
  const Json& id = msg["id"];
  auto m = msg.find("method");
  if (m == msg.end() || !m->is_string()) {
    if (msg.contains("result") || msg.contains("error")) return std::nullopt;
    return error_reply(id, INVALID_REQUEST, "Invalid request");
  }
  const auto& method = m->get_ref<const std::string&>();
  Json params = nullptr;
  if (auto p = msg.find("params"); p != msg.end()) params = *p;

  if (method == "ping") return reply(id, Json::object());
  if (method == "initialize") return reply(id, initialize_result(params));
  if (method == "tools/list") {
    Json result = Json::object();
    result["tools"] = tools();
    return reply(id, std::move(result));
  }
  if (method == "tools/call") return call_result(paths, id, params);
  return error_reply(id, METHOD_NOT_FOUND, "Method not found");
}

int serve(const Paths& paths, std::FILE* in, std::FILE* out, std::FILE* err) {
  // One reader and one writer for the whole run: nothing else in the process uses these streams.
  flockfile(in);
  flockfile(out);
  char* buf = nullptr;
  std::size_t cap = 0;
  int code = 0;
  for (;;) {
    const ssize_t n = getline(&buf, &cap, in);
    if (n < 0) break;  // end of input or a read failure
    std::string_view line(buf, static_cast<std::size_t>(n));
    if (!valid_utf8(line)) break;
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (blank(line)) continue;
    auto answer = handle(paths, line);
    if (!answer) continue;
    std::string text = util::to_compact(*answer);
    text.push_back('\n');
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (!written || std::fflush(out) != 0) {
      const int e = errno != 0 ? errno : EIO;
      std::fprintf(err, "quill --mcp: %s\n", std::strerror(e));
      code = 1;
      break;
    }
  }
  std::free(buf);
  funlockfile(out);
  funlockfile(in);
  return code;
}

int run_stdio() {
  const auto paths = paths_from(std::getenv("HOME"), std::getenv("XDG_DATA_HOME"));
  if (!paths) {
    std::fprintf(stderr, "quill --mcp: no home folder\n");
    return 1;
  }
  // A client that goes away must end the server with an error code, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  return serve(*paths, stdin, stdout, stderr);
}

}  // namespace quill::mcp
