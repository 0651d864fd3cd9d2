/*
 * Reads the XKB four-character key names and key aliases of the core keyboard into a caller-owned
 * fixed struct. It returns 0, with the struct left zeroed, when the extension is absent, the
 * request fails, or no key names come back.
 */
#include "lumenta/hotkey/x11_key_names.h"

#include <stdlib.h>
#include <string.h>
#include <xcb/xkb.h>

int lumenta_read_xkb_key_names(xcb_connection_t* connection, struct lumenta_xkb_key_names* out) {
    /* Zeroing first leaves unnamed key slots empty and alias_count at 0. */
    memset(out, 0, sizeof *out);
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (xkb == NULL || !xkb->present) return 0;
    const uint32_t which = XCB_XKB_NAME_DETAIL_KEY_NAMES | XCB_XKB_NAME_DETAIL_KEY_ALIASES;
    xcb_xkb_get_names_reply_t* reply =
        xcb_xkb_get_names_reply(connection, xcb_xkb_get_names(connection, XCB_XKB_ID_USE_CORE_KBD, which), NULL);
    if (reply == NULL) return 0;
    xcb_xkb_get_names_value_list_t list;
    memset(&list, 0, sizeof list);
    xcb_xkb_get_names_value_list_unpack(xcb_xkb_get_names_value_list(reply), reply->nTypes, reply->indicators,
                                        reply->virtualMods, reply->groupNames, reply->nKeys, reply->nKeyAliases,
                                        reply->nRadioGroups, reply->which, &list);
    if ((reply->which & XCB_XKB_NAME_DETAIL_KEY_NAMES) == 0 || list.keyNames == NULL) {
        free(reply);
        return 0;
    }
    /* Each name is stored at its own key code as index. Codes from 256 upward are skipped. */
    for (unsigned i = 0; i < reply->nKeys && reply->firstKey + i < 256; ++i) {
        memcpy(out->key[reply->firstKey + i], list.keyNames[i].name, 4);
    }
    if ((reply->which & XCB_XKB_NAME_DETAIL_KEY_ALIASES) != 0 && list.keyAliases != NULL) {
        /* Aliases beyond LUMENTA_XKB_MAX_ALIASES are dropped. Each alias keeps its real name at
           the same index. */
        for (unsigned i = 0; i < reply->nKeyAliases && out->alias_count < LUMENTA_XKB_MAX_ALIASES; ++i) {
            memcpy(out->real[out->alias_count], list.keyAliases[i].real, 4);
            memcpy(out->alias[out->alias_count], list.keyAliases[i].alias, 4);
            ++out->alias_count;
        }
    }
    free(reply);
    return 1;
}
