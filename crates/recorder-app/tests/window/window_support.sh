# Sourced by the window's process tests: a private Xvfb with openbox, the window started and
# found by its WM_CLASS, real pointer clicks and screenshots. Everything started is stopped by pid
# when the test exits.
set -euo pipefail

LUMENTA=${LUMENTA:?the lumenta executable}
WORK=$(mktemp -d /tmp/lumenta-window-test.XXXXXX)
_pids=()

# A started pid counts only while it is still this script's child: once it has ended, its number is
# free, and pid numbers wrap within a minute or two of a busy suite (32768 here), so the number may
# by now be another test's openbox, Xvfb or lumenta.
is_our_child() {
  local ppid
  ppid=$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ') || return 1
  [[ "$ppid" == "$$" ]]
}

# Sanitized builds: the reports of every process the test starts land in files of its folder, so
# that one raised at teardown, whose status nobody reads, fails the test too.
if [[ -n ${LUMENTA_SANITIZE:-} ]]; then
  for _options in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    export "$_options=${!_options:+${!_options}:}log_path=$WORK/sanitizer-report"
  done
fi

cleanup() {
  local status=$? pid all=() reports=()
  # A started pid may be a subshell waiting for its program (start_lumenta): its children are
  # stopped with it, or a failed test would leave lumenta running.
  for pid in "${_pids[@]}"; do
    is_our_child "$pid" || continue
    all+=($(pgrep -P "$pid" 2>/dev/null || true) "$pid")
  done
  for pid in "${all[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${all[@]}"; do
    for _ in $(seq 40); do kill -0 "$pid" 2>/dev/null || continue 2; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
  [[ $(type -t stop_started) != function ]] || stop_started
  reports=("$WORK"/sanitizer-report.*)
  if [[ -e ${reports[0]} ]]; then
    cat "${reports[@]}" >&2
    echo "ÉCHEC : rapport du sanitizer" >&2
    status=1
  fi
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT

# LUMENTA_TEST_KEEP_DIR: where a failed test's folder (logs, pictures) is kept.
fail() {
  echo "ÉCHEC : $*" >&2
  if [[ -n ${LUMENTA_TEST_KEEP_DIR:-} ]]; then
    local kept
    kept="$LUMENTA_TEST_KEEP_DIR/$(date +%H%M%S)-$(basename "$0" .sh)-$$"
    mkdir -p "$kept" && cp -r "$WORK/." "$kept/" 2>/dev/null || true
  fi
  exit 1
}

# A private display; extra arguments go to Xvfb (e.g. -extension GLX). XVFB_PID is its server.
start_display() {
  local fdfile="$WORK/displayfd"
  : >"$fdfile"
  # -noreset: a server resets when its last client leaves (here xdpyinfo, just below), and a client
  # that connects during the reset, openbox most often, is cut off before the server answers it:
  # on a busy machine the reset lasts long enough to hit.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset "$@" 3>"$fdfile" >/dev/null 2>&1 &
  local xvfb=$!
  _pids+=("$xvfb")
  XVFB_PID=$xvfb
  # A minute while it lives: a loaded machine can take seconds to start it.
  for _ in $(seq 1200); do [[ -s "$fdfile" ]] && break; kill -0 "$xvfb" 2>/dev/null || break; sleep 0.05; done
  [[ -s "$fdfile" ]] || fail "Xvfb n'a pas démarré"
  export DISPLAY=":$(tr -d '[:space:]' <"$fdfile")"
  for _ in $(seq 600); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "l'écran $DISPLAY ne répond pas"
}

start_window_manager() {
  local pid
  # openbox writes its own messages to standard output.
  openbox --sm-disable >"$WORK/openbox.err" 2>&1 &
  pid=$!
  _pids+=("$pid")
  # A minute: beside the whole suite and busy loops, openbox once took longer than ten seconds.
  for _ in $(seq 1200); do
    wmctrl -m >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$WORK/openbox.err" >&2; fail "openbox s'est arrêté au démarrage"; }
    sleep 0.05
  done
  cat "$WORK/openbox.err" >&2
  fail "openbox n'a pas démarré"
}

# Starts lumenta with a settings file and log of its own; LUMENTA_PID and LUMENTA_LOG are set.
start_lumenta() {
  LUMENTA_LOG="$WORK/lumenta.log"
  : "${KR_SETTINGS_FILE:=$WORK/settings.txt}"
  export KR_SETTINGS_FILE
  rm -f "$WORK/status"
  # The subshell keeps lumenta's exit status, which a later $(…) could not wait for.
  ( status=0; NO_COLOR=1 "$LUMENTA" "$@" >"$WORK/lumenta.out" 2>"$LUMENTA_LOG" || status=$?; echo "$status" >"$WORK/status" ) &
  LUMENTA_PID=$!
  _pids+=("$LUMENTA_PID")
}

# Waits for the window of class "lumenta" and prints its id.
wait_for_window() {
  local id
  for _ in $(seq 600); do
    id=$(xdotool search --classname '^lumenta$' 2>/dev/null | head -1 || true)
    if [[ -n "$id" ]] && xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable'; then echo "$id"; return 0; fi
    [[ -s "$WORK/status" ]] && { cat "$LUMENTA_LOG" >&2; fail "lumenta s'est arrêté"; }
    sleep 0.1
  done
  cat "$LUMENTA_LOG" >&2
  fail "aucune fenêtre de classe lumenta"
}

# Waits for a line matching the pattern in the given log, up to the given seconds.
wait_for_line() {
  local log=$1 pattern=$2 seconds=${3:-60}
  for _ in $(seq $((seconds * 10))); do
    grep -q -- "$pattern" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$log" >&2
  fail "pas de ligne « $pattern » dans $log"
}

# Waits until a window has shown a frame drawn after the first line matching `pattern` of its log
# (run with KR_LOG including lumenta::window=trace). Until then, on a loaded machine, it may still
# show nothing or an older layout, and a click lands where that layout had something else: ImGui
# finds what is under the pointer from the frame before.
wait_for_shown_after() {
  local log=$1 pattern=$2 seconds=${3:-60}
  for _ in $(seq $((seconds * 10))); do
    awk -v p="$pattern" 'index($0, p) { seen = 1; next } seen && /image présentée/ { found = 1; exit } END { exit !found }' \
      "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$log" >&2
  fail "aucune image montrée après « $pattern » dans $log"
}

# Waits for a line of lumenta's own log.
wait_for_log() { wait_for_line "$LUMENTA_LOG" "$@"; }

# The window manager's close request (WM_DELETE_WINDOW).
request_close() { wmctrl -i -c "$1"; }

# Waits for lumenta to end and prints its exit status.
wait_for_exit() {
  local seconds=${1:-30}
  for _ in $(seq $((seconds * 20))); do
    if [[ -s "$WORK/status" ]]; then
      cat "$WORK/status"
      return 0
    fi
    sleep 0.05
  done
  fail "lumenta ne s'est pas arrêté en ${seconds} s"
}

# Clicks at a point of the window (window coordinates).
click_at() {
  local id=$1 x=$2 y=$3
  xdotool mousemove --window "$id" "$x" "$y" sleep 0.1 click 1
}

screenshot() { import -window root "$1"; }

# Maps a small window at the right of the screen, clear of lumenta's, and gives it the focus.
focus_another_window() {
  local other=""
  xmessage -geometry +1500+40 autre >/dev/null 2>&1 &
  _pids+=($!)
  for _ in $(seq 100); do
    other=$(xdotool search --name '^xmessage$' 2>/dev/null | head -1 || true)
    [[ -n $other ]] && break
    sleep 0.1
  done
  [[ -n $other ]] || fail "pas d'autre fenêtre"
  xdotool windowactivate --sync "$other"
}

# A sound server of the test's own, with the suite's devices and silent: the suite's server is
# shared with tests that play tones, and the level meters, drawn with whatever frame the window
# draws next, would then differ between two pictures a test compares.
start_quiet_sound_server() {
  source "${LUMENTA_TEST_ROOT:?the repository root}/scripts/lib/desktop.sh"
  start_sound_server || fail "pas de serveur de son pour ce test"
}

# Plays a tone into the default output (the game sound) and the microphone feed until the end.
play_tones() {
  local sink
  for sink in @DEFAULT_SINK@ mic_feed; do
    sox -n -t raw -r 48000 -c 2 -e signed -b 16 - synth 600 sine 440 vol 0.5 2>/dev/null |
      pacat --device="$sink" --rate=48000 --channels=2 --format=s16le &
    _pids+=($!)
  done
}

# Waits until the engine has applied its n-th configuration (REC is enabled only when idle).
wait_for_configured() {
  for _ in $(seq 600); do
    (($(grep -c 'from=Configuring to=Idle' "$LUMENTA_LOG" 2>/dev/null || true) >= $1)) && return 0
    sleep 0.1
  done
  cat "$LUMENTA_LOG" >&2
  fail "configuration $1 jamais appliquée"
}

# The pid of lumenta itself (LUMENTA_PID is the subshell that waits for it).
lumenta_pid() { pgrep -P "$LUMENTA_PID" | head -1; }

# Starts the stand-in service (tools/standin) and exports KR_API_URL, KR_WEB_URL and STANDIN_CONTROL.
start_standin() {
  local root=${LUMENTA_TEST_ROOT:?the repository root}
  node "$root/tools/standin/server.js" --port 0 "$@" >"$WORK/standin.out" 2>"$WORK/standin.err" &
  _pids+=($!)
  for _ in $(seq 200); do [[ -s "$WORK/standin.out" ]] && break; sleep 0.05; done
  local line
  line=$(head -1 "$WORK/standin.out")
  [[ -n $line ]] || { cat "$WORK/standin.err" >&2; fail "le service de test n'a pas démarré"; }
  # One jq: on a loaded machine each python3 start took 10 to 15 s.
  IFS=$'\t' read -r KR_API_URL KR_WEB_URL STANDIN_CONTROL < <(jq -r '[.api, .web, .control] | @tsv' <<<"$line")
  export KR_API_URL KR_WEB_URL STANDIN_CONTROL
}

# Creates a user of the stand-in with the given login token.
standin_user() {
  curl -sf -X POST "$STANDIN_CONTROL/users" -H 'content-type: application/json' \
    -d "{\"username\":\"$1\",\"token\":\"$2\"}" >/dev/null || fail "utilisateur $1 non créé"
}

# True while the window is mapped.
window_viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable'; }

# The stand-in's control interface and state, and the host's own requests to the service.
control() { curl -sf -X "$1" -H 'content-type: application/json' ${3:+-d "$3"} "$STANDIN_CONTROL$2"; }
state() { control GET /state; }
# Waits until the jq expression over the service's state is true.
wait_for_state() {
  local expr=$1 seconds=${2:-60}
  for _ in $(seq $((seconds * 5))); do
    [[ $(state | jq -r "$expr") == true ]] && return 0
    sleep 0.2
  done
  state | jq . >&2
  cat "$LUMENTA_LOG" >&2
  fail "état attendu : $expr"
}
# A host request to the service, as the host's cloud worker sends it.
host_action() {
  curl -sf -X POST -H "authorization: Bearer $HOST_TOKEN" -H 'content-type: application/json' \
    -d "${2:-{\}}" "$API/capture-sessions/$SESSION_ID/$1" >/dev/null || fail "action $1 refusée"
}

# Measured on the drawn window (1200 × 760). The session panel's "Créer une session" is the
# rightmost button of its last body, just above the record panel (the bottom 76). The dialogs'
# cards are centred, their items placed from the card's top (stripe 4, margin 24, items 12 apart):
# the publish card's title field and its "Publier" button.
create_x=$((1200 - 12 - 20))
create_y=$((760 - 76 - 10 - 17))
publish_title_x=600
publish_title_y=388
publish_button_x=766
publish_button_y=509

# Host window, a session, a guest, a stopped take: the publish dialog is up with its title field
# focused. WINDOW_ID and ana_id (the host's user id) are set.
# HOST_NAME and GUEST_NAME name the players.
reach_publish_dialog() {
  start_standin --start-lead-ms 1500 --stop-lead-ms 300
  API=$KR_API_URL
  local ana bo_token code
  ana=$(control POST /users "$(jq -n --arg u "${HOST_NAME:-ana}" '{username: $u, token: "t-ana"}')")
  ana_id=$(jq -r .user.id <<<"$ana")
  bo_token=$(control POST /users "$(jq -n --arg u "${GUEST_NAME:-bo}" '{username: $u}')" | jq -r .token)
  HOST_TOKEN=$(control POST /tokens "{\"userId\":\"$ana_id\"}" | jq -r .token)
  mkdir -p "$WORK/host/Videos" "$WORK/guest/Videos"

  HOME="$WORK/host" KR_TOKEN=t-ana KR_LOG=info,lumenta::window=trace KR_MARKER_KEY=ctrl+alt+KeyM start_lumenta
  WINDOW_ID=$(wait_for_window)
  wait_for_log "Connecté à Korvala : ${HOST_NAME:-ana}" 60
  wait_for_log 'capture X11 démarrée' 60
  wait_for_shown_after "$LUMENTA_LOG" 'capture X11 démarrée'
  sleep 1

  click_at "$WINDOW_ID" "$create_x" "$create_y"
  wait_for_state '.sessions | length == 1' 30
  SESSION_ID=$(state | jq -r '.sessions[0].id')
  code=$(state | jq -r '.sessions[0].inviteCode')

  HOME="$WORK/guest" KR_TOKEN=$bo_token NO_COLOR=1 \
    "$LUMENTA" --join-session "$code" >"$WORK/guest.out" 2>"$WORK/guest.err" &
  _pids+=($!)
  wait_for_state '[.sessions[0].participants[] | select(.isHost | not) | .isReady] == [true]' 60

  host_action start
  wait_for_state '[.sessions[0].participants[].captureOriginMs | . != null] == [true, true]' 60
  sleep 2
  host_action stop
  wait_for_state '[.sessions[0].participants[].captureDurationSeconds | . != null] == [true, true]' 60
  sleep 1.5
  click_at "$WINDOW_ID" "$publish_title_x" "$publish_title_y"
  sleep 0.3
}
