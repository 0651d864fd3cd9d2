#!/usr/bin/env bash
# The window opens with its options and closes cleanly; without OpenGL the run ends at once.
# Usage: window_shell_test.sh <case>
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

# What the window presents, from its trace log (lumenta::window=trace); $id is the window.
# The whole window as a presented area: "WxH+0+0".
whole_area() { xwininfo -id "$id" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h "+0+0"}'; }
presents() { grep -c 'image présentée' "$LUMENTA_LOG" || true; }
areas_since() { grep 'image présentée' "$LUMENTA_LOG" | tail -n +"$(($1 + 1))" | sed -n 's/.*area="\{0,1\}\([0-9x+]*\).*/\1/p'; }
last_area() { areas_since 0 | tail -1; }
# Waits until the window has presented at least once more and then stays still for two seconds:
# on a loaded machine it may still be drawing what the last move changed.
settle() {
  local before=$1 last now
  for _ in $(seq 300); do (( $(presents) > before )) && break; sleep 0.1; done
  (( $(presents) > before )) || fail "rien de présenté ($2)"
  last=$(presents)
  for _ in $(seq 100); do
    sleep 2
    now=$(presents)
    (( now == last )) && return 0
    last=$now
  done
  fail "la fenêtre ne se calme pas ($2)"
}
shot() { import -window "$id" "$WORK/$1.png"; }
differing() { compare -metric AE "$WORK/$1.png" "$WORK/$2.png" null: 2>&1 || true; }
# A whole frame: an exposure, away from the pointer, makes the window draw all of it again.
# A part drawn after it means the window changed by itself: the frame is not the one to compare.
whole_frame() {
  local n
  n=$(presents); xrefresh -geometry 100x100+500+200; settle "$n" "exposition"
  areas_since "$n" | grep -qx "$(whole_area)" || fail "l'exposition donne $(last_area), pas la fenêtre entière"
  [[ $(last_area) == "$(whole_area)" ]] && return 0
  mismatch="la fenêtre a changé d'elle-même après l'exposition ($(last_area))"
  return 1
}
# The shot `parts` against the same frame drawn whole. What the window shows may also change by
# itself on a loaded machine (a late answer): a part drawn meanwhile voids the comparison.
compare_whole() {
  local parts=$1 whole=$2 n d
  n=$(presents)
  whole_frame || return 1
  shot "$whole"
  if areas_since "$n" | grep -qvx "$(whole_area)"; then
    mismatch="la fenêtre a changé d'elle-même"
    return 1
  fi
  d=$(differing "$parts" "$whole")
  [[ $d == 0 ]] && return 0
  mismatch="$d pixels diffèrent entre $parts et $whole${context:+ ($context)}"
  # LUMENTA_TEST_KEEP_DIR: where both pictures, their difference and lumenta's log are kept.
  if [[ -n ${LUMENTA_TEST_KEEP_DIR:-} ]]; then
    local kept="$LUMENTA_TEST_KEEP_DIR/$(date +%H%M%S)-$parts"
    mkdir -p "$kept"
    cp "$WORK/$parts.png" "$WORK/$whole.png" "$LUMENTA_LOG" "$kept/"
    compare "$WORK/$parts.png" "$WORK/$whole.png" "$kept/difference.png" 2>/dev/null || true
  fi
  return 1
}

