/*
 * Answers JSON-RPC requests read one per line from a stream and writes one compact JSON line back
 * for each that needs a reply. serve owns the loop and the Session: it checks the bytes, strips
 * the line ending and hands the line to answer. answer gets the reply as JSON from handle, then
 * puts the client's own spelling of the id back into the text. handle picks the method, and
 * tools/call goes on to call_tool with the same Session throughout the run. Malformed JSON gets an
 * error reply and the loop goes on, while invalid UTF-8, end of input or a failed write ends it.
 */
#include <algorithm>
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
    // min is the smallest code point that needs this many bytes. C0 80, for example, decodes to 0,
    // which is below 0x80, and is refused as overlong.
    char32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      // A continuation byte (10xxxxxx) can't start a character, and bytes from F8 up match no lead
      // pattern.
      return false;
    }
    // Checked before the loop below, so that p[i + k] stays in bounds when the text ends in the
    // middle of a character.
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

// True for an empty line as well, since the loop then finds nothing to object to.
bool blank(std::string_view line) {
  for (char32_t c : util::to_u32(line)) {
    if (!util::is_whitespace(c)) return false;
  }
  return true;
}

Json initialize_result(const Json& params) {
  // Stays at the first entry when the client names no version, one that isn't in the list, or one
  // that isn't a string.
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

Json call_result(Session& session, const Json& id, const Json& params) {
  static const Json NO_ARGUMENTS = Json::object();
  // Stays empty when the name is missing or isn't a string; the call then ends as an unknown tool
  // with nothing after the colon.
  std::string name;
  const Json* arguments = &NO_ARGUMENTS;
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) name = n->get<std::string>();
    auto a = params.find("arguments");
    // Only a missing or null value becomes {}. A list or a number is passed on as it is, for
    // call_tool to judge.
    if (a != params.end() && !a->is_null()) arguments = &*a;
  }
  CallOutcome outcome = call_tool(session, name, *arguments);
  switch (outcome.kind) {
    case CallOutcome::Kind::Done:
      return reply(id, text_result(util::to_compact(outcome.value), false));
    case CallOutcome::Kind::Refused:
      // A refusal is still a JSON-RPC result, with isError true and the reason as its text; only
      // an unknown tool name becomes a protocol error.
      return reply(id, text_result(std::move(outcome.text), true));
    case CallOutcome::Kind::UnknownTool:
      break;
  }
  return error_reply(id, INVALID_PARAMS, "Unknown tool: " + name);
}

// The raw text of a JSON value that the parser has already accepted: where it ends.
std::size_t skip_string(std::string_view s, std::size_t i) {
  // i is at the opening quote, and the result is the index just past the closing one. A backslash
  // takes the next character with it, so in "a\"b" the quote at index 3 is passed over and 6 is
  // returned.
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return std::min(i + 1, s.size());
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the index just past the value starting at i. Brackets are counted without matching their
// kinds, which is enough for text the parser has accepted; strings are skipped whole, so a bracket
// inside one doesn't count.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '[' || s[i] == '{') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      ++i;
      if (c == '[' || c == '{') ++depth;
      // i has already moved past this bracket, so breaking here leaves it at the first character
      // after the value.
      if ((c == ']' || c == '}') && --depth == 0) break;
    }
    return i;
  }
  while (i < s.size() && !json_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && json_space(s[i])) ++i;
  return i;
}

