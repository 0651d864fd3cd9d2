#!/usr/bin/env bash
# A player's text in the publish dialog, with real keys and clipboard: the host's window (signed
# in by token) creates a session, a headless guest joins, a take is started and stopped, and the
# title is entered in the publish dialog before "Publier"; the stand-in must receive it byte for
# byte.
#   paste-mixed-title: "Scrim 日本語 🎮 Ωμέγα Привет" put on the clipboard (xclip) and pasted with
#     Ctrl+V.
#   layout-shortcuts:LAYOUT (fr, de): the keyboard switched with setxkbmap before the window
#     starts; Ctrl+A, C, X, V, Z and Y typed by their letters (xdotool picks the key that bears
#     each letter in that layout) edit the title as their letters say, and Ctrl with the letter
#     the layout puts where a US keyboard has A (fr) or Z (de) does not select all or undo. Then
#     the layout's own characters are typed on its keys: accented letters, AltGr's "@", a dead
#     key before "e", letters the layout moves.
#     Xvfb goes back to its US keymap when its last client leaves (setxkbmap before any window):
#     it runs with -noreset, and the keymap is checked before the window starts.
# SCREENSHOT_DIR: where to keep the dialog with the pasted title.
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

unset KR_TOKEN KR_PROFILE KR_SENTRY_DSN


# Publishes and checks the title the service received, byte for byte.
publish_and_expect() {
  local want=$1 got
  click_at "$WINDOW_ID" "$publish_button_x" "$publish_button_y"
  wait_for_state '(.sessions[0].takes | length) == 1' 30
  got=$(state | jq -r '.sessions[0].takes[0].title')
  [[ $got == "$want" ]] || fail "titre publié : $(printf %s "$got" | od -An -tx1 | tr -d '\n') au lieu de $(printf %s "$want" | od -An -tx1 | tr -d '\n')"
}

# One key combination, then a moment for the window to take it.
keys() { xdotool key --clearmodifiers "$@"; sleep 0.8; }

# The window, focused, each of its frames that takes a key press held back $1 ms (a loaded machine).
start_slow_keyed_window() {
  export HOME="$WORK/home"
  mkdir -p "$HOME/Videos"
  LUMENTA_TEST_KEY_FRAME_DELAY_MS=$1 KR_LOG=info,recorder_engine=debug start_lumenta
  WINDOW_ID=$(wait_for_window)
  wait_for_configured 1
  xdotool windowactivate --sync "$WINDOW_ID"
}

# What the focused field holds, read back through the clipboard; the cursor is left at its end.
field_text() {
  keys ctrl+a
  keys ctrl+c
  xclip -o -selection clipboard
  keys End
}

case ${1:?case} in
paste-mixed-title)
  start_display
  start_window_manager
  title='Scrim 日本語 🎮 Ωμέγα Привет'
  # Players named in other scripts, as the service sends them: shown as they are.
  HOST_NAME='Алёна' GUEST_NAME='日本語プレイヤー🎮 Zoë' reach_publish_dialog
  # In the foreground (-quiet), so that it is ours to stop; it serves the clipboard until then.
  printf %s "$title" | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
  _pids+=($!)
  sleep 0.3
  keys ctrl+v
  sleep 0.5
  [[ -n ${SCREENSHOT_DIR:-} ]] && screenshot "$SCREENSHOT_DIR/publish-dialog-mixed-title.png"
  publish_and_expect "$title"
  sleep 2
  [[ -n ${SCREENSHOT_DIR:-} ]] && screenshot "$SCREENSHOT_DIR/session-takes-scripts.png"
  ;;
layout-shortcuts:*)
  layout=${1#layout-shortcuts:}
  # What the layout types on the key in the US "A" (keycode 38) and "Z" (52) positions, and the
  # letter whose Ctrl would act if the window read positions: Q on fr (select all), Y on de (undo).
  case $layout in
  # typed_keys: keysyms typed one by one (xdotool presses the layout's key, with Maj or AltGr
  # when it needs them); typed: the text they make.
  fr) want_38=q want_52=w misplaced=q typed_keys=(space eacute ccedilla at dead_circumflex e a z) typed=' éç@êaz' ;;
  de) want_38=a want_52=y misplaced=y typed_keys=(space ssharp udiaeresis at dead_acute e z y) typed=' ßü@ézy' ;;
  *) fail "disposition inconnue $layout" ;;
  esac
  start_display
  setxkbmap -display "$DISPLAY" "$layout" || fail "setxkbmap $layout"
  got_38=$(xmodmap -pke | awk '$2 == 38 {print $4}')
  got_52=$(xmodmap -pke | awk '$2 == 52 {print $4}')
  [[ $got_38 == "$want_38" && $got_52 == "$want_52" ]] ||
    fail "disposition $layout non prise (touches 38 et 52 : $got_38 $got_52 au lieu de $want_38 $want_52)"
  start_window_manager
  reach_publish_dialog
  xdotool type --delay 60 "Scrim"
  sleep 0.3
  keys ctrl+"$misplaced"   # neither selects all nor undoes: the "e" typed next is added, then erased
  xdotool type --delay 60 "e"
  keys BackSpace
  keys ctrl+a      # all of it selected...
  keys ctrl+c      # ...copied...
  xdotool type --delay 60 "Re"   # ...and replaced by what is typed: "Re"
  sleep 0.3
  keys ctrl+v      # "ReScrim"
  keys ctrl+a
  keys ctrl+x      # empty, "ReScrim" on the clipboard
  keys ctrl+v
  keys ctrl+v      # "ReScrimReScrim"
  keys ctrl+z      # the last paste undone: "ReScrim"
  keys ctrl+y      # and done again
  keys ctrl+z      # "ReScrim"
  keys End
  xdotool key --delay 100 "${typed_keys[@]}"
  sleep 0.8
  [[ -n ${SCREENSHOT_DIR:-} ]] && screenshot "$SCREENSHOT_DIR/publish-dialog-$layout.png"
  publish_and_expect "ReScrim$typed"
  ;;
