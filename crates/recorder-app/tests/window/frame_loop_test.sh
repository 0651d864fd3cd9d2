#!/usr/bin/env bash
# The window runs its loop against the real engine and cloud worker: the sign-in and the sources
# arrive without input, and a close request is answered at once.
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

start_standin
standin_user ana t-ana
start_display
start_window_manager
KR_TOKEN=t-ana KR_LOG=info,lumenta=debug start_lumenta
id=$(wait_for_window)
# Both channels were drained by frames nobody asked for: the hooks woke the window.
wait_for_log 'lumenta::app: Connecté à Korvala : ana' 60
wait_for_log 'capture X11 démarrée' 60
sleep 1
start=$(date +%s%N)
request_close "$id"
for _ in $(seq 1000); do window_viewable "$id" || break; sleep 0.01; done
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
# A second on a quiet machine; the bound only has to tell a window that answers from one that
# waits on its workers or the network.
! window_viewable "$id" || fail "la fenêtre est encore là après ${elapsed_ms} ms"
status=$(wait_for_exit 30)
[[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
echo "ok (fermée en ${elapsed_ms} ms)"