# The window's size and state, during the resize cases; $id is the window.
alive() { [[ ! -s $WORK/status ]] || { cat "$LUMENTA_LOG" >&2; fail "lumenta s'est arrêté ($1)"; }; }
size() { xwininfo -id "$id" 2>/dev/null | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}' || true; }
# Sizes: "WxH", "max" (the screen's width, the height the window manager leaves) or "restore".
resize_to() {
  case $1 in
  max) wmctrl -i -r "$id" -b add,maximized_vert,maximized_horz ;;
  restore) wmctrl -i -r "$id" -b remove,maximized_vert,maximized_horz ;;
  *) xdotool windowsize "$id" "${1%x*}" "${1#*x}" ;;
  esac
}
wait_for_size() {
  local want=$1 got
  for _ in $(seq 300); do
    sleep 0.1
    alive "$want"
    got=$(size)
    case $want in max) [[ $got == 1920x* ]] && return 0 ;; *) [[ $got == "$want" ]] && return 0 ;; esac
  done
  fail "la fenêtre ne prend pas la taille $want ($got)"
}
# REC (idle, accent) or STOP (recording, light) at its place above the bottom edge.
rec_stop_at_bottom() {
  local h colour
  h=$(size); h=${h#*x}
  colour=$(convert "$WORK/$1.png" -format '%[fx:int(255*p{40,'"$((h - 38))"'}.r)],%[fx:int(255*p{40,'"$((h - 38))"'}.g)],%[fx:int(255*p{40,'"$((h - 38))"'}.b)]' info:)
  case $2 in
  idle) [[ $colour == "255,59,92" || $colour == "255,87,115" ]] ;;
  recording) [[ $colour == "243,233,234" || $colour == "255,255,255" ]] ;;
  esac || fail "pas de bouton ${2/idle/REC} en bas de la fenêtre à $(size) ($colour)"
}

# The take's file decodes to its end and lasts from its start to the STOP click ($1, $2: the
# times of both clicks); a file cut short by a crash is shorter.
expect_whole_take() {
  local started=$1 stopped=$2 file errors duration
  wait_for_log 'Enregistré : ' 60
  file=$(sed -n 's/.*Enregistré : \(.*\.mp4\).*/\1/p' "$LUMENTA_LOG" | head -1)
  [[ -s $file ]] || fail "fichier absent : $file"
  errors=$(ffmpeg -nostdin -v error -i "$file" -f null - 2>&1 | head -5)
  [[ -z $errors ]] || fail "la prise ne se lit pas jusqu'au bout : $errors"
  duration=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$file")
  awk -v d="$duration" -v a="$started" -v b="$stopped" 'BEGIN { exit !(d > b - a - 2) }' ||
    fail "prise de $duration s pour $(awk -v a="$started" -v b="$stopped" 'BEGIN { print b - a }') s enregistrées"
}

# A signed-in window with its capture configured, drawn in parts (the CPU rasteriser), with a
# Videos folder of its own.
start_signed_in_window() {
  start_standin
  standin_user ana t-ana
  start_display
  start_window_manager
  start_quiet_sound_server
  export HOME="$WORK/home"
  mkdir -p "$HOME/Videos"
  KR_TOKEN=t-ana KR_LOG=info,lumenta=debug,recorder_engine=debug,lumenta::window=trace start_lumenta
  id=$(wait_for_window)
  wait_for_log 'Connecté à Korvala : ana' 60
  wait_for_configured 1
  grep -q 'fenêtre ouverte.*drawn_in_parts="true"' "$LUMENTA_LOG" || { cat "$LUMENTA_LOG"; fail "pas de dessin par parties"; }
}

case ${1:?case} in
no-opengl)
  # -extension GLX: the X server offers no OpenGL at all.
  start_display -extension GLX
  start_lumenta
  status=$(wait_for_exit 30)
  [[ $status == 1 ]] || fail "statut $status au lieu de 1"
  grep -q '^Error: fenêtre (GLFW/OpenGL) : ' "$LUMENTA_LOG" || { cat "$LUMENTA_LOG"; fail "erreur de la couche fenêtre absente"; }
  # Nothing was started: neither the engine nor the cloud worker logged anything.
  ! grep -qE 'recorder_engine|recorder_cloud' "$LUMENTA_LOG" || fail "un thread a démarré"
  ;;
