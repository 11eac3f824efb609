// How the web views draw. WebKit composites a page with OpenGL by default; on a machine without a
// graphics processor that is Mesa's software renderer, which keeps LLVM's shader compiler and its
// buffers in the web process (about 100 MiB) and redraws the whole window for every frame of an
// animation. There the views draw on the processor instead, which repaints only what changed.
// Every view of the program draws the same way from the start: the web process the views share
// ends if one of them switches later.
#pragma once

#include <filesystem>

namespace quill::shell {

// Whether the views draw with the graphics processor: only where a DRM render node opens and
// Mesa isn't asked for software rendering (LIBGL_ALWAYS_SOFTWARE). Decided once per process;
// QUILL_GPU_DRAWING=1 or 0 decides it instead (a test and diagnostic switch).
bool gpu_drawing();

// The same decision from its inputs: the folder of DRM nodes and the variable's value (null when
// unset).
bool gpu_drawing(const std::filesystem::path& dri_folder, const char* always_software);

}  // namespace quill::shell
