#pragma once
/* XKB's names of the physical keys ("AD01" is the key in the Q position whatever the layout).
   In C because the XKB protocol header names a member after a C++ keyword. */

#include <stdint.h>
#include <xcb/xcb.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LUMENTA_XKB_MAX_ALIASES 256

struct lumenta_xkb_key_names {
    char key[256][4];       /* by key code; all zero where the server names no key */
    unsigned alias_count;
    char alias[LUMENTA_XKB_MAX_ALIASES][4];  /* another name for ... */
    char real[LUMENTA_XKB_MAX_ALIASES][4];   /* ... this key */
};

/* Reads the core keyboard's key names and aliases. Returns 1 on success, 0 when the server
   cannot give them. XKB must have been enabled on `connection` (lumenta_enable_detectable_auto_repeat). */
int lumenta_read_xkb_key_names(xcb_connection_t* connection, struct lumenta_xkb_key_names* out);

#ifdef __cplusplus
}
#endif
