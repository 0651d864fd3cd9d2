#!/usr/bin/env bash
# The live preview shows the display as it is, and freezes while the window is in the background.
# A known pattern covers the root window (blue, a red block at the bottom right, a green one at the
# bottom left); the window sits at the top left, clear of both blocks. The picture's place in the
# window is found from its blue edges, and the blocks are sampled where the scale puts them.
# Usage: preview_test.sh <case> [screenshot to keep]
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

# Root pattern with the bottom-right block in the given colour.
set_root_pattern() {
  local block=$1
  convert -size 1920x1080 xc:'#0000ff' \
    -fill "$block" -draw 'rectangle 1400,820 1859,1039' \
    -fill '#00ff00' -draw 'rectangle 60,860 459,1039' "$WORK/root.png"
  # display sets the background and exits with 1 even when it worked.
  display -window root "$WORK/root.png" || true
}

# "r g b" of a pixel of the last screenshot (screen coordinates).
pixel() {
  convert "$WORK/shot.png" -format '%[fx:round(255*u.p{'"$1"','"$2"'}.r)] %[fx:round(255*u.p{'"$1"','"$2"'}.g)] %[fx:round(255*u.p{'"$1"','"$2"'}.b)]' info:
}

# Checks that the screen point (x, y) of the captured display shows the colour (within 48 a channel).
expect_in_preview() {
  local x=$1 y=$2 want=$3 what=$4
  local sx sy got
  sx=$(( PIC_X + x * PIC_W / 1920 ))
  sy=$(( PIC_Y + y * PIC_H / 1080 ))
  got=$(pixel "$sx" "$sy")
  read -r r g b <<<"$got"
  read -r wr wg wb <<<"$want"
  local d
  for d in $((r - wr)) $((g - wg)) $((b - wb)); do
    (( d < 0 )) && d=$(( -d ))
    (( d <= 48 )) || fail "$what : ($sx, $sy) vaut ($got) au lieu de ($want)"
  done
}

