/*
 * Enables XKB detectable auto-repeat for one connection. It first negotiates the XKB extension,
 * then sets the per-client flag on the core keyboard. It returns 0 when the extension is
 * unsupported.
 */
#include "lumenta/hotkey/x11_auto_repeat.h"

#include <stdlib.h>
#include <xcb/xkb.h>

int lumenta_enable_detectable_auto_repeat(xcb_connection_t* connection) {
    xcb_xkb_use_extension_reply_t* use = xcb_xkb_use_extension_reply(
        connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), NULL);
    const int supported = use != NULL && use->supported;
    free(use);
    if (!supported) return 0;
    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    xcb_xkb_per_client_flags_reply_t* flags = xcb_xkb_per_client_flags_reply(
        connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), NULL);
    /* Success is read from the flag value in the reply, not from a reply merely arriving. A null
       reply counts as 0. */
    const int enabled = flags != NULL && (flags->value & flag) != 0;
    free(flags);
    return enabled;
}
