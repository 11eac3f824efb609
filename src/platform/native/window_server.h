/* The ws_ family: the focused application and text field, text around the caret, password
 * fields, the clipboard's change count, giving the focus back, and the overlay window settings.
 *
 * Plain C functions: text in and out as NUL-terminated UTF-8; a returned string is a heap copy
 * the caller frees with free(); a returned element holds a reference the caller drops with
 * ws_release_element(); booleans are ints (0 false). On Linux the frontmost application is the
 * X11 active window's process, text fields are reached through AT-SPI, and text offsets and
 * ranges count characters (code points) except where a byte offset is stated. The window
 * functions take a GtkWindow* and run on the GTK main thread. */
#ifndef QUILL_PLATFORM_NATIVE_WINDOW_SERVER_H
#define QUILL_PLATFORM_NATIVE_WINDOW_SERVER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An accessible element of some application's window (reference-counted). */
typedef struct ws_element ws_element;

/* Keeps the window above others on every workspace, out of the task bar, pager and window
 * cycling. NULL does nothing. */
void ws_float_overlay(void* gtk_window);

/* Turns the window into a panel that floats above full-screen windows without ever taking the
 * focus (non-focusable, above, sticky, utility type). 2: done, and the window manager announces
 * the above state (a click on the panel leaves the other application active); 1: done, but no
 * window manager confirms the above state; 0: not an X11 GTK window (or NULL): at most kept
 * above. */
int ws_full_screen_panel(void* gtk_window);

/* Whether pointer events pass through the window (an empty input shape). NULL does nothing. */
void ws_set_click_through(void* gtk_window, int on);

/* Shows the window on top of the others without activating it. NULL does nothing. */
void ws_order_front_regardless(void* gtk_window);

/* Process id of the active window's application; 0 when there is none. */
pid_t ws_frontmost_pid(void);

/* Counts the changes of owner of the CLIPBOARD selection seen since the first call (this
 * process's own writes included); comparing two readings tells whether anyone wrote between. */
int64_t ws_clipboard_count(void);

/* The same for the PRIMARY selection (the text last selected, which some terminals paste). */
int64_t ws_primary_count(void);

/* Gives the focus to the topmost window of another application. */
void ws_deactivate_app(void);

/* Selects `text` when it stands just before the caret of the focused field (no selection there);
 * otherwise changes nothing. */
int ws_select_before_caret(const char* text);

/* The active application's identifier (_GTK_APPLICATION_ID, else the WM_CLASS class) copied into
 * `buf`; 0 when there is none or it does not fit (the terminating NUL counts). */
int ws_frontmost_bundle_id(char* buf, size_t len);

/* The same with the application's name (accessibility name, else WM_CLASS class, else the
 * process's command name). */
int ws_frontmost_app_name(char* buf, size_t len);

/* Whether the focused element is a password field. */
int ws_focused_is_secure(void);

/* Whether the front window is a terminal's: its window names say so, a shell runs as a child of
   its process, or its focused element's accessible role is a terminal. */
int ws_focused_is_terminal(void);

/* The focused field's text, and in `caret_offset` the caret's offset in UTF-8 bytes, left at -1
 * when there is a selection or the caret can't be read. NULL for a password field or when the
 * focused element has no text. */
char* ws_focused_text(int64_t* caret_offset);

/* The focused field's selected text with `status` 1. NULL with `status` 1: a text field with
 * nothing selected; NULL with `status` 0: the element can't tell. */
char* ws_selected_text(uint8_t* status);

/* The focus now: `pid` gets the active application's pid, `location`/`length` the focused
 * element's selection (or caret, length 0), all bits set / 0 when none was read. Returns the
 * focused element when it belongs to the active application, else NULL. */
ws_element* ws_focus_target(pid_t* pid, uint64_t* location, uint64_t* length);

/* Whether the active application has `pid` and, when `element` is given, it still has the
 * focus. */
int ws_focus_is(pid_t pid, const ws_element* element);

/* Activates the topmost window of that process; 0 when it has none or has ended. */
int ws_activate(pid_t pid);

/* Gives the element the focus again, raising its window, and restores the selection (location
 * with its top bit clear) or caret (length 0). 0 when the element is gone. */
int ws_refocus_element(ws_element* element, uint64_t location, uint64_t length);

/* Drops the caller's reference. NULL does nothing. */
void ws_release_element(ws_element* element);

/* Asks the desktop to turn its accessibility on for every application (the session's
 * org.a11y.Status IsEnabled); 1 when the request was taken. */
int ws_request_accessibility(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILL_PLATFORM_NATIVE_WINDOW_SERVER_H */