# The captured display's rectangle on the screen: the bounding box of blue inside the window.
# "soft": false instead of a failure when it is not found (the preview may still be catching up).
find_picture() {
  local geometry
  geometry=$(convert "$WORK/shot.png" -crop "${WIN_W}x${WIN_H}+${WIN_X}+${WIN_Y}" +repage \
    -fuzz 25% -fill black +opaque '#0000ff' -fill white -opaque '#0000ff' -format '%@' info:)
  [[ $geometry =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] ||
    { [[ ${1:-} == soft ]] && return 1; fail "pas d'aperçu bleu dans la fenêtre ($geometry)"; }
  PIC_W=${BASH_REMATCH[1]}
  PIC_H=${BASH_REMATCH[2]}
  PIC_X=$(( WIN_X + BASH_REMATCH[3] ))
  PIC_Y=$(( WIN_Y + BASH_REMATCH[4] ))
  # The whole display, shrunk: 16:9 within a few pixels, and well inside the window.
  (( PIC_W > 400 && PIC_W * 9 / 16 - PIC_H < 6 && PIC_H - PIC_W * 9 / 16 < 6 )) ||
    { [[ ${1:-} == soft ]] && return 1; fail "aperçu de ${PIC_W}x${PIC_H} : pas l'écran entier"; }
}

uploads() { grep -c 'image de preview envoyée' "$LUMENTA_LOG" || true; }

# The window's place and size on the screen: WIN_X, WIN_Y, WIN_W, WIN_H.
window_geometry() {
  eval "$(xwininfo -id "$1" | sed -n 's/^ *Absolute upper-left X: *\(-\?[0-9]*\)/WIN_X=\1/p; s/^ *Absolute upper-left Y: *\(-\?[0-9]*\)/WIN_Y=\1/p; s/^ *Width: *\([0-9]*\)/WIN_W=\1/p; s/^ *Height: *\([0-9]*\)/WIN_H=\1/p')"
}

# The preview shows each screen point "x,y" as the screen shows it, within 48 a channel, in a
# screenshot taken in the next 20 s: after a take the engine opens its sound streams again before
# it films again, which on a loaded machine takes seconds. The last screenshot stays in shot.png.
expect_present() {
  local what=$1 point x y got want d ok
  shift
  for _ in $(seq 40); do
    screenshot "$WORK/shot.png"
    got="pas d'écran entier" want=""
    find_picture soft || { sleep 0.5; continue; }
    ok=true
    for point in "$@"; do
      x=${point%,*} y=${point#*,}
      want=$(pixel "$x" "$y")
      got=$(pixel $(( PIC_X + x * PIC_W / 1920 )) $(( PIC_Y + y * PIC_H / 1080 )))
      read -r r g b <<<"$got"
      read -r wr wg wb <<<"$want"
      for d in $((r - wr)) $((g - wg)) $((b - wb)); do (( d <= 48 && d >= -48 )) || ok=false; done
      $ok || break
    done
    $ok && return 0
    sleep 0.5
  done
  fail "$what : l'aperçu montre ($got) en ($x, $y), l'écran ($want)"
}

case ${1:?case} in
live-and-paused)
  start_display
  start_window_manager
  set_root_pattern '#ff0000'
  KR_LOG='info,lumenta=debug,lumenta::preview=trace' start_lumenta
  id=$(wait_for_window)
  xdotool windowmove --sync "$id" 0 0 || true
  wait_for_log 'texture de preview (re)créée' 60
  sleep 1
  eval "$(xwininfo -id "$id" | sed -n 's/^ *Absolute upper-left X: *\(-\?[0-9]*\)/WIN_X=\1/p; s/^ *Absolute upper-left Y: *\(-\?[0-9]*\)/WIN_Y=\1/p; s/^ *Width: *\([0-9]*\)/WIN_W=\1/p; s/^ *Height: *\([0-9]*\)/WIN_H=\1/p')"
  (( WIN_X + WIN_W < 1400 && WIN_Y + WIN_H < 820 )) || fail "la fenêtre couvre le motif ($WIN_W x $WIN_H + $WIN_X + $WIN_Y)"

  screenshot "$WORK/shot.png"
  [[ -n ${2:-} ]] && cp "$WORK/shot.png" "$2"
  find_picture
  expect_in_preview 1630 930 "255 0 0" "bloc rouge"
  expect_in_preview 260 950 "0 255 0" "bloc vert"
  expect_in_preview 1700 300 "0 0 255" "fond bleu"

  # Focus moves to another window: nothing new is taken, the picture stays as it was.
  display -geometry +1500+60 -title autre "$WORK/root.png[200x100+0+0]" &
  other_pid=$!
  _pids+=("$other_pid")
  other=""
  for _ in $(seq 100); do
    other=$(xdotool search --name '^autre$' 2>/dev/null | head -1 || true)
    [[ -n $other ]] && break
    sleep 0.1
  done
  [[ -n $other ]] || fail "pas d'autre fenêtre"
  xdotool windowactivate --sync "$other"
  sleep 1
  before=$(uploads)
  set_root_pattern '#ffff00'
  sleep 2
  after=$(uploads)
  [[ $before == "$after" ]] || fail "$((after - before)) image(s) envoyée(s) alors que la fenêtre n'a pas le focus"
  screenshot "$WORK/shot.png"
  expect_in_preview 1630 930 "255 0 0" "image figée"

  # Focus back: the preview takes the display as it is now.
  xdotool windowactivate --sync "$id"
  sleep 1.5
  screenshot "$WORK/shot.png"
  expect_in_preview 1630 930 "255 255 0" "bloc jaune après le retour du focus"
  (( $(uploads) > after )) || fail "aucune image envoyée après le retour du focus"
  # In the foreground the picture follows the display even when nothing else in the window moves.
  set_root_pattern '#ff00ff'
  sleep 1.5
  screenshot "$WORK/shot.png"
  expect_in_preview 1630 930 "255 0 255" "bloc magenta au premier plan"

  kill "$other_pid"
  request_close "$id"
  status=$(wait_for_exit 20)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  [[ $(grep -c 'texture de preview (re)créée' "$LUMENTA_LOG") == 1 ]] || fail "texture recréée sans changement de taille"
  ;;
shows-the-present)
  # The preview films the display the window stands on. Only the rectangle where the preview's
  # own picture is drawn may be left out; everything else of the window is the present: after
  # STOP the record panel shows REC again, and after a shrink the strip the window left is the
  # desktop again. Points of the screen are compared with the same points in the preview.
  start_display
  start_window_manager
  set_root_pattern '#ff0000'
  export HOME="$WORK/home"
  mkdir -p "$HOME/Videos"
  KR_LOG='info,lumenta=debug,recorder_engine=debug' start_lumenta
  id=$(wait_for_window)
  xdotool windowmove --sync "$id" 0 0 || true
  wait_for_configured 1
  wait_for_log 'texture de preview (re)créée' 60
  xdotool windowactivate --sync "$id"
  window_geometry "$id"
  sleep 1
  rec="$((WIN_X + 80)),$((WIN_Y + WIN_H - 38))"
  click_at "$id" 170 $((WIN_H - 38))
  wait_for_log 'to=Recording' 60
  xdotool mousemove 1900 1060
  expect_present "STOP pendant la prise" "$rec"
  click_at "$id" 170 $((WIN_H - 38))
  wait_for_log 'Enregistré : ' 60
  xdotool mousemove 1900 1060
  expect_present "REC après STOP" "$rec"
  # Shrunk to the smallest size: the strip it left shows the desktop again.
  xdotool windowsize "$id" 960 640
  for _ in $(seq 100); do window_geometry "$id"; (( WIN_W == 960 && WIN_H == 640 )) && break; sleep 0.1; done
  (( WIN_W == 960 && WIN_H == 640 )) || fail "la fenêtre ne prend pas la taille 960x640 (${WIN_W}x$WIN_H)"
  expect_present "la fenêtre rétrécie" 1100,300 600,700 "$((WIN_X + 80)),$((WIN_Y + WIN_H - 38))"
  request_close "$id"
  status=$(wait_for_exit 20)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  ;;
*) fail "cas inconnu $1" ;;
esac
echo "ok"
