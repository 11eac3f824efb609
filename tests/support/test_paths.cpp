/*
 * Hands out the build's path macros through plain functions, so a test links to a value and need
 * not include the header that defines it.
 */
#include "support/test_paths.h"

#include "quill/test_paths.h"

namespace quill::test {

const char* source_dir() { return QUILL_TEST_SOURCE_DIR; }
const char* binary_dir() { return QUILL_TEST_BINARY_DIR; }
const char* deps_dir() { return QUILL_DEPS_DIR; }
const char* silero_vad_model() { return QUILL_SILERO_VAD_MODEL; }
const char* gtk_test_window() { return QUILL_GTK_TEST_WINDOW; }
const char* portal_backend() { return QUILL_PORTAL_BACKEND; }
const char* call_window_fixture() { return QUILL_CALL_WINDOW_FIXTURE; }

}  // namespace quill::test
