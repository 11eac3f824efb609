/*
 * Turns the words of the command line into one CommandLine: the kind of run and, for a refusal,
 * the text to print. read_command_line goes through the words from left to right and returns at
 * the first one that settles the matter; it only decides and carries nothing out. Words without a
 * leading dash, such as a link, pass through and leave the run a desktop one. help_text and
 * version_text build the texts for those two options.
 */
#include "app/command_line.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/uninstall.h"
#include "quill/build_settings.h"
#include "util/root_start.h"

namespace quill::app {
namespace {

// Every option must be listed here, also those with a branch of their own: a word with a dash that
// isn't found is refused as unknown.
constexpr std::array<std::string_view, 8> OPTIONS = {
    MCP_ARG,         QUIT_ARG, SHORTCUT_OPTION, UNINSTALL_ARG,
    DELETE_DATA_ARG, HELP_ARG, HELP_SHORT_ARG,  VERSION_ARG};

constexpr std::string_view TRY_HELP = "Try 'quill --help' for the options.\n";

// The word as a terminal may show it: control characters escaped, at most 200 bytes.
std::string shown(std::string_view word) {
  std::string out;
  // Read as unsigned, because UTF-8 bytes from 0x80 up could be negative as plain char and would
  // then be escaped as control characters. A newline comes out as \x0a. The limit counts bytes of
  // the word, not of the longer escaped text.
  for (unsigned char c : word.substr(0, 200)) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  if (word.size() > 200) out += "...";
  return out;
}

CommandLine refused(std::string first_line) {
  return {CommandLine::Kind::refused, std::move(first_line) + "\n" + std::string(TRY_HELP)};
}

}  // namespace

// args starts after the program's name, so args[0] is the first word the user gave.
CommandLine read_command_line(const std::vector<std::string_view>& args) {
  // Counts only as the first word, and whatever follows it is not looked at.
  if (!args.empty() && args[0] == MCP_ARG) return {CommandLine::Kind::mcp, {}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    // The first deciding word wins: "--help --bogus" shows the help, while "--bogus --help" is
    // refused.
    if (word == HELP_ARG || word == HELP_SHORT_ARG) return {CommandLine::Kind::help, {}};
    if (word == VERSION_ARG) return {CommandLine::Kind::version, {}};
    if (word == SHORTCUT_OPTION) {
      // The next word is taken as the name even if it looks like an option, so "--shortcut --help"
      // doesn't show the help.
      if (i + 1 >= args.size())
        return refused(fmt::format("quill: {} needs the name of a shortcut", SHORTCUT_OPTION));
      ++i;  // the name, whatever it looks like
      continue;
    }
    // Only the second word, straight after --uninstall, is accepted, so deleting data can't be
    // asked for by itself, and repeating the option is refused too.
    if (word == DELETE_DATA_ARG && (args[0] != UNINSTALL_ARG || i != 1))
      return refused(
          fmt::format("quill: {} goes only right after {}", DELETE_DATA_ARG, UNINSTALL_ARG));
    if (!word.starts_with('-')) continue;
    if (std::find(OPTIONS.begin(), OPTIONS.end(), word) == OPTIONS.end())
      return refused(fmt::format("quill: unknown option '{}'", shown(word)));
  }
  // Decided only after every word has passed, so "--uninstall --bogus" is refused and removes
  // nothing, and "--uninstall --help" shows the help.
  if (!args.empty() && args[0] == UNINSTALL_ARG) return {CommandLine::Kind::uninstall, {}};
  // --quit and --shortcut have no kind of their own here and come back as desktop too.
  return {CommandLine::Kind::desktop, {}};
}

std::string help_text() {
  // The whole text is a format string: its single {} takes the variable's name, and a literal
  // brace would have to be doubled.
  return fmt::format(
      "Usage: quill [LINK]\n"
      "       quill --quit\n"
      "       quill --shortcut NAME\n"
      "       quill --uninstall [--delete-data]\n"
      "       quill --mcp\n"
      "       quill --help | --version\n"
      "\n"
      "Starts Quill, or brings the running one forward. A larkwell: LINK given on the command\n"
      "line is handed to the running Quill, as the desktop hands it over when such a link is\n"
      "opened.\n"
      "\n"
      "Options:\n"
      "  --quit                 ask the running Quill to quit, as Quit in its tray menu does\n"
      "  --shortcut NAME        press the running Quill's shortcut NAME (what the shortcuts\n"
      "                         Quill adds to GNOME's keyboard settings run)\n"
      "  --uninstall            quit the running Quill, then remove this copy: its install\n"
      "                         folder (when it is a folder of the user's own), the desktop\n"
      "                         entry, the icon, the launch-at-login entry and the default\n"
      "                         handler of larkwell: links that name it; the data folder stays\n"
      "  --delete-data          with --uninstall: remove the data folder, the log folder, the\n"
      "                         web views' cache and the saved sign-in as well\n"
      "  --mcp                  serve the MCP protocol on standard input and output, for AI\n"
      "                         desktop applications\n"
      "  -h, --help             show this help and end\n"
      "  --version              show the version and end\n"
      "\n"
      "Quill doesn't run as root, but for --help, --version and --uninstall; {}=1\n"
      "lets it, for test runs on a desktop of their own.\n",
      util::ALLOW_ROOT_VARIABLE);
}

std::string version_text() { return fmt::format("quill {}\n", build::APP_VERSION); }

}  // namespace quill::app