open-and-close)
  start_display
  start_window_manager
  KR_LOG=info,lumenta=debug start_lumenta
  id=$(wait_for_window)
  wm_class=$(xprop -id "$id" WM_CLASS)
  [[ $wm_class == *'"lumenta", "lumenta"'* ]] || fail "WM_CLASS : $wm_class"
  title=$(xdotool getwindowname "$id")
  [[ $title == "Korvala Companion" ]] || fail "titre : $title"
  geometry=$(xwininfo -id "$id")
  grep -q 'Width: 1200' <<<"$geometry" && grep -q 'Height: 760' <<<"$geometry" || fail "taille : $geometry"
  xprop -id "$id" -len 16 -f _NET_WM_ICON 32c _NET_WM_ICON | grep -qE '= [0-9]+, [0-9]+' || fail "pas d'icône"
  # The first source list pushed the configuration: the engine's preview capture runs.
  wait_for_log 'capture X11 démarrée' 60
  sleep 1
  if [[ -n ${SCREENSHOT:-} ]]; then screenshot "$SCREENSHOT"; fi
  request_close "$id"
  status=$(wait_for_exit 20)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  # Every thread of ours was joined before the process ended; GLib's own (the key store's D-Bus
  # client: gmain, gdbus, pool) live as long as the process, and so does the thread sanitizer's
  # runtime thread, started with the process and named like it.
  threads=$(sed -n 's/.*fenêtre fermée threads="\([^"]*\)".*/\1/p' "$LUMENTA_LOG")
  ours=$(tr ',' '\n' <<<"$threads" | grep -vxE 'gmain|gdbus|pool(-[0-9]+)?' | paste -sd, -)
  expected=lumenta
  [[ ${LUMENTA_SANITIZE:-} != *thread* ]] || expected=lumenta,lumenta
  [[ $ours == "$expected" ]] || fail "des threads restent : $threads"
  ;;
drawn-in-parts)
  # Under Mesa's CPU rasteriser the window draws again only what changed and copies that part to
  # the screen; the rest stays as the last whole frame drew it. A button's hover colour comes and
  # goes in parts, and the window must then look exactly as a whole frame draws it.
  start_standin
  standin_user ana t-ana
  start_display
  start_window_manager
  start_quiet_sound_server
  KR_TOKEN=t-ana KR_LOG=info,lumenta=debug,lumenta::window=trace start_lumenta
  id=$(wait_for_window)
  wait_for_log 'Connecté à Korvala : ana' 60
  wait_for_log 'capture X11 démarrée' 60
  grep -q 'fenêtre ouverte.*drawn_in_parts="true"' "$LUMENTA_LOG" || { cat "$LUMENTA_LOG"; fail "pas de dessin par parties"; }
  # In the background the preview is paused: only the pointer changes what the window draws.
  focus_another_window
  hover_and_back() {
    local n
    xdotool mousemove 1900 1060
    sleep 1
    whole_frame || return 1
    shot idle_whole
    n=$(presents); xdotool mousemove --window "$id" 170 722; settle "$n" "survol"
    hover_area=$(last_area)
    context="survol en $hover_area"
    [[ $hover_area != 1200x760+0+0 ]] || fail "le survol redessine toute la fenêtre"
    shot hovered_parts
    (( $(differing idle_whole hovered_parts) > 0 )) || fail "le survol n'a pas atteint l'écran ($hover_area)"
    compare_whole hovered_parts hovered_whole || return 1
    n=$(presents); xdotool mousemove 1900 1060; settle "$n" "fin du survol"
    [[ $(last_area) != 1200x760+0+0 ]] || fail "la fin du survol redessine toute la fenêtre"
    shot idle_parts
    compare_whole idle_parts idle_again
  }
  # A fault of drawing in parts shows every time; a change of the window's own shows once.
  mismatch=""
  passed=false
  for attempt in 1 2 3; do
    if hover_and_back; then passed=true; break; fi
    echo "essai $attempt : $mismatch" >&2
  done
  $passed || fail "$mismatch"
  request_close "$id"
  status=$(wait_for_exit 20)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  ;;
