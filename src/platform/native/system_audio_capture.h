/* The sac_ family: everything the computer plays, as 16-bit mono samples at 24,000 Hz, and the
 * stream output that turns float buffers of any rate and channel count into them.
 *
 * On Linux sac_start records the same default-output monitor as sat_start and passes every
 * buffer through SACStreamOutput. */
#ifndef QUILL_PLATFORM_NATIVE_SYSTEM_AUDIO_CAPTURE_H
#define QUILL_PLATFORM_NATIVE_SYSTEM_AUDIO_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mono 16-bit samples at 24,000 Hz, valid only during the call. */
typedef void (*sac_audio_fn)(const int16_t* samples, size_t count, void* context);

/* Results of sac_start. */
#define SAC_OK 0
#define SAC_ALREADY_RUNNING (-1)
#define SAC_NO_CONTENT (-2)  /* no sound server answered */
#define SAC_NO_DISPLAY (-3)  /* nothing to capture: no default output or no monitor */
#define SAC_NO_OUTPUT (-4)   /* the recording stream couldn't be created */
#define SAC_NOT_STARTED (-5) /* the stream didn't start in time */

/* Starts the capture; -1 while one runs (which is left alone). Blocks at most 15 s. A start
 * that runs out of time fails; it never reports a capture that isn't running. */
int32_t sac_start(sac_audio_fn callback, void* context);

/* Stops the capture; no callback runs once it returns. Returns at once when idle. */
void sac_stop(void);

/* The stream output: where converted buffers go. */
typedef struct SACStreamOutput {
  sac_audio_fn callback;
  void* context;
} SACStreamOutput;

#define SAC_OUTPUT_SCREEN 0
#define SAC_OUTPUT_AUDIO 1

/* One buffer of the stream: `length` bytes of interleaved 32-bit floats with `channels`
 * channels at `rate` Hz. Buffers of another type, without data or description, are dropped.
 * The channels are averaged; a rate more than 1 Hz away from 24,000 is resampled linearly
 * (no state kept between buffers, the last frame held at the end); values are clamped to
 * [-1, 1] and scaled by 32,768 below zero and 32,767 otherwise. Calls the callback at most
 * once. */
void sac_stream_output_did_output(const SACStreamOutput* output, int32_t type, const void* data,
                                  size_t length, double rate, uint32_t channels);

#ifdef __cplusplus
}
#endif

#endif
