/* The dc_ family: audio devices, the microphone permission, the lid, cues and wake from sleep.
 *
 * Plain C functions, callable from any thread; strings are UTF-8 and failures answer neutral
 * values. On Linux the devices are the sound server's: inputs are its sources that are not
 * monitors of an output, the output is its default sink. There is no microphone permission
 * model, so the permission reads as authorised. Wake from sleep is logind's PrepareForSleep. */
#ifndef QUILL_PLATFORM_NATIVE_DEVICES_H
#define QUILL_PLATFORM_NATIVE_DEVICES_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Transport types as four-character codes. */
#define DC_TRANSPORT_BUILT_IN 0x626c746eu     /* 'bltn' */
#define DC_TRANSPORT_BLUETOOTH 0x626c7565u    /* 'blue' */
#define DC_TRANSPORT_BLUETOOTH_LE 0x626c6561u /* 'blea' */
#define DC_TRANSPORT_USB 0x75736220u          /* 'usb ' */

/* One input device: its name (UTF-8, valid only during the call), its transport type (0 when
 * unknown), whether it is the default input and whether it is the computer's own microphone. */
typedef void (*dc_input_fn)(void* ctx, const char* name, uint32_t transport, bool is_default,
                            bool is_builtin_mic);

/* Calls `cb` once per input device, in the server's order, before returning; nothing when the
 * list can't be read. */
void dc_inputs(dc_input_fn cb, void* ctx);

/* 0 not determined, 1 restricted, 2 denied, 3 authorised. */
int32_t dc_mic_permission(void);

/* Asks for microphone access; true when granted (waits at most 120 s). */
bool dc_ask_mic(void);

/* True when the laptop lid is known to be closed; false when open or unknown. */
bool dc_lid_closed(void);

/* Plays the start cue (true) or the stop cue (false) on the default output; returns at once.
 * A cue still playing stops when the next one starts. */
void dc_play(bool start);

/* The default output device; 0 when there is none or it can't be read. */
uint32_t dc_output(void);

/* 1 muted, 0 not; -1 for device 0 or when it can't be read. */
int32_t dc_output_muted(uint32_t device);
/* Nothing for device 0; failures are ignored. */
void dc_set_output_muted(uint32_t device, bool muted);

/* The output volume, 0.0 to 1.0; -1.0 for device 0 or when it can't be read. */
float dc_output_volume(uint32_t device);
/* Nothing for device 0; the volume is held to 0.0 to 1.0; failures are ignored. */
void dc_set_output_volume(uint32_t device, float volume);

/* Calls `cb` with `ctx` on the main thread each time the machine wakes from sleep. Never
 * removed: `ctx` must live until the process ends. */
typedef void (*dc_wake_fn)(void* ctx);
void dc_on_wake(dc_wake_fn cb, void* ctx);

/* Calls `cb` with `ctx` on a thread of its own each time an input device is added or removed or
 * the default input changes; a burst of changes may come as one call. Never removed: `ctx` must
 * live until the process ends. Nothing is reported while the sound server can't be reached. */
typedef void (*dc_inputs_changed_fn)(void* ctx);
void dc_on_inputs_changed(dc_inputs_changed_fn cb, void* ctx);

#ifdef __cplusplus
}
#endif

#endif
