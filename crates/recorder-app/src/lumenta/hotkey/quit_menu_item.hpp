#pragma once
// The application menu's Quit item. On X11 no window has an application menu, so there is no
// item whose shortcut could be sent through the window's close request; the desktop's own
// close shortcut already goes through it.

namespace lumenta::hotkey {

inline constexpr const char* QUIT_ITEM_MISSING =
    "pas de menu d'application : la fermeture du bureau passe par la demande de fermeture";

// Runs once per process: `quit_menu_patched` is set before the attempt, and a second call does
// nothing. Finds no item on X11 and logs that at DEBUG (target lumenta::quit).
void rewire_quit_menu_item(bool& quit_menu_patched);

}  // namespace lumenta::hotkey
