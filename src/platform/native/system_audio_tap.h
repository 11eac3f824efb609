/* The sat_ family: everything the computer plays, as interleaved 32-bit floats.
 *
 * On Linux this records the monitor of the sound server's default output (sink) at the sink's
 * own rate and channel count, and moves to the new default output when it changes. The monitor
 * holds every process's sound, this one's included. */
#ifndef QUILL_PLATFORM_NATIVE_SYSTEM_AUDIO_TAP_H
#define QUILL_PLATFORM_NATIVE_SYSTEM_AUDIO_TAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One buffer: `frames` frames of `channels` interleaved floats, valid only during the call, and
 * the current sample rate. Called on the sound thread; must not block. */
typedef void (*sat_audio_fn)(const float* samples, uint32_t frames, uint32_t channels, void* ctx,
                             double rate);

/* Results of sat_start. */
#define SAT_OK 0
#define SAT_NO_SERVER (-10)  /* no sound server answered in time */
#define SAT_NO_MONITOR (-11) /* no default output, or it has no monitor */
#define SAT_NO_STREAM (-12)  /* the recording stream couldn't be created */
#define SAT_NOT_READY (-13)  /* the stream didn't become ready in time */

/* Starts delivering to `cb` (a running capture is stopped first). 0 or a code above; a failed
 * start leaves nothing running. */
int32_t sat_start(sat_audio_fn cb, void* ctx);

/* Stops the capture; no callback runs once it returns. Does nothing when idle. */
void sat_stop(void);

/* 1 when the running capture stopped delivering by itself (the sound server went away, or the
 * output with no other default to move to), until the next sat_start or sat_stop; else 0. The
 * capture is not opened again here: a new sat_start does that. */
int32_t sat_lost(void);

/* Whether the capture hears anything: with a capture running, its state at once; otherwise a
 * capture of about a second. Fills `signal` (1 when a non-zero sample arrived) and `others`
 * (sat_others_playing) and returns 0, or returns a failed start's code. */
int32_t sat_probe(int32_t* signal, int32_t* others);

/* 1 when another process has a playing (not corked) output stream, else 0 (also when the
 * server can't be asked). */
int32_t sat_others_playing(void);

#ifdef __cplusplus
}
#endif

#endif