// The value of the top-level member "id" as the client wrote it (the last one when it is given
// twice, as the parser keeps the last), with the white space between tokens taken out. Numbers
// keep their digits this way: 123456789012345678901234567890 does not turn into a double.
std::optional<std::string> written_id(std::string_view s) {
  std::size_t i = skip_space(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  // A view into s; the text is copied only once the last "id" is known.
  std::optional<std::string_view> found;
  i = skip_space(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const std::size_t key_end = skip_string(s, i);
    const auto key = util::parse(s.substr(i, key_end - i));
    i = skip_space(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_space(s, i + 1);
    const std::size_t value_end = skip_value(s, i);
    if (key && key->is_string() && key->get_ref<const std::string&>() == "id")
      found = s.substr(i, value_end - i);
    i = skip_space(s, value_end);
    if (i >= s.size() || s[i] != ',') break;
    i = skip_space(s, i + 1);
  }
  if (!found) return std::nullopt;
  std::string out;
  out.reserve(found->size());
  for (std::size_t k = 0; k < found->size();) {
    const char c = (*found)[k];
    if (c == '"') {
      // White space inside a string belongs to the value, so strings are copied unchanged: [ 1.0 ,
      // { "k" : "a b" } ] becomes [1.0,{"k":"a b"}].
      const std::size_t end = skip_string(*found, k);
      out.append(found->substr(k, end - k));
      k = end;
    } else {
      if (!json_space(c)) out.push_back(c);
      ++k;
    }
  }
  return out;
}

}  // namespace

// Without a home there is no result, even when xdg_data_home is usable. An empty or relative
// xdg_data_home falls back to .local/share under home.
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

// "jsonrpc" and "id" are set first because answer looks for the id right after that fixed
// beginning; error_reply keeps the same order.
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

std::optional<Json> handle(Session& session, std::string_view line) {
  // Refuses nesting past util::MAX_JSON_DEPTH and NUL bytes, so nothing below recurses deeply.
  const std::optional<Json> parsed = util::parse(line);
  if (!parsed) return error_reply(nullptr, PARSE_ERROR, "Parse error");
  const Json& msg = *parsed;
  // Anything without an id (a batch array or a bare value included) is a notification.
  if (!msg.is_object()) return std::nullopt;
  // Only a missing id makes a notification: {"id":null,"method":"ping"} is a request and gets a
  // reply.
  auto id_member = msg.find("id");
  if (id_member == msg.end()) return std::nullopt;
  const Json& id = *id_member;
  auto m = msg.find("method");
  if (m == msg.end() || !m->is_string()) {
    // Without a method but with a result or an error, the message is itself a response, and a
    // response isn't answered.
    if (msg.contains("result") || msg.contains("error")) return std::nullopt;
    return error_reply(id, INVALID_REQUEST, "Invalid request");
  }
  const auto& method = m->get_ref<const std::string&>();
  static const Json NO_PARAMS = nullptr;
  auto p = msg.find("params");
  const Json& params = p != msg.end() ? *p : NO_PARAMS;

  if (method == "ping") return reply(id, Json::object());
  if (method == "initialize") return reply(id, initialize_result(params));
  if (method == "tools/list") {
    Json result = Json::object();
    result["tools"] = tools();
    return reply(id, std::move(result));
  }
  if (method == "tools/call") return call_result(session, id, params);
  return error_reply(id, METHOD_NOT_FOUND, "Method not found");
}

std::optional<std::string> answer(Session& session, std::string_view line) {
  auto out = handle(session, line);
  if (!out) return std::nullopt;
  std::string text = util::to_compact(*out);
  const auto error = out->find("error");
  // A line that didn't parse has no id to restore, and written_id may only walk text the parser
  // has accepted.
  if (error != out->end() && error->value("code", 0) == PARSE_ERROR) return text;
  // Put the id back as it was written: every reply starts with these two members.
  constexpr std::string_view head = R"({"jsonrpc":"2.0","id":)";
  const std::string parsed_id = util::to_compact(out->at("id"));
  const auto written = written_id(line);
  // The printed id is compared in place before it is replaced, so the splice can't cut into other
  // text; if anything differs, the reply goes out as printed.
  if (written && text.starts_with(head) && text.compare(head.size(), parsed_id.size(), parsed_id) == 0)
    text.replace(head.size(), parsed_id.size(), *written);
  return text;
}

int serve(const Paths& paths, std::FILE* in, std::FILE* out, std::FILE* err) {
  Session session(paths);
  // One reader and one writer for the whole run: nothing else in the process uses these streams.
  flockfile(in);
  flockfile(out);
  // getline allocates and grows this buffer and uses it again for the next line, so line is a view
  // that holds only until the next read.
  char* buf = nullptr;
  std::size_t cap = 0;
  int code = 0;
  for (;;) {
    const ssize_t n = getline(&buf, &cap, in);
    if (n < 0) break;  // end of input or a read failure
    // The length comes from getline, not from a terminator, so a NUL byte stays in the line and
    // the parser gets to refuse it.
    std::string_view line(buf, static_cast<std::size_t>(n));
    // Ends the run with code 0, just as end of input does.
    if (!valid_utf8(line)) break;
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (blank(line)) continue;
    auto reply_text = answer(session, line);
    if (!reply_text) continue;
    std::string text = std::move(*reply_text);
    text.push_back('\n');
    // Cleared so that a short write which sets no errno is reported as EIO and not as some earlier
    // error.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // Flushed after each reply: a client waiting for its answer would otherwise hang while the
    // line sat in the buffer.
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
