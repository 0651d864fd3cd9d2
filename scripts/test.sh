#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds, prepares the stand-in service's
# packages, starts a private virtual display and PulseAudio daemon, runs every test, stops them.
# Extra arguments go to ctest (e.g. -R Settings); LUMENTA_BUILD_DIR and LUMENTA_SANITIZE as in build.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh"

source "$root/scripts/lib/desktop.sh"
trap stop_started EXIT
start_test_environment "$root"

# Sanitized builds: every report ends its process (lumenta started by a test included) with
# status 66, which lumenta never uses, so the test that checks a status fails. The suppressions
# cover system libraries that are not instrumented, never our own code.
if [[ -n "${LUMENTA_SANITIZE:-}" ]]; then
  supp="$root/scripts/sanitizers"
  export ASAN_OPTIONS="exitcode=66:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export LSAN_OPTIONS="exitcode=66:suppressions=$supp/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export UBSAN_OPTIONS="exitcode=66:halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export TSAN_OPTIONS="exitcode=66:halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
fi

ctest --test-dir "${LUMENTA_BUILD_DIR:-$root/build}" -j "$(nproc)" --output-on-failure "$@"
