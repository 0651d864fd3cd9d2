#!/usr/bin/env bash
# Fetches Dear ImGui's source from Debian's own source package, pinned, into the given folder
# (the build folder's third_party/). Debian's binary package is built with 16-bit characters;
# the project builds this source with 32-bit characters and FreeType (crates/recorder-app/imgui.cmake).
# Does nothing when that version is already there.
set -euo pipefail
IMGUI_DEB_VERSION=1.86+ds-1
IMGUI_UPSTREAM=1.86
dest=${1:?usage: fetch-imgui.sh DEST}
[[ -f "$dest/imgui-$IMGUI_UPSTREAM/.lumenta-fetched" ]] && exit 0

SUDO=()
[[ $(id -u) -eq 0 ]] || SUDO=(sudo)
# Source packages of the release the machine runs, from the same mirror as its binary packages.
list=/etc/apt/sources.list.d/lumenta-src.sources
if ! apt-cache showsrc imgui 2>/dev/null | grep -qx "Version: $IMGUI_DEB_VERSION"; then
  if [[ ! -f "$list" ]]; then
    uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [[ -n "$uri" ]] || uri=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
    [[ -n "$uri" ]] || { echo "aucune source apt Debian trouvée pour imgui" >&2; exit 1; }
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$uri" "$suite" | "${SUDO[@]}" tee "$list" >/dev/null
  fi
  "${SUDO[@]}" apt-get update -qq
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq --download-only "imgui=$IMGUI_DEB_VERSION" >&2 2>/dev/null)
mkdir -p "$dest"
rm -rf "$dest/imgui-$IMGUI_UPSTREAM"
tar -xf "$work/imgui_${IMGUI_DEB_VERSION%-*}.orig.tar.xz" -C "$dest"
touch "$dest/imgui-$IMGUI_UPSTREAM/.lumenta-fetched"
