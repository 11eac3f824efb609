/*
 * Decides whether an address may be opened and hands it to xdg-open. The text is split by hand
 * into scheme, rest, query and fragment, percent-encoded part by part, then normalised by GLib,
 * and its scheme is checked against a short list. A mail link first asks whether a mail
 * application exists. Work that waits for a child process goes to the runtime's blocking threads,
 * or runs in place when the runtime doesn't take it, so the reply is still given. The launcher's
 * exit and a timer compete to answer, and one flag lets the first through.
 */
#include "commands/links.h"

#include <atomic>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <glib.h>

#include "commands/binding.h"
#include "commands/commands_log.h"
#include "util/log.h"
#include "util/process.h"

namespace quill::commands {

namespace {

// Compared with the lower-cased scheme as a whole. Plain http isn't here and is refused.
constexpr std::string_view ALLOWED[] = {"https", "mailto", "x-apple.systempreferences",
                                        "ms-settings"};
// These choose how an address is parsed, not whether it may be opened: http is parsed as special
// and then refused by openable().
constexpr std::string_view SPECIAL[] = {"http", "https", "ws", "wss", "ftp", "file"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The percent-encode sets of the URL Standard, over UTF-8 bytes.
bool c0_control(unsigned char b) { return b < 0x20 || b > 0x7e; }
bool in_fragment_set(unsigned char b) {
  return c0_control(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
// The single quote is encoded in special addresses only: "/it's?it's" on an https host becomes
// "/it's?it%27s".
bool in_query_set(unsigned char b, bool special) {
  return c0_control(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' ||
         (special && b == '\'');
}
bool in_path_set(unsigned char b) {
  return in_query_set(b, false) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}

// Works byte by byte, so a two-byte letter gives two escapes: "ä" becomes "%C3%A4". No set
// contains "%", so escapes already in the text aren't encoded twice.
template <class InSet>
std::string encode(std::string_view text, InSet in_set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b))
      out += fmt::format("%{:02X}", b);
    else
      out += c;
  }
  return out;
}

// Code points that can't be in a domain once it is decoded.
bool forbidden_in_domain(std::string_view host) {
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f ||
        std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return true;
  }
  return false;
}

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

// Copies a GLib string and frees it. Null becomes an empty string, which callers treat as a
// failure or as no output.
std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The serialised address, or nothing when it doesn't parse as an absolute address.
std::optional<Link> parse(std::string_view input) {
  // Outer C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  // The scheme: a letter, then letters, digits, "+", "-" and ".", then ":".
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
    ++colon;
  // "example.com/private" stops at the "/" and ends here, as the scheme must run right up to a
  // colon.
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  Link link;
  link.scheme = text.substr(0, colon);
  for (char& c : link.scheme) c = static_cast<char>(g_ascii_tolower(c));
  const bool special = std::ranges::find(SPECIAL, link.scheme) != std::end(SPECIAL);

  // The fragment starts at the first "#", the query at the first "?" before it.
  std::string rest = text.substr(colon + 1);
  // Optionals keep an empty query or fragment, as in "a?", apart from none at all. The fragment is
  // cut off first, because a "?" after the "#" belongs to it.
  std::optional<std::string> fragment, query;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto question = rest.find('?'); question != std::string::npos) {
    query = rest.substr(question + 1);
    rest.resize(question);
  }

  std::string head;
  if (special) {
    // Backslashes are slashes, and any number of them may lead to the host.
    for (char& c : rest)
      if (c == '\\') c = '/';
    if (link.scheme == "file") {
      head = encode(rest, in_path_set);
    } else {
      const auto host_at = rest.find_first_not_of('/');
      if (host_at == std::string::npos) return std::nullopt;
      head = "//" + encode(std::string_view(rest).substr(host_at), in_path_set);
    }
  } else if (rest.starts_with("/")) {
    head = encode(rest, in_path_set);
  } else {
    head = encode(rest, c0_control);  // an opaque path
  }

  std::string encoded = link.scheme + ":" + head;
  if (query)
    encoded += "?" + encode(*query, [&](unsigned char b) { return in_query_set(b, special); });
  if (fragment) encoded += "#" + encode(*fragment, in_fragment_set);

  // Existing escapes stay encoded in the path, query and fragment, a stray "%" is tolerated, and
  // the scheme's default port is dropped, so ":443" goes from an https address.
  constexpr auto flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED |
                                                G_URI_FLAGS_SCHEME_NORMALIZE);
  UriPtr uri(g_uri_parse(encoded.c_str(), flags, nullptr));
  if (!uri) return std::nullopt;
  if (!special || link.scheme == "file") {
    link.href = take(g_uri_to_string(uri.get()));
    return link;
  }

