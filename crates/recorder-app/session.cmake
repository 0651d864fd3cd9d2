# Capture-session controller and the headless session modes.
