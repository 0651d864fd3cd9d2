#!/usr/bin/env bash
# Two windows in one session against the stand-in service: the host's and a guest's, each signed
# in by token with a home, settings and log of its own, the guest joining with the code typed
# into its lobby.
# lobby-while-armed: the service goes back to the lobby while the start is armed: nobody records,
# no file is left, REC works again.
# guest-leaves-after-host-closed: the host closes its window mid-take; the guest can leave.
# Usage: session_pair_test.sh lobby-while-armed | guest-leaves-after-host-closed
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

unset KR_TOKEN KR_PROFILE KR_SENTRY_DSN

# Measured on the drawn window (1200 × 760): the record panel's REC, the lobby's "Créer une
# session" and its code field, and the rightmost button of the players card's controls (the
# panel's last body, just above the record panel).
REC_X=170
REC_Y=722
create_x=$((1200 - 12 - 20))
create_y=$((760 - 76 - 10 - 17))
code_x=937
code_y=$create_y
leave_x=$create_x
leave_y=$create_y

# Starts one window; $1 names the player (host or guest), $2 its token. Sets <name>_ID, <name>_PID
# and <name>_LOG.
start_player() {
  local who=$1 token=$2 before id
  mkdir -p "$WORK/$who/Videos"
  before=$(xdotool search --classname '^lumenta$' 2>/dev/null || true)
  local log="$WORK/$who.log"
  ( status=0; HOME="$WORK/$who" KR_TOKEN=$token KR_LOG=info,lumenta::window=trace KR_SETTINGS_FILE="$WORK/$who/settings.txt" NO_COLOR=1 \
      "$LUMENTA" >"$WORK/$who.out" 2>"$log" || status=$?; echo "$status" >"$WORK/$who.status" ) &
  _pids+=($!)
  printf -v "${who}_PID" %s $!
  printf -v "${who}_LOG" %s "$log"
  for _ in $(seq 600); do
    for id in $(xdotool search --classname '^lumenta$' 2>/dev/null || true); do
      grep -qx "$id" <<<"$before" && continue
      if xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable'; then
        printf -v "${who}_ID" %s "$id"
        return 0
      fi
    done
    [[ -s "$WORK/$who.status" ]] && { cat "$log" >&2; fail "$who : lumenta s'est arrêté"; }
    sleep 0.1
  done
  cat "$log" >&2
  fail "$who : aucune fenêtre"
}

# A click in a window brought to the front first: the two windows overlap.
click_in() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  sleep 0.2
  click_at "$@"
}

# Both windows signed in, the host's session created from its lobby, the guest joined from its own
# with the code typed in; extra arguments go to the stand-in. Sets SESSION_ID, HOST_TOKEN.
host_and_guest_windows() {
  start_display
  start_window_manager
  start_standin "$@"
  API=$KR_API_URL
  local ana_id code
  ana_id=$(control POST /users '{"username":"ana","token":"t-ana"}' | jq -r .user.id)
  control POST /users '{"username":"bo","token":"t-bo"}' >/dev/null
  HOST_TOKEN=$(control POST /tokens "{\"userId\":\"$ana_id\"}" | jq -r .token)

  start_player host t-ana
  wait_for_line "$host_LOG" 'Connecté à Korvala : ana'
  wait_for_line "$host_LOG" 'capture X11 démarrée'
  start_player guest t-bo
  wait_for_line "$guest_LOG" 'Connecté à Korvala : bo'
  wait_for_line "$guest_LOG" 'capture X11 démarrée'
  wait_for_shown_after "$host_LOG" 'capture X11 démarrée'
  wait_for_shown_after "$guest_LOG" 'capture X11 démarrée'
  sleep 1

  click_in "$host_ID" "$create_x" "$create_y"
  wait_for_state '.sessions | length == 1' 30
  SESSION_ID=$(state | jq -r '.sessions[0].id')
  code=$(state | jq -r '.sessions[0].inviteCode')

  click_in "$guest_ID" "$code_x" "$code_y"
  xdotool type --delay 60 "$code"
  xdotool key Return
  wait_for_state '[.sessions[0].participants[] | .username] | sort == ["ana", "bo"]' 30
  sleep 1.5
}

# The MP4 files of a player that hold anything.
files_of() { find "$WORK/$1/Videos" -name '*.mp4' -size +0c 2>/dev/null; }