  // A special address's host: decoded, then in its lower-case ASCII form.
  const char* raw_host = g_uri_get_host(uri.get());
  if (!raw_host || !*raw_host) return std::nullopt;
  std::string host;
  // IP addresses skip the domain check, which would refuse the colons of an IPv6 address.
  if (g_hostname_is_ip_address(raw_host)) {
    host = raw_host;
  } else {
    // Turns "Bücher.example" into "xn--bcher-kva.example". A failed conversion gives null, hence
    // an empty host, and is refused.
    host = take(g_hostname_to_ascii(raw_host));
    if (host.empty() || forbidden_in_domain(host)) return std::nullopt;
  }
  // A GUri can't be changed, so a new one is built with the converted host and the other parts as
  // they were.
  UriPtr built(g_uri_build(flags, link.scheme.c_str(), g_uri_get_userinfo(uri.get()), host.c_str(),
                           g_uri_get_port(uri.get()), g_uri_get_path(uri.get()),
                           g_uri_get_query(uri.get()), g_uri_get_fragment(uri.get())));
  link.href = take(g_uri_to_string(built.get()));
  return link;
}

}  // namespace

std::expected<Link, std::string> openable(std::string_view text) {
  auto link = parse(text);
  if (!link) {
    log()->warn("open_url: refused {}", "a link with no scheme");
    return std::unexpected(LINK_REFUSED);
  }
  if (std::ranges::find(ALLOWED, link->scheme) == std::end(ALLOWED)) {
    log()->warn("open_url: refused {}", link->scheme);
    return std::unexpected(LINK_REFUSED);
  }
  return std::move(*link);
}

std::optional<bool> mail_app_set_up() {
  const char* argv[] = {"xdg-mime", "query", "default", "x-scheme-handler/mailto", nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                   nullptr, nullptr, &out, nullptr, &status, &error);
  // Taken before the check of `ran`, so the output is freed on both paths.
  std::string answer = take(out);
  if (!ran) {
    log()->info("open_url: no mail application check ({})", error ? error->message : "");
    g_clear_error(&error);
    return std::nullopt;
  }
  // A failing xdg-mime means the question has no answer, which differs from an empty answer: that
  // one means no application.
  if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return answer.find_first_not_of(" \t\r\n") != std::string::npos;
}

namespace {

void launch(const Link& link, const shell::Reply& reply, util::Runtime& runtime,
            util::Clock& clock);

}  // namespace

void open_url(std::string_view url, shell::Reply reply, util::Runtime& runtime,
              util::Clock& clock) {
  auto link = openable(url);
  if (!link) return (void)reply.error(std::move(link.error()));
  if (link->scheme != "mailto") return launch(*link, reply, runtime, clock);
  // Without a mail application xdg-open passes the link on to a browser, which shows an empty
  // page while the command reports success: the interface then offers the address instead.
  auto check = [link = std::move(*link), reply, &runtime, &clock] {
    // Just a definite "no" stops here. An empty optional isn't equal to false, so the link still
    // goes to xdg-open when the desktop couldn't be asked.
    if (mail_app_set_up() == false) {
      log()->info("open_url: no mail application is set up for mailto: links");
      return (void)reply.error(NO_MAIL_APP);
    }
    launch(link, reply, runtime, clock);
  };
  if (!runtime.spawn_blocking(check)) check();
}

namespace {

void launch(const Link& link, const shell::Reply& reply, util::Runtime& runtime,
            util::Clock& clock) {
  auto pid = util::spawn({"xdg-open", link.href}, true);
  if (!pid) return (void)reply.error(fmt::format("Failed to open browser: {}", pid.error()));
  // Whichever comes first answers: the launcher's exit, or its running past the patience time.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto timer = runtime.call_after(
      OPENER_PATIENCE,
      [reply, answered] {
        if (!answered->exchange(true)) reply.ok(nullptr);
      },
      clock);
  auto wait = [pid = *pid, reply, answered, timer] {
    auto exited = util::wait_exit(pid, "xdg-open");
    // Cancelling alone isn't enough, since the timer may already be firing; the flag settles that
    // case.
    timer.cancel();
    if (answered->exchange(true)) return;
    if (exited)
      reply.ok(nullptr);
    else
      reply.error(fmt::format("Failed to open browser: {}", exited.error()));
  };
  // When the runtime doesn't take the work, this thread waits for the launcher itself.
  if (!runtime.spawn_blocking(wait)) wait();
}

}  // namespace

void arm_open_url(shell::App&, shell::CommandCall& call) {
  auto url = arg<std::string>(call, "url");
  if (!url) return (void)call.reply.error(std::move(url.error()));
  open_url(*url, call.reply);
}

}  // namespace quill::commands
