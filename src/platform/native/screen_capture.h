/* The sc_ family: one screenshot of the display.
 *
 * Plain C. On Linux the picture is the X root window of the default screen (the whole first
 * screen, without the pointer), taken with one GetImage request and encoded as JPEG. X11 has no
 * way to leave some windows out of that picture, so callers hide their own windows first. */
#ifndef QUILL_PLATFORM_NATIVE_SCREEN_CAPTURE_H
#define QUILL_PLATFORM_NATIVE_SCREEN_CAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The JPEG quality of a screenshot (0 to 100). */
#define SC_JPEG_QUALITY 70
/* How long a screenshot may take before the caller gives up on it, in milliseconds. */
#define SC_TIMEOUT_MS 10000

/* A JPEG file of the screen in a buffer from malloc() that the caller frees, its length written
 * through `len`. NULL on any failure, and at once when `len` is NULL; the length is 0 on failure
 * except after a failed allocation of the buffer, so callers test the pointer. Blocks for at most
 * SC_TIMEOUT_MS; failures are written to standard error as lines tagged "[screen-capture]". */
uint8_t* sc_capture_screen(uint32_t* len);

#ifdef __cplusplus
}
#endif

#endif
