#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Does nothing when every package is already there; uses sudo only when not root.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg libyuv-dev
  libglfw3-dev libgl-dev libfreetype-dev libfontconfig-dev libgl1-mesa-dri libglx-mesa0
  libx11-dev libxrandr-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-damage0-dev libxcb-composite0-dev
  libxcb-xtest0-dev libxcb-xkb-dev libxau-dev
  libpulse-dev pulseaudio pulseaudio-utils sox
  libsecret-1-dev gnome-keyring dbus dbus-x11
  nlohmann-json3-dev libcurl4-openssl-dev libfmt-dev libsoxr-dev
  libstb-dev libssl-dev libcpp-httplib-dev libgtest-dev libgmock-dev
  xvfb xauth x11-utils x11-xserver-utils x11-xkb-utils xkb-data xdotool xclip wmctrl jq imagemagick openbox xdg-utils
  fonts-dejavu-core fonts-jetbrains-mono fonts-noto-cjk fonts-noto-color-emoji nodejs curl ca-certificates
)
# A build with Debian's clang (CXX=clang++) needs the compiler itself.
[[ ${CXX:-} == clang* ]] && PACKAGES+=(clang)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=()
[[ $(id -u) -eq 0 ]] || SUDO=(sudo)
echo "installation des paquets : ${missing[*]}" >&2
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
