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

# LUMENTA_BUILD_DIR picks another build directory (e.g. one per sanitizer, with LUMENTA_SANITIZE).
build="${LUMENTA_BUILD_DIR:-$root/build}"

# Dear ImGui from Debian's source package, pinned, into the build folder.
"$root/scripts/fetch-imgui.sh" "$build/third_party"

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DLUMENTA_WERROR=ON ${LUMENTA_SANITIZE:+-DLUMENTA_SANITIZE=$LUMENTA_SANITIZE} >/dev/null
fi
ninja -C "$build" >&2
