/* The hn_ family: user notifications.
 *
 * Plain C functions, callable from any thread; strings are UTF-8. On Linux they go to the
 * desktop's notification server (org.freedesktop.Notifications) through libnotify. There is no
 * permission to ask for there: a session with a notification server shows notifications. */
#ifndef QUILL_PLATFORM_NATIVE_NOTIFICATIONS_H
#define QUILL_PLATFORM_NATIVE_NOTIFICATIONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Permission codes. */
#define HN_NOT_DETERMINED 0
#define HN_DENIED 1
#define HN_AUTHORIZED 2
#define HN_PROVISIONAL 3
#define HN_EPHEMERAL 4
#define HN_UNKNOWN (-1)

/* Prepares notifications once; later calls change nothing. */
void hn_setup(void);

/* The permission code: HN_AUTHORIZED when a notification server answers within 2 s, else
 * HN_UNKNOWN. Blocks its caller for up to 2 s, so it is never called on the main thread. */
int32_t hn_status(void);

/* Asks for permission to show notifications; returns at once. */
void hn_request_permission(void);

/* Shows the to-do digest notification with a title and a plain-text body, replacing the one
 * shown before. Returns at once; a failure is not reported. */
void hn_notify(const char* title, const char* body);

#ifdef __cplusplus
}
#endif

#endif
