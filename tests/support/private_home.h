// A test process's own home and temporary folder, so that nothing a test or a program it starts
// writes lands in the home of whoever runs the tests (their desktop entries, link handler, browser
// profile) or stays behind in /tmp.
#pragma once

#include <filesystem>

namespace quill::test {

// Points HOME, the XDG base folders, XDG_RUNTIME_DIR and TMPDIR at a fresh folder
// (<temporary folder>/quill-test-XXXXXX) that goes, with everything in it, when this process
// ends through exit() or a return from main. A process started with such a folder already (a
// death test's run of the same program, a test program that a test starts) keeps it, and
// leaves its removal to the process that made it. Every test program's main calls this first.
// Throws when the folder can't be made.
void use_private_home();

// The folder use_private_home() made or kept; empty before it ran.
const std::filesystem::path& private_root();

// Removes the folder now, for a process that ends with _Exit; nothing in a process that did not
// make it (a forked child included).
void remove_private_home();

}  // namespace quill::test