slow-frames)
  # A loaded machine: every frame that takes a key press is held back 400 ms, longer than ImGui's
  # repeat delay. Each press still acts once in the output folder's field, also when the next key
  # goes down before it comes up (fast typing): Ctrl+V, Backspace, Left, Delete. A key held down
  # for a second repeats. The field is read back through the clipboard (Ctrl+A, Ctrl+C).
  start_display
  # A key held repeats by the server's own auto-repeat, as on a player's desktop.
  xset r on
  [[ $(xset q) == *"auto repeat:  on"* ]] || fail "la répétition automatique des touches est coupée sur $DISPLAY"
  start_window_manager
  start_slow_keyed_window 400
  expect_field() {
    local got
    got=$(field_text)
    [[ $got == "$1" ]] || fail "$2 : le champ contient « $got » au lieu de « $1 »"
  }
  # The key goes down, then, before it comes up, another one (with Ctrl still held for a shortcut).
  # With an overlap, the first key comes up that many seconds after the second went down: its
  # release reaches the window some slow frames late, and the server repeats only the second key.
  # One xdotool for all of it: on a loaded machine a second one can start so late that the first
  # key has been down past the server's repeat delay, and the server repeats it for real.
  rolled() {
    local first=$1 next=$2 ctrl=${3:-} overlap=${4:-0}
    # shellcheck disable=SC2086 # ${ctrl:+keydown ctrl}: two words or none
    xdotool ${ctrl:+keydown ctrl} keydown "$first" sleep 0.1 keydown "$next" sleep "$overlap" \
      keyup "$first" keyup "$next" ${ctrl:+keyup ctrl}
    sleep 1.5
  }
  clip="$WORK/sortie-0123456789-abcdefghijklmnopqrstuvwxyz-0123456789"
  printf %s "$clip" | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
  _pids+=($!)
  sleep 0.3
  click_at "$WINDOW_ID" 160 551
  sleep 0.5
  keys ctrl+a
  keys ctrl+v
  expect_field "$clip" "un Ctrl+V"
  # Ctrl+V, and Ctrl+B (nothing) before V comes up: one paste.
  printf %s "$clip" | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
  _pids+=($!)
  sleep 0.3
  keys ctrl+a
  rolled v b ctrl
  expect_field "$clip" "Ctrl+V suivi de Ctrl+B"
  keys ctrl+a
  rolled v b ctrl 1
  expect_field "$clip" "Ctrl+V relâché une seconde après Ctrl+B"
  keys BackSpace
  keys BackSpace
  expect_field "${clip%??}" "deux Retour arrière"
  rolled BackSpace x
  expect_field "${clip%???}x" "Retour arrière suivi de x"
  keys Left
  rolled Delete Right
  expect_field "${clip%???}" "Gauche puis Suppr suivi de Droite"
  # Held for a second: more than the one character of a tap, and the field's start untouched.
  before=${clip%???}
  xdotool keydown BackSpace
  sleep 1
  xdotool keyup BackSpace
  sleep 1
  got=$(field_text)
  [[ $before == "$got"* ]] || fail "Retour arrière maintenu : « $got » n'est pas le début de « $before »"
  (( ${#got} <= ${#before} - 3 )) || fail "Retour arrière maintenu une seconde n'a pas répété (« $got »)"
  (( ${#got} >= ${#WORK} )) || fail "Retour arrière maintenu : trop effacé (« $got »)"
  ;;
fast-repeats)
  # Presses of one key 8 ms apart, faster than frames (each frame that takes a key is held back
  # 150 ms, as on a loaded machine): each press acts once, none merged with the release before it.
  # The output folder's field, read back through the clipboard.
  start_display
  start_window_manager
  start_slow_keyed_window 150
  base="$WORK/abcdefgh"
  click_at "$WINDOW_ID" 160 551
  sleep 0.5
  # Sequence (xdotool words after "--delay 8") | what the field then holds
  cases=(
    "key BackSpace BackSpace BackSpace BackSpace|$WORK/abcd"
    "key Left Left Left Left|$WORK/abcdXefgh"
    "key Left Left Left Left Delete Delete Delete|$WORK/abcdXh"
    "type aaaa|$WORK/abcdefghaaaa"
  )
  for c in "${cases[@]}"; do
    words=${c%%|*} want=${c#*|}
    printf %s "$base" | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
    _pids+=($!)
    sleep 0.3
    keys ctrl+a
    keys ctrl+v
    keys End
    # shellcheck disable=SC2086 # the command and its keys, as words
    xdotool ${words%% *} --delay 8 ${words#* }
    sleep 1.5
    # Where the arrows left the cursor, a mark that shows it.
    [[ $words == *Left* ]] && { xdotool type X; sleep 0.8; }
    got=$(field_text)
    [[ $got == "$want" ]] || fail "$words : le champ contient « $got » au lieu de « $want »"
  done
  ;;
*) fail "cas inconnu $1" ;;
esac
echo "ok"
