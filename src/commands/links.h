// Opening an address outside the application: the check of what may be opened (a short list of
// schemes, the address normalised as a browser's address parser would) and the launcher, the
// desktop's xdg-open run with the address as its one argument.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "shell/shell.h"
#include "util/clock.h"
#include "util/runtime.h"

namespace quill::commands {

inline constexpr const char* LINK_REFUSED = "This link can't be opened";
// What open_url answers for a mail link where no mail application is set up: xdg-open would hand
// the link to a browser then, which opens an empty tab.
inline constexpr const char* NO_MAIL_APP = "No mail app is set up to write the e-mail";

// An address that may be opened: its lower-cased scheme and its serialised form.
struct Link {
  std::string scheme;
  std::string href;
  bool operator==(const Link&) const = default;
};

// Parses `text` as an absolute address the way the WHATWG URL Standard does for what links here
// carry (tab and line breaks dropped, outer spaces trimmed, the scheme lower-cased, an https
// host lower-cased and in its ASCII form, the default port and dot segments dropped, characters
// percent-encoded per component), then allows only https, mailto and the two system-settings
// schemes. A refusal is LINK_REFUSED, after the warning "open_url: refused {}" that names the
// scheme and nothing more of the address ("a link with no scheme" when it doesn't parse).
std::expected<Link, std::string> openable(std::string_view text);

// How long the launcher may run before the address counts as handed over: xdg-open may stay
// until the browser it started ends.
inline constexpr std::chrono::seconds OPENER_PATIENCE{10};

// Whether a mail application opens mailto: links, as xdg-open decides it (`xdg-mime query default
// x-scheme-handler/mailto`, which asks the desktop's own tools where it knows them): none when
// that can't be asked.
std::optional<bool> mail_app_set_up();

// The open_url body: answers null once the launcher exited well (or is still running after
// OPENER_PATIENCE on `clock`), LINK_REFUSED, NO_MAIL_APP for a mail link no mail application
// takes (nothing is started then), or "Failed to open browser: {}".
void open_url(std::string_view url, shell::Reply reply, util::Runtime& runtime = util::runtime(),
              util::Clock& clock = util::system_clock());

// "open_url": "url".
void arm_open_url(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
