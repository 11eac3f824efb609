// The tiny generated models (tests/support/gen_*_models.py), made once per build folder and
// shared by every test process: ctest starts one process per test, and generating them took a
// python start and an ONNX build (about half a second) in each.
#pragma once

#include <filesystem>
#include <string>

namespace quill::test {

// The folder `python3 tests/support/<script> <folder>` fills, made under the build folder as
// test-models/<script>-<digest of the script and the interpreter> on first use. Tests only read
// it (a test that changes a model works on a copy). Throws std::runtime_error when the
// generator fails.
std::filesystem::path generated_models(const std::string& python3, const std::string& script);

// The generated Whisper model file (gen_whisper_model.py, made as above with the build's python3):
// a tiny multilingual model in whisper.cpp's ggml format that the real library loads, and that
// transcribes every second of audio as " hello world" (see the script).
std::filesystem::path generated_whisper_model();

}  // namespace quill::test
