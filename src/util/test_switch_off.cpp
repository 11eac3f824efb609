// The test switches as the installed program has them: none. It reads no environment variable
// and holds none of their names; the program's desktop half links this in place of
// test_switch.cpp (see util/test_switch.h).
#include "util/test_switch.h"

namespace quill::util::test_switch {

bool automation() { return false; }
std::optional<std::string> cloud() { return std::nullopt; }
std::optional<std::string> models_key() { return std::nullopt; }
std::optional<std::string> version() { return std::nullopt; }
bool web_console() { return false; }
std::optional<std::string> web_extensions_folder() { return std::nullopt; }

}  // namespace quill::util::test_switch
