/* The dc_ family, audio-device part: the input devices, the microphone permission and the lid.
 *
 * Plain C functions, callable from any thread. On Linux the devices are the sound server's
 * sources that are not monitors of an output; there is no microphone permission model, so the
 * permission reads as authorised. */
#ifndef QUILL_PLATFORM_NATIVE_DC_H
#define QUILL_PLATFORM_NATIVE_DC_H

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

#ifdef __cplusplus
}
#endif

#endif
