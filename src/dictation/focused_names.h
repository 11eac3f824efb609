// Names shown in the window the user dictates into (a contact in a mail, a person in a chat),
// read from its accessibility tree and handed to transcription as vocabulary hints. The reading
// of names from the nodes is pure; where the nodes come from is the installed desktop.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/call_window.h"

namespace quill::dictation::focused_names {

inline constexpr std::size_t NODE_LIMIT = 4000;
inline constexpr std::size_t MOST = 50;

// Names of one to three capitalised words in the nodes' titles, descriptions and values (buttons,
// windows, menus and password fields left out), most frequent first, at most 50.
std::vector<std::string> from_nodes(const std::vector<platform::call_window::AxNode>& nodes);

// The names of the focused window of process `pid` through the installed desktop; none for this
// program's own windows or when the tree can't be read.
std::vector<std::string> read(pid_t pid);

}  // namespace quill::dictation::focused_names
