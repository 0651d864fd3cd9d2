#pragma once
/* Detectable auto-repeat for one X client. In C because the XKB protocol header names a
   member after a C++ keyword. */

#include <xcb/xcb.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Asks the server to send a held key's repeats as presses without the release that would
   otherwise precede each one. Returns 1 when the server agreed, 0 otherwise. */
int lumenta_enable_detectable_auto_repeat(xcb_connection_t* connection);

#ifdef __cplusplus
}
#endif
