/*
 * Reports on stderr, leaving stdout empty, and returns exit code 1.
 */
#include "mcp/mcp.h"

#include <cstdio>

namespace quill::mcp {

int run_stdio() {
  std::fprintf(stderr, "quill --mcp: the MCP server is not built yet\n");
  return 1;
}

}  // namespace quill::mcp
