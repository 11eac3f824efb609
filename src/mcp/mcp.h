#pragma once

namespace quill::mcp {

// Serves the Model Context Protocol over standard input and output until input ends;
// returns the process exit code.
int run_stdio();

}  // namespace quill::mcp
