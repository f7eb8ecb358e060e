#!/usr/bin/env bash
# scripts/run as the README gives it, on a desk of Xvfb and trayer with Chromium as the browser, then
# on a machine with no desktop session (it makes its own display), each with
# no session bus, inside a network namespace that has only loopback (its ports are fixed): it
# starts devplane and the agent, the agent's window shows the sign-in screen, and Ctrl-C (SIGINT to
# the whole process group, as a terminal sends it) ends everything with exit 0.
#   run_script_smoke_test.sh <source folder> <build folder>
set -uo pipefail
source_dir=$1
build_dir=$2

if [ -z "${VT_SMOKE_INSIDE:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "unshare -n is not permitted here, so no loopback-only namespace"
    exit 77
  fi
  VT_SMOKE_INSIDE=1 exec unshare -n -- bash "$0" "$@"
fi

fail() {
  echo "FAIL: $*"
  [ -f "$work/run.log" ] && { echo "---- scripts/run said:"; cat "$work/run.log"; }
  exit 1
}

ip link set lo up
work=$(mktemp -d)
ours=()
cleanup() {
  local pid
  for pid in "${ours[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${ours[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The build folder's own build type, so that scripts/run finds everything built.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build_dir/CMakeCache.txt")

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
ours+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
display=":$(head -n1 "$work/display")"
mkdir -p "$work/home"
DISPLAY=$display HOME=$work/home trayer --edge top --align right --widthtype request --height 22 >/dev/null 2>&1 &
ours+=($!)

# Runs scripts/run from a person's terminal: a home of their own, no session bus yet, and on the desk
# above ($1 = its display) or on a machine with no desktop at all ($1 empty: scripts/run makes its
# own display). Checks the sign-in screen, then Ctrl-C to the process group ends everything with 0.
run_once() {
  local display=$1 label=$2 home="$work/home-$2" shown="" ended="" status shown_on
  mkdir -p "$home"
  : >"$work/run.log"
  setsid env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" LANG=C.UTF-8 ${display:+DISPLAY="$display"} \
    ${display:+BROWSER=/usr/bin/chromium} VT_KEYRING_PASSWORD=smoke VT_BUILD_DIR="$build_dir" \
    VT_BUILD_TYPE="$build_type" bash "$source_dir/scripts/run" >"$work/run.log" 2>&1 </dev/null &
  run=$!

  for _ in $(seq 1 900); do
    shown_on=${display:-$(sed -n 's/.*no DISPLAY: started Xvfb on \(:[0-9]*\).*/\1/p' "$work/run.log")}
    if [ -n "$shown_on" ] && grep -q "Waiting for user to sign in and register before connecting" "$work/run.log" &&
       DISPLAY=$shown_on xwininfo -name Vantorel >/dev/null 2>&1; then
      shown=1
      break
    fi
    kill -0 "$run" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$shown" ] || { kill -KILL -- "-$run" 2>/dev/null; fail "$label: the sign-in screen did not show"; }
  grep -q "listening web=3000 signaling=3001 control=3002" "$work/run.log" || fail "$label: devplane is not on its fixed ports"

  kill -INT -- "-$run"
  for _ in $(seq 1 300); do
    kill -0 "$run" 2>/dev/null || { ended=1; break; }
    sleep 0.1
  done
  [ -n "$ended" ] || { kill -KILL -- "-$run" 2>/dev/null; fail "$label: scripts/run did not end on Ctrl-C"; }
  wait "$run"
  status=$?
  [ "$status" -eq 0 ] || fail "$label: scripts/run ended with $status after Ctrl-C"
  # The agent tears down on the display and bus it started with, which outlive it.
  grep -q "\[Coordinator\] Teardown complete. Goodbye." "$work/run.log" || fail "$label: the agent did not say goodbye"
  # Its views go with it, not after the objects they are bound to.
  if grep -q "TypeError" "$work/run.log"; then
    grep -m3 "TypeError" "$work/run.log"
    fail "$label: a view was evaluated during exit"
  fi
  # Nothing scripts/run started outlives it, in its process group or in the sessions it made.
  # (a helper that has just exited may wait a moment to be reaped)
  for _ in $(seq 1 50); do kill -0 -- "-$run" 2>/dev/null || break; sleep 0.1; done
  if kill -0 -- "-$run" 2>/dev/null; then
    ps -o pid,stat,args -g "$run" || true
    fail "$label: processes of scripts/run are left"
  fi
  if [ -z "$display" ] && { [ -e "/tmp/.X11-unix/X${shown_on#:}" ] || pgrep -f "Xvfb $shown_on " >/dev/null; }; then
    fail "$label: the private display is left"
  fi
  echo "$label: scripts/run showed the sign-in screen and ended with 0 on Ctrl-C"
}

run_once "$display" "desktop"
run_once "" "no desktop"
