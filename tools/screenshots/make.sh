#!/usr/bin/env bash
# Makes every picture of docs/screenshots/ from the current build: a private Xvfb with openbox,
# PulseAudio playing tones into the game sound and the microphone, a moving test picture beside the
# window, the stand-in service, and one lumenta window driven by real clicks from signed out to a
# published take whose upload is held in flight. Guests are played through the service's API.
# Usage: tools/screenshots/make.sh [build dir, default build/]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-build}
[[ $build == /* ]] || build="$root/$build"
export LUMENTA="$build/lumenta"
[[ -x $LUMENTA ]] || { echo "pas d'exécutable $LUMENTA : lancez d'abord scripts/build.sh" >&2; exit 1; }
export LUMENTA_TEST_ROOT="$root"
out="$root/docs/screenshots"

standin="$root/tools/standin"
if [[ ! -d "$standin/node_modules" ]]; then
  (cd "$standin" && npm ci --no-audit --no-fund --loglevel=error >&2)
fi

source "$root/scripts/lib/desktop.sh"
source "$root/crates/recorder-app/tests/window/window_support.sh"
trap 'cleanup; stop_started' EXIT

# The pictures show the player's folders: a fixed home keeps them the same from run to run.
home=/tmp/lumenta-screenshots-home
rm -rf "$home"
mkdir -p "$home/Videos" "$WORK/bin" "$WORK/shots"
_started_dirs+=("$home")

start_display
start_window_manager
start_sound_server
start_secret_service
start_standin --start-lead-ms 1500 --stop-lead-ms 300
API=$KR_API_URL
unset KR_TOKEN KR_PROFILE KR_SENTRY_DSN KR_MARKER_KEY

log() { echo "[$(date +%T)] $*" >&2; }

# The window is 1200 × 760: the record panel takes the bottom 76, the session panel's buttons sit
# at the right end of its last body just above it, REC at the panel's left.
W=1200
H=760
panel_bottom=$((H - 76))
right_button_x=$((W - 12 - 20))
last_body_button_y=$((panel_bottom - 10 - 17))
REC_X=170
REC_Y=722
MARKER_X=420           # the marker button starts 18 right of the 300-wide STOP
BUG_X=1062             # "Signaler un bug", left of the status chip
BUG_Y=28
PUBLISH_TITLE_X=600    # the publish card's title field and its "Publier"
PUBLISH_TITLE_Y=388
PUBLISH_X=766
PUBLISH_Y=509
QUIT_AFTER_X=724       # the quit card's "Quitter à la fin"
QUIT_AFTER_Y=439
KEEP_OPEN_X=$((W - 20 - 40))  # the banner's "Ne pas fermer", at its right end
KEEP_OPEN_Y=$((panel_bottom - 32))

# "r g b" of a pixel of the window.
pixel() {
  import -window "$id" -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null |
    sed -n 's/.*(\([0-9.]*\),\([0-9.]*\),\([0-9.]*\).*/\1 \2 \3/p' | head -1 | awk '{printf "%d %d %d\n", $1, $2, $3}'
}
# Waits until the pixel has (or, with "not", no longer has) the colour.
wait_for_pixel() {
  local x=$1 y=$2 rgb=$3 negate=${4:-} seconds=${5:-20}
  for _ in $(seq $((seconds * 5))); do
    local got
    got=$(pixel "$x" "$y")
    if [[ -z $negate && $got == "$rgb" ]] || [[ -n $negate && $got != "$rgb" ]]; then return 0; fi
    sleep 0.2
  done
  fail "pixel ($x,$y) : $(pixel "$x" "$y"), attendu ${negate:+autre que }$rgb"
}
# Toasts live 6 s: a picture waits for the last one to have gone.
toast_at=0
toasted() { toast_at=$(date +%s.%N); }
wait_toasts_gone() {
  local left
  left=$(python3 -c "import sys,time; print(max(0.0, float(sys.argv[1]) + 6.5 - time.time()))" "$toast_at")
  sleep "$left"
}
shot() {
  # The pointer off the window (no hover, no hover text), time for the last change to be on
  # screen, then the window alone.
  xdotool mousemove 1910 1070
  sleep 0.5
  import -window "$id" "$WORK/shots/$1"
  log "$1"
}
# A guest's call to the service (guests are played through the API).
guest() {
  local token=$1 path=$2 body=${3:-{\}}
  curl -sf -X POST -H "authorization: Bearer $token" -H 'content-type: application/json' -d "$body" "$API$path" \
    >/dev/null || fail "invité : $path refusé"
}
new_user() { control POST /users "$(jq -nc --arg n "$1" '{username: $n}')"; }

# The scripted browser follows the sign-in page's redirect to the loopback callback.
cat >"$WORK/bin/xdg-open" <<EOF
#!/bin/sh
case "\$1" in
*/companion/authorize*) exec curl -s -L -o /dev/null "\$1" ;;
esac
EOF
chmod +x "$WORK/bin/xdg-open"

