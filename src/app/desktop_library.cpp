// The one entry point of the private desktop library that `quill` opens in desktop mode.
#include "app/lib.h"

extern "C" __attribute__((visibility("default"))) int quill_desktop_main(int, char**) {
  return quill::app::run();
}
