#pragma once

namespace quill::app {

// Desktop start-up; returns the process exit code.
int run();

}  // namespace quill::app
