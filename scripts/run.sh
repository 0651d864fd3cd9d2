#!/usr/bin/env bash
# Runs lumenta with the given arguments, after installing what is missing and building.
# Without a display or a sound server (a server, a fresh machine) it starts a virtual display and
# a PulseAudio daemon for the run, so that `--record` records something real anywhere.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh"
source "$root/scripts/lib/desktop.sh"
trap stop_started EXIT
if [[ -z "${DISPLAY:-}" ]] || ! xdpyinfo >/dev/null 2>&1; then
  start_virtual_display
fi
if ! pactl info >/dev/null 2>&1; then
  start_sound_server
fi
status=0
"$root/build/lumenta" "$@" || status=$?
exit "$status"