case ${1:?case} in
lobby-while-armed)
  # A long countdown: a window starved by a loaded machine still sees the lobby before the start.
  host_and_guest_windows --start-lead-ms 10000 --stop-lead-ms 300
  click_in "$host_ID" "$REC_X" "$REC_Y"
  wait_for_state '.sessions[0].status == "recording"' 30
  start_ms=$(state | jq -r '.sessions[0].startAtMs | floor')
  sleep 1.5
  # The take is stopped and discarded before its start, as the host could from elsewhere; the
  # windows learn it from their refresh, however slow they are to draw.
  host_action stop
  host_action discard
  lobby_ms=$(state | jq -r '.serverNowMs | floor')
  [[ $(state | jq -r '.sessions[0].status') == lobby ]] || fail "le service n'est pas revenu dans le salon"
  ((lobby_ms < start_ms - 2000)) || fail "salon à $lobby_ms pour un départ à $start_ms : trop tard pour montrer quoi que ce soit"
  # Past the start instant and three seconds more, on the service's clock: a start that went
  # ahead has made its file by then.
  for _ in $(seq 300); do
    (($(state | jq -r '.serverNowMs | floor') > start_ms + 3000)) && break
    sleep 0.1
  done
  for who in host guest; do
    log=${who}_LOG
    ! grep -q 'encodage démarré' "${!log}" ||
      { cat "${!log}" >&2; fail "$who : a enregistré (départ $start_ms, salon à $lobby_ms)"; }
    # A player that armed the start cancelled it.
    ! grep -q 'départ synchronisé programmé' "${!log}" || grep -q 'départ programmé annulé' "${!log}" ||
      { cat "${!log}" >&2; fail "$who : départ non annulé"; }
    [[ -z $(files_of "$who") ]] || fail "$who : fichier $(files_of "$who")"
  done

  # REC works again: a new take starts for both and the host stops it.
  click_in "$host_ID" "$REC_X" "$REC_Y"
  wait_for_state '.sessions[0].status == "recording"' 30
  wait_for_state '[.sessions[0].participants[].captureOriginMs | . != null] == [true, true]' 60
  sleep 1
  click_in "$host_ID" "$REC_X" "$REC_Y"
  wait_for_state '[.sessions[0].participants[].captureDurationSeconds | . != null] == [true, true]' 60
  ;;
guest-leaves-after-host-closed)
  host_and_guest_windows --start-lead-ms 1500 --stop-lead-ms 300
  click_in "$host_ID" "$REC_X" "$REC_Y"
  wait_for_state '[.sessions[0].participants[].captureOriginMs | . != null] == [true, true]' 60
  sleep 2
  request_close "$host_ID"
  wait_for_state '.sessions[0].status == "stopped"' 15
  for _ in $(seq 600); do [[ -s "$WORK/host.status" ]] && break; sleep 0.1; done
  [[ $(cat "$WORK/host.status" 2>/dev/null) == 0 ]] || { cat "$host_LOG" >&2; fail "l'hôte : statut $(cat "$WORK/host.status" 2>/dev/null)"; }
  wait_for_line "$guest_LOG" 'Enregistré : ' 60
  sleep 1
  # The session stays stopped (the host is gone and publishes nothing): "Quitter la session".
  for _ in $(seq 10); do
    click_in "$guest_ID" "$leave_x" "$leave_y"
    sleep 1
    [[ $(state | jq -r '[.sessions[0].participants[].username] | index("bo") == null') == true ]] && break
  done
  [[ $(state | jq -r '[.sessions[0].participants[].username] | index("bo") == null') == true ]] ||
    { state | jq '.sessions[0] | {status, participants}' >&2; cat "$guest_LOG" >&2; fail "l'invité n'a pas pu quitter la session"; }
  [[ -n $(files_of guest) ]] || fail "invité : aucun fichier"
  request_close "$guest_ID"
  for _ in $(seq 600); do [[ -s "$WORK/guest.status" ]] && break; sleep 0.1; done
  [[ $(cat "$WORK/guest.status" 2>/dev/null) == 0 ]] || fail "l'invité : statut $(cat "$WORK/guest.status" 2>/dev/null)"
  ;;
*) fail "cas inconnu $1" ;;
esac
echo "ok"
