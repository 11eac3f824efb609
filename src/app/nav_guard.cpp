/*
 * Decides whether a web view may load an address, by splitting it just far enough to compare its
 * parts with the packed interface's scheme and host. Whatever doesn't match exactly, or can't be
 * split, is refused and logged.
 */
#include "app/nav_guard.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "util/ascii.h"
#include "util/log.h"

namespace quill::app {
namespace {

// The views point into the URL given to parse and are valid only as long as it is.
struct ParsedUrl {
  std::string scheme;  // lower-cased
  bool has_authority = false;
  std::string_view userinfo;
  std::string_view host;
  bool has_port = false;
};

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Just enough of URL parsing for the guard: scheme, user information, host and port.
std::optional<ParsedUrl> parse(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  ParsedUrl p;
  for (char c : url.substr(0, colon)) {
    if (!scheme_char(c)) return std::nullopt;
    p.scheme.push_back(util::ascii_lower(c));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return p;
  p.has_authority = true;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The user part goes before the port is looked for: in "user:pw@localhost" the colon belongs to
  // the password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // An empty user information ("quill://@localhost") still names a user part.
    if (p.userinfo.empty()) p.userinfo = "@";
  }
  if (const auto port = authority.rfind(':'); port != std::string_view::npos) {
    p.has_port = true;
    authority = authority.substr(0, port);
  }
  p.host = authority;
  return p;
}

}  // namespace

bool nav_guard(std::string_view url) {
  const auto parsed = parse(url);
  if (parsed) {
    // Compares the whole text, so "about:blank#top" is refused.
    if (parsed->scheme == "about" && !parsed->has_authority && url == "about:blank") return true;
    if (parsed->scheme == APP_SCHEME && parsed->has_authority && parsed->host == APP_HOST &&
        parsed->userinfo.empty() && !parsed->has_port) {
      return true;
    }
  }
  // The scheme is empty when the URL couldn't be parsed.
  util::logger("app")->warn("navigation refused: {}", parsed ? parsed->scheme : std::string());
  return false;
}

}  // namespace quill::app
