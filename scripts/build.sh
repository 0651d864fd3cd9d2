#!/usr/bin/env bash
# Installs what is missing and builds into build/ (ninja: only what changed is rebuilt).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"

# The window's Saira cuts come from npm; fetch them again only when the lock changed.
fonts="$root/assets/fonts"
stamp="$fonts/node_modules/.lumenta-ci-stamp"
if [[ ! -f "$stamp" || "$fonts/package-lock.json" -nt "$stamp" ]]; then
  (cd "$fonts" && npm ci --no-audit --no-fund --loglevel=error >&2)
  touch "$stamp"
fi

# Dear ImGui from Debian's source package, pinned, into the build folder.
"$root/scripts/fetch-imgui.sh" "$root/build/third_party"

if [[ ! -f "$root/build/build.ninja" ]]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DLUMENTA_WERROR=ON >/dev/null
fi
ninja -C "$root/build" >&2