ana_id=$(new_user ana | jq -r .user.id)
control POST /settings "{\"signInUserId\":\"$ana_id\",\"nextInviteCode\":\"K7PQ2M\"}" >/dev/null
HOST_TOKEN=$(control POST /tokens "{\"userId\":\"$ana_id\"}" | jq -r .token)

# A moving picture beside the window, in the captured display, and tones in both inputs.
ffplay -loglevel quiet -an -f lavfi -i "testsrc2=size=680x680:rate=30" -noborder -left 1230 -top 20 &
_pids+=($!)
play_tones

printf 'marker_shortcut = control+alt+KeyM\n' >"$WORK/settings.txt"
KR_SETTINGS_FILE="$WORK/settings.txt" PATH="$WORK/bin:$PATH" HOME="$home" \
  KR_LOG=info,lumenta=debug,recorder_engine=debug start_lumenta
id=$(wait_for_window)
wait_for_log 'capture X11 démarrée' 60
wait_for_configured 1
xdotool windowmove "$id" 0 0
# The preview takes pictures only while the window has the focus.
xdotool windowactivate --sync "$id"
empty_preview=$(pixel 760 200)
wait_for_pixel 760 200 "$empty_preview" not 30
sleep 1

# Signed out, idle: the settings column with the marker shortcut, the preview and the meters.
shot window-signed-out.png

# Sign-in through the browser: the session panel's only button.
click_at "$id" "$right_button_x" "$last_body_button_y"
wait_for_log 'Connecté à Korvala : ana' 60
toasted

# A local recording: REC, then STOP once the sign-in toast has gone.
click_at "$id" "$REC_X" "$REC_Y"
wait_for_log 'to=Recording' 30
wait_toasts_gone
shot window-recording.png
click_at "$id" "$REC_X" "$REC_Y"
wait_for_log 'Enregistré : ' 60
toasted
wait_toasts_gone
shot window-idle.png

# Maximised on the 1920 × 1080 screen: the whole layout at the new size; then back to 1200 × 760.
wmctrl -i -r "$id" -b add,maximized_vert,maximized_horz
for _ in $(seq 100); do [[ $(xwininfo -id "$id" | awk '/Width:/ {print $2}') == 1920 ]] && break; sleep 0.1; done
sleep 1.5
shot window-maximised.png
wmctrl -i -r "$id" -b remove,maximized_vert,maximized_horz
for _ in $(seq 100); do [[ $(xwininfo -id "$id" | awk '/Width:/ {print $2}') == "$W" ]] && break; sleep 0.1; done
xdotool windowmove "$id" 0 0
sleep 1

# The source list open over the settings column, in the menu's margin and stroke.
click_at "$id" 76 130
sleep 1
import -window "$id" "$WORK/shots/settings-source-list.png"
log settings-source-list.png
xdotool windowactivate --sync "$id"
xdotool key Escape
sleep 0.5

# The bug-report dialog from the top bar; its backdrop darkens REC's red.
xdotool mousemove --window "$id" "$BUG_X" "$BUG_Y"
sleep 0.3
rec_red=$(pixel 60 722)
click_at "$id" "$BUG_X" "$BUG_Y"
wait_for_pixel 60 722 "$rec_red" not
dimmed=$(pixel 60 722)
shot bug-report-dialog.png
# Keys reach the focused window only (through XTEST).
xdotool windowactivate --sync "$id"
xdotool key Escape
wait_for_pixel 60 722 "$dimmed" not

