#pragma once
// Where the tests find the source tree, the build folder and the fixtures the build made. The
// values live in one generated file compiled into test support only, so no test's compile line
// carries an absolute path (and a second checkout shares the compiler cache).

namespace quill::test {

const char* source_dir();           // the source tree
const char* binary_dir();           // the build folder
const char* deps_dir();             // the dependency cache made by scripts/setup-deps
const char* silero_vad_model();     // the real voice-activity model from the dependency cache
const char* gtk_test_window();      // the GTK window other programs type and paste into
const char* call_window_fixture();  // the stand-in call application
const char* portal_backend();       // the desktop back end for the real portal in tests

}  // namespace quill::test