resize)
  # A player enlarges, maximises, restores and shrinks the window, idle and during a take. Each
  # size is drawn whole at once: the picture equals the same frame drawn whole after an exposure,
  # and REC or STOP sits at the bottom of the window; the take's file plays to its end.
  start_signed_in_window
  steps=(1210x770 max restore 1000x700 1200x760)
  previous=(1200x760 restore max 1210x770 1000x700)
  focus_another_window
  other=$(xdotool getactivewindow)
  xdotool mousemove 1900 1060
  for i in "${!steps[@]}"; do
    step=${steps[$i]} want=${steps[$i]}
    [[ $step == restore ]] && want=1210x770
    passed=false
    for attempt in 1 2 3; do
      # A later attempt comes to this size again from the one before.
      if (( attempt > 1 )); then resize_to "${previous[$i]}"; sleep 1; fi
      n=$(presents)
      resize_to "$step"
      wait_for_size "$want"
      settle "$n" "$step"
      alive "$step"
      shot "size_$i"
      rec_stop_at_bottom "size_$i" idle
      context="taille $step"
      if compare_whole "size_$i" "size_${i}_whole"; then passed=true; break; fi
      echo "essai $attempt : $mismatch" >&2
    done
    $passed || fail "$mismatch"
  done
  # The same changes during a take: the window keeps drawing its timer, so only its place is
  # checked, and the take must go on to its end.
  click_at "$id" 170 $((760 - 38))
  wait_for_log 'to=Recording' 60
  started=$(date +%s.%N)
  xdotool windowactivate --sync "$other"
  for step in "${steps[@]}"; do
    resize_to "$step"
    want=$step
    [[ $step == restore ]] && want=1210x770
    wait_for_size "$want"
    sleep 1.5
    alive "$step pendant la prise"
    shot "take_$step"
    rec_stop_at_bottom "take_$step" recording
  done
  click_at "$id" 170 $((760 - 38))
  stopped=$(date +%s.%N)
  expect_whole_take "$started" "$stopped"
  request_close "$id"
  status=$(wait_for_exit 30)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  ;;
drag-storm)
  # A corner dragged fast, as a player's hand does: 30 sizes 30 ms apart shrinking, a maximise and
  # a restore, 30 growing, idle (focused and not) and during a take. The window lives through it,
  # the take's file plays to its end, and the window is drawn whole at the size it ends with.
  start_signed_in_window
  # One xdotool per run of sizes: a process started per step would space them out.
  storm() {
    local shrink=() grow=() i
    resize_to 1710x1030
    wait_for_size 1710x1030
    for i in $(seq 0 29); do
      shrink+=(windowsize "$id" $((1710 - 17 * i)) $((1030 - 9 * i)) sleep 0.03)
      grow+=(windowsize "$id" $((1200 + 17 * i)) $((760 + 9 * i)) sleep 0.03)
    done
    # Three times over: one storm may pass between two frames of a loaded machine.
    for _ in 1 2 3; do
      xdotool "${shrink[@]}" || true  # fails once the window is gone: told below
      resize_to max || true; sleep 0.03; resize_to restore || true; sleep 0.03
      xdotool "${grow[@]}" || true
    done
    sleep 0.5
    alive "$1"
    resize_to 1200x760
    wait_for_size 1200x760
  }
  # Idle, the picture equals the same frame drawn whole; during a take the timer moves, so only
  # STOP's place is checked.
  whole_after() {
    local passed=false
    if [[ $2 == recording ]]; then
      sleep 1.5
      shot "after_$1"
      rec_stop_at_bottom "after_$1" recording
      return 0
    fi
    for attempt in 1 2 3; do
      whole_frame || { echo "essai $attempt : $mismatch" >&2; continue; }
      shot "after_$1"
      rec_stop_at_bottom "after_$1" idle
      context="après $1"
      if compare_whole "after_$1" "after_${1}_whole"; then passed=true; break; fi
      echo "essai $attempt : $mismatch" >&2
    done
    $passed || fail "$mismatch"
  }
  xdotool windowactivate --sync "$id"
  storm "au premier plan"
  whole_after focused idle
  focus_another_window
  other=$(xdotool getactivewindow)
  xdotool mousemove 1900 1060
  storm "en arrière-plan"
  whole_after background idle
  click_at "$id" 170 $((760 - 38))
  wait_for_log 'to=Recording' 60
  started=$(date +%s.%N)
  storm "pendant la prise"
  xdotool windowactivate --sync "$other"
  storm "pendant la prise, en arrière-plan"
  whole_after take recording
  click_at "$id" 170 $((760 - 38))
  stopped=$(date +%s.%N)
  expect_whole_take "$started" "$stopped"
  request_close "$id"
  status=$(wait_for_exit 30)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  ;;
*) fail "cas inconnu $1" ;;
esac
echo "ok"