# A session: "Créer une session", then a guest joins and gets ready.
click_at "$id" "$right_button_x" "$last_body_button_y"
wait_for_state '.sessions | length == 1' 30
SESSION_ID=$(state | jq -r '.sessions[0].id')
code=$(state | jq -r '.sessions[0].inviteCode')
guests=()
join() {
  local token
  token=$(new_user "$1" | jq -r .token)
  guest "$token" /capture-sessions/join "{\"inviteCode\":\"$code\"}"
  guest "$token" "/capture-sessions/$SESSION_ID/ready" '{"ready":true}'
  guests+=("$token")
}
join bo
wait_for_state '[.sessions[0].participants[] | select(.isHost | not) | .isReady] == [true]' 30
sleep 1.5  # the window follows the session every second
shot session-panel-lobby.png

# Players from elsewhere: Cyrillic, Japanese and an emoji.
join "Привет"
join "日本語プレイヤー"
join "Zoë 🎮"
wait_for_state '[.sessions[0].participants[] | select(.isHost | not) | .isReady] == [true, true, true, true]' 30

# The take: REC for everyone, the guests report their start, two markers from the button.
click_at "$id" "$REC_X" "$REC_Y"
wait_for_state '.sessions[0].status == "recording"' 30
start_at=$(state | jq -r '.sessions[0].startAtMs')
for token in "${guests[@]}"; do
  guest "$token" "/capture-sessions/$SESSION_ID/report" "{\"originMs\":$start_at}"
done
wait_for_state '[.sessions[0].participants[].captureOriginMs | . != null] | all' 30
sleep 1
click_at "$id" "$MARKER_X" "$REC_Y"
wait_for_state '(.markers | length) == 1' 20
sleep 1.5
click_at "$id" "$MARKER_X" "$REC_Y"
wait_for_state '(.markers | length) == 2' 20
toasted
wait_toasts_gone
shot session-list-take.png

# STOP: the guests report their durations; the publish dialog opens for the host.
click_at "$id" "$REC_X" "$REC_Y"
wait_for_state '.sessions[0].status == "stopped"' 30
for token in "${guests[@]}"; do
  guest "$token" "/capture-sessions/$SESSION_ID/report" "{\"originMs\":$start_at,\"durationSeconds\":9}"
done
wait_for_log 'Enregistré : ' 30
toasted
wait_toasts_gone
shot publish-dialog.png

# A title in several scripts pasted into the dialog, then "Publier"; the host's upload is held
# by the service.
control POST /faults '{"pathPrefix":"/tus/uploads/","method":"PATCH","delayMs":25000}' >/dev/null
click_at "$id" "$PUBLISH_TITLE_X" "$PUBLISH_TITLE_Y"
sleep 0.3
printf %s 'Scrim 日本語 🎮 Ωμέγα Привет' | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
_pids+=($!)
sleep 0.3
xdotool key --clearmodifiers ctrl+v
sleep 0.8
shot publish-dialog-mixed-title.png
click_at "$id" "$PUBLISH_X" "$PUBLISH_Y"
wait_for_state '(.sessions[0].takes | length) == 1' 30
wait_for_state '[.uploads[] | select(.offset == 0)] | length == 1' 30
sleep 2
shot session-takes-upload.png

# Closing during the upload: the quit dialog, "Quitter à la fin", the banner, "Ne pas fermer".
busy_button=$(pixel 60 722)
request_close "$id"
wait_for_pixel 60 722 "$busy_button" not
shot quit-dialog.png
click_at "$id" "$QUIT_AFTER_X" "$QUIT_AFTER_Y"
wait_for_pixel 5 "$KEEP_OPEN_Y" "42 32 22"
shot quit-banner.png
click_at "$id" "$KEEP_OPEN_X" "$KEEP_OPEN_Y"
wait_for_pixel 5 "$KEEP_OPEN_Y" "42 32 22" not

# Once the upload is through: the players card and the takes card with everyone's names.
wait_for_log 'Vidéo envoyée sur Korvala' 90
toasted
wait_toasts_gone
shot session-takes-scripts.png

request_close "$id"
status=$(wait_for_exit 30)
[[ $status == 0 ]] || fail "lumenta : statut $status"

mkdir -p "$out"
rm -f "$out"/*.png
cp "$WORK/shots/"*.png "$out/"
log "$(ls "$out" | wc -l) images dans $out"
