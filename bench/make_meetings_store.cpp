// Writes a "notes.db" of many meetings (support/meetings_store.h), for the start-up benchmark
// for the webview steps' benchmark (one meeting of many lines) and for trying the program by hand
// on a large store:
//   quill_make_meetings_store <path of notes.db> <number of meetings> [lines of each meeting]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/meetings_store.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <path of notes.db> <number of meetings> [lines of each]\n",
                 argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);
  const int lines = argc == 4 ? std::atoi(argv[3]) : quill::test::LINES_PER_MEETING;
  if (lines < 1) {
    std::fprintf(stderr, "%s: a meeting needs at least one line\n", argv[0]);
    return 2;
  }
  if (const std::string failed =
          quill::test::write_meetings_store(argv[1], count, quill::test::NEWEST_MEETING_MS, lines);
      !failed.empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failed.c_str());
    return 1;
  }
  return 0;
}
