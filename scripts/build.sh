#!/usr/bin/env bash
# Installs what is missing and builds into build/ (ninja: only what changed is rebuilt).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
if [[ ! -f "$root/build/build.ninja" ]]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DLUMENTA_WERROR=ON >/dev/null
fi
ninja -C "$root/build" >&2
