#include "lumenta/hotkey/quit_menu_item.hpp"

#include "recorder_core/log.hpp"

namespace lumenta::hotkey {

// The flag is set on the first call, before logging, so later calls return at once.
void rewire_quit_menu_item(bool& quit_menu_patched) {
    if (quit_menu_patched) return;
    quit_menu_patched = true;
    recorder_core::log::debug("lumenta::quit", QUIT_ITEM_MISSING);
}

}  // namespace lumenta::hotkey
