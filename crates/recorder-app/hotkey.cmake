# Global marker hotkey: shortcut text and labels, X11 key grabs, presses.
