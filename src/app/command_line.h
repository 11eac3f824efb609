// What `quill`'s command line asks for, read before anything else runs: the process entry answers
// --help and --version and refuses an unknown option itself, so neither opens the desktop program
// nor reaches a running one. Links and the options that go to a running Quill (--quit,
// --shortcut) are read again, by position, where they are acted on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quill::app {

inline constexpr std::string_view MCP_ARG = "--mcp";
// The argument that asks the running program to quit (`quill --quit`, the desktop entry's Quit
// action). Only the first argument is looked at, as for "--mcp".
inline constexpr std::string_view QUIT_ARG = "--quit";
inline constexpr std::string_view HELP_ARG = "--help";
inline constexpr std::string_view HELP_SHORT_ARG = "-h";
inline constexpr std::string_view VERSION_ARG = "--version";
// Equal to shell::SHORTCUT_ARG (desktop.cpp checks it): the entry doesn't link the shell.
inline constexpr std::string_view SHORTCUT_OPTION = "--shortcut";

struct CommandLine {
  enum class Kind {
    mcp,        // the MCP server
    help,       // the usage, on standard output; exit 0
    version,    // "quill <version>", on standard output; exit 0
    uninstall,  // `--uninstall [--delete-data]`, which may run as root
    refused,    // `error` on standard error; exit 2, nothing started or contacted
    desktop,    // anything else: the desktop program starts or hands over to a running one
  };
  Kind kind = Kind::desktop;
  std::string error;  // refused: the lines to print, each ending in a line feed
};

// `args` without the program path. Only an exact "--mcp" first selects the server, and nothing
// after it is read. Otherwise the words are read in order: the first of --help (-h), --version or
// a word that starts with "-" and is none of the program's options decides; the word after
// --shortcut is its name, never an option. With none of them, --uninstall first is the uninstall
// (its own code reads what follows) and anything else the desktop program.
CommandLine read_command_line(const std::vector<std::string_view>& args);

// Every option the program takes, with its words from the manual page.
std::string help_text();
// "quill 1.5.5" and a line feed.
std::string version_text();

}  // namespace quill::app
