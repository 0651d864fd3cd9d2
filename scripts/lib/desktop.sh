# Sourced by run.sh, test.sh and test-binaries.sh: a virtual X display and a PulseAudio daemon for
# machines that have none (servers, CI), each stopped again by its own pid when the script exits.

_started_pids=()
_started_dirs=()

stop_started() {
  local pid
  for pid in "${_started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${_started_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
  _started_pids=()
  local d
  for d in "${_started_dirs[@]}"; do rm -rf "$d"; done
  _started_dirs=()
}

# Starts Xvfb on a free display number (1920x1080 unless a size WxH is given, 24 bits) and
# exports DISPLAY.
start_virtual_display() {
  local fdfile
  fdfile=$(mktemp)
  # -noreset: between two tests the server has no client, and a reset then would cut off the
  # next test's first connection.
  Xvfb -displayfd 3 -screen 0 "${1:-1920x1080}x24" -nolisten tcp -noreset 3>"$fdfile" >/dev/null 2>&1 &
  local xvfb=$!
  _started_pids+=("$xvfb")
  # A loaded machine can take seconds to start it: wait while it lives, up to a minute.
  local i
  for i in $(seq 1200); do
    [[ -s "$fdfile" ]] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
  done
  local n
  n=$(tr -d '[:space:]' <"$fdfile")
  rm -f "$fdfile"
  [[ -n "$n" ]] || { echo "Xvfb n'a pas démarré" >&2; return 1; }
  export DISPLAY=":$n"
  for i in $(seq 600); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "l'écran virtuel $DISPLAY ne répond pas" >&2
  return 1
}

# Starts a private PulseAudio daemon with a stereo null sink as the default output ("test_sink")
# and a mono microphone fed from another null sink ("test_mic", fed through "mic_feed").
start_sound_server() {
  local dir
  dir=$(mktemp -d /tmp/lumenta-pulse.XXXXXX)
  chmod 700 "$dir"
  _started_dirs+=("$dir")
  export XDG_RUNTIME_DIR="$dir"
  export PULSE_RUNTIME_PATH="$dir/pulse"
  export PULSE_STATE_PATH="$dir/state"
  export PULSE_SERVER="unix:$dir/pulse/native"
  # Away from D-Bus: a second server (a test's own, beside the suite's) would find the bus name
  # taken and stop at once.
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n --use-pid-file=no \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse/native" \
    --load="module-null-sink sink_name=test_sink rate=48000 channels=2" \
    --load="module-null-sink sink_name=mic_feed rate=48000 channels=1" \
    --load="module-remap-source master=mic_feed.monitor source_name=test_mic" \
    --log-target=file:"$dir/pulse.log" >/dev/null 2>&1 &
  local pulse=$!
  _started_pids+=("$pulse")
  # A minute while it lives, as for the display.
  local i
  for i in $(seq 1200); do
    kill -0 "$pulse" 2>/dev/null || break
    if pactl info >/dev/null 2>&1; then
      pactl set-default-sink test_sink
      pactl set-default-source test_mic
      return 0
    fi
    sleep 0.05
  done
  echo "le serveur de son PulseAudio n'a pas démarré : $(tail -3 "$dir/pulse.log" 2>/dev/null)" >&2
  return 1
}

# Starts a private D-Bus session with an unlocked keyring serving the Secret Service (the key
# store of the login token). The keyring is created with a throw-away password in a private home.
start_secret_service() {
  local dir
  dir=$(mktemp -d /tmp/lumenta-keyring.XXXXXX)
  _started_dirs+=("$dir")
  eval "$(dbus-launch --sh-syntax)"
  _started_pids+=("$DBUS_SESSION_BUS_PID")
  export DBUS_SESSION_BUS_ADDRESS
  (echo -n lumenta-test | HOME="$dir" XDG_DATA_HOME="$dir/data" \
    exec gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1) &
  _started_pids+=($!)
  local i
  for i in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && return 0
    sleep 0.05
  done
  echo "le trousseau (Secret Service) n'a pas démarré" >&2
  return 1
}

# What the tests need, for scripts that run them: the stand-in service's packages, a display, a
# sound server and the Secret Service, and LUMENTA_TEST_ROOT (the repository's root, given).
start_test_environment() {
  local root=$1
  local standin="$root/tools/standin"
  if [[ -f "$standin/package-lock.json" ]]; then
    local stamp="$standin/node_modules/.lumenta-ci-stamp"
    if [[ ! -f "$stamp" || "$standin/package-lock.json" -nt "$stamp" ]]; then
      (cd "$standin" && npm ci --no-audit --no-fund --loglevel=error >&2)
      touch "$stamp"
    fi
  fi
  start_virtual_display
  start_sound_server
  start_secret_service
  export LUMENTA_TEST_ROOT="$root"
}
