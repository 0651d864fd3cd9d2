#!/usr/bin/env bash
# The window opens with its options and closes cleanly; without OpenGL the run ends at once.
# Usage: window_shell_test.sh <case>
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

case ${1:?case} in
no-opengl)
  # -extension GLX: the X server offers no OpenGL at all.
  start_display -extension GLX
  start_lumenta
  status=$(wait_for_exit 30)
  [[ $status == 1 ]] || fail "statut $status au lieu de 1"
  grep -q '^Error: fenêtre (GLFW/OpenGL) : ' "$LUMENTA_LOG" || { cat "$LUMENTA_LOG"; fail "erreur de la couche fenêtre absente"; }
  # Nothing was started: neither the engine nor the cloud worker logged anything.
  ! grep -qE 'recorder_engine|recorder_cloud' "$LUMENTA_LOG" || fail "un thread a démarré"
  ;;
open-and-close)
  start_display
  start_window_manager
  KR_LOG=info,lumenta=debug start_lumenta
  id=$(wait_for_window)
  wm_class=$(xprop -id "$id" WM_CLASS)
  [[ $wm_class == *'"lumenta", "lumenta"'* ]] || fail "WM_CLASS : $wm_class"
  title=$(xdotool getwindowname "$id")
  [[ $title == "Korvala Companion" ]] || fail "titre : $title"
  geometry=$(xwininfo -id "$id")
  grep -q 'Width: 1200' <<<"$geometry" && grep -q 'Height: 760' <<<"$geometry" || fail "taille : $geometry"
  xprop -id "$id" -len 16 -f _NET_WM_ICON 32c _NET_WM_ICON | grep -qE '= [0-9]+, [0-9]+' || fail "pas d'icône"
  # The first source list pushed the configuration: the engine's preview capture runs.
  wait_for_log 'capture X11 démarrée' 60
  sleep 1
  if [[ -n ${SCREENSHOT:-} ]]; then screenshot "$SCREENSHOT"; fi
  request_close "$id"
  status=$(wait_for_exit 20)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  # Every thread of ours was joined before the process ended; GLib's own (the key store's D-Bus
  # client: gmain, gdbus, pool) live as long as the process, and so does the thread sanitizer's
  # runtime thread, started with the process and named like it.
  threads=$(sed -n 's/.*fenêtre fermée threads="\([^"]*\)".*/\1/p' "$LUMENTA_LOG")
  ours=$(tr ',' '\n' <<<"$threads" | grep -vxE 'gmain|gdbus|pool(-[0-9]+)?' | paste -sd, -)
  expected=lumenta
  [[ ${LUMENTA_SANITIZE:-} != *thread* ]] || expected=lumenta,lumenta
  [[ $ours == "$expected" ]] || fail "des threads restent : $threads"
  ;;
*) fail "cas inconnu $1" ;;
esac
echo "ok"
