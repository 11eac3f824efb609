#include <sys/stat.h>

#include <cstring>

#include "app/lib.h"
#include "mcp/mcp.h"

int main(int argc, char** argv) {
  // Nothing this process creates is readable by other users, even before folders are made
  // private.
  ::umask(077);
  // Only the first argument is looked at, and only the exact text "--mcp" selects the server.
  if (argc > 1 && std::strcmp(argv[1], "--mcp") == 0) return quill::mcp::run_stdio();
  return quill::app::run();
}
