/* The hl_ family: the login item (starting Quill when the user logs in).
 *
 * Plain C functions, callable from any thread. On Linux the login item is the XDG autostart
 * entry of the application ("$XDG_CONFIG_HOME/autostart/<bundle id>.desktop"). */
#ifndef QUILL_PLATFORM_NATIVE_LOGIN_AUTOSTART_H
#define QUILL_PLATFORM_NATIVE_LOGIN_AUTOSTART_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define HL_NOT_REGISTERED 0
#define HL_ENABLED 1
#define HL_REQUIRES_APPROVAL 2
#define HL_NOT_FOUND 3

/* HL_ENABLED when the entry is there and not hidden, else HL_NOT_REGISTERED. */
int32_t hl_login_status(void);

/* Adds (enable) or removes the login item; true on success. On failure, when `err` is not NULL
 * and `err_size` is not 0, the reason goes to `err`: at most err_size - 1 bytes, always
 * terminated ("unknown error" when there is none). */
bool hl_login_set(bool enable, char* err, size_t err_size);

/* Opens the folder of login items with the desktop's opener; returns at once. */
void hl_open_login_items(void);

#ifdef __cplusplus
}
#endif

#endif
