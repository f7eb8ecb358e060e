#!/usr/bin/env bash
# scripts/run as the README gives it, on a desk of Xvfb and trayer with Chromium as the browser, then
# on a machine with no desktop session (it makes its own display), each with
# no session bus, inside a network namespace that has only loopback (its ports are fixed): it
# starts devplane and the agent, the agent's window shows the sign-in screen, and Ctrl-C (SIGINT to
# the whole process group, as a terminal sends it) ends everything with exit 0, the agent's quit
# event still reaching devplane. Without a desktop the owner then signs in at the address printed
# in the terminal, opens the viewer's link printed once connected, and a second run in the same
# home connects with only the keyring password given, says nothing of the sign-in and keeps the
# first run's logs. Then, in that home: a wrong keyring password is said, with what to do, and the
# run ends within 5 s with nothing left; with devplane's state file gone the refused registration
# is said once, and the next run signs in afresh.
# The terminal shows the addresses and where the logs are; the logs go to those files.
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
  [ -n "${agent_log:-}" ] && [ -f "$agent_log" ] && { echo "---- $agent_log:"; tail -n 80 "$agent_log"; }
  [ -n "${devplane_log:-}" ] && [ -f "$devplane_log" ] && { echo "---- $devplane_log:"; tail -n 40 "$devplane_log"; }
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

# Starts scripts/run from a person's terminal: a home of its own ($2), no session bus yet, and on the
# desk above ($1 = its display) or on a machine with no desktop at all ($1 empty: scripts/run makes
# its own display). The terminal is $work/run.log; the logs are where scripts/run says.
# The keyring password is $3 (the first run's when not given).
start_run() {
  local display=$1 password=${3:-smoke}
  run_home="$work/home-$2"
  mkdir -p "$run_home"
  : >"$work/run.log"
  agent_log="$run_home/.local/share/vantorel-run/agent.log"
  devplane_log="$run_home/.local/share/vantorel-run/devplane.log"
  # Appended to, as a terminal is written: the address helper writes to it beside scripts/run.
  setsid env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$run_home" LANG=C.UTF-8 ${display:+DISPLAY="$display"} \
    ${display:+BROWSER=/usr/bin/chromium} VT_KEYRING_PASSWORD="$password" VT_BUILD_DIR="$build_dir" \
    VT_BUILD_TYPE="$build_type" bash "$source_dir/scripts/run" >>"$work/run.log" 2>&1 </dev/null &
  run=$!
}

# The processes started for the run's home that are still there (scripts/run's children carry its
# HOME, the sessions it made included).
left_over() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    grep -qzxF "HOME=$run_home" "$environ" 2>/dev/null && ps -o pid=,args= -p "$pid"
  done
}

# The display the run started for the session, as its terminal said.
shown_display() {
  sed -n 's/.*no DISPLAY: started Xvfb on \(:[0-9]*\).*/\1/p' "$work/run.log"
}

# Waits up to 90 s for a line matching $1 in the terminal; prints the first match.
terminal_line() {
  local i
  for i in $(seq 1 900); do
    if grep -m1 -e "$1" "$work/run.log"; then return 0; fi
    kill -0 "$run" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The terminal names the log files, and they hold what it no longer shows.
check_terminal() {
  local label=$1
  grep -qF "[run] Logs: $agent_log (agent), $devplane_log (devplane)" "$work/run.log" ||
    fail "$label: the terminal does not say where the logs are"
  grep -q "listening web=3000 signaling=3001 control=3002" "$devplane_log" ||
    fail "$label: devplane is not on its fixed ports (or its log is not in $devplane_log)"
  grep -q "\[Coordinator\]" "$agent_log" || fail "$label: the agent's log is not in $agent_log"
  if grep -q "\[Coordinator\]\|\[Devplane\]\|\[AgentState\]" "$work/run.log"; then
    grep -m3 "\[Coordinator\]\|\[Devplane\]\|\[AgentState\]" "$work/run.log"
    fail "$label: the terminal shows the full logs"
  fi
  [ "$(stat -c %a "$(dirname "$agent_log")")" = 700 ] || fail "$label: the run's folder is not private"
}

# Ctrl-C to the process group ends everything with 0.
interrupt_run() {
  local label=$1 display=$2 shown_on=$3 ended="" status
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
  grep -q "\[Coordinator\] Teardown complete. Goodbye." "$agent_log" || fail "$label: the agent did not say goodbye"
  # Its views go with it, not after the objects they are bound to.
  if grep -q "TypeError" "$agent_log"; then
    grep -m3 "TypeError" "$agent_log"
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
  local left
  for _ in $(seq 1 50); do left=$(left_over); [ -z "$left" ] && break; sleep 0.1; done
  [ -z "$left" ] || fail "$label: processes of the run are left: $left"
  # The agent stops first: its quit event reaches devplane before devplane stops.
  grep -q "analytics event vad_orozi_quit" "$devplane_log" || fail "$label: the quit event never reached devplane"
  # devplane's state file, once it has something to keep, is the owner's alone.
  local state
  state="$(dirname "$agent_log")/devplane-state.json"
  if [ -e "$state" ] && [ "$(stat -c %a "$state")" != 600 ]; then fail "$label: devplane's state file is not 0600"; fi
}

# Up to the sign-in screen, then Ctrl-C.
run_to_sign_in() {
  local display=$1 label=$2 shown="" shown_on
  start_run "$display" "$label"
  for _ in $(seq 1 900); do
    shown_on=${display:-$(shown_display)}
    if [ -n "$shown_on" ] && grep -q "Waiting for user to sign in and register before connecting" "$agent_log" 2>/dev/null &&
       DISPLAY=$shown_on xwininfo -name Vantorel >/dev/null 2>&1; then
      shown=1
      break
    fi
    kill -0 "$run" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$shown" ] || { kill -KILL -- "-$run" 2>/dev/null; fail "$label: the sign-in screen did not show"; }
  check_terminal "$label"
  interrupt_run "$label" "$display" "$shown_on"
  echo "$label: scripts/run showed the sign-in screen and ended with 0 on Ctrl-C"
}

# The viewer's link printed once connected ($1: the terminal's line) is the viewer page.
open_viewer_link() {
  local label=$1 line=$2 link page
  link=$(printf '%s\n' "$line" | sed -n 's|.*Viewer: \(http://127.0.0.1:3000/[0-9a-f-]*\)$|\1|p')
  [ -n "$link" ] || fail "$label: no viewer link in \"$line\""
  page=$(curl -sS --max-time 10 -w '\n%{http_code}' "$link") || fail "$label: $link did not answer"
  [ "$(printf '%s\n' "$page" | tail -n1)" = 200 ] || fail "$label: $link answered $(printf '%s\n' "$page" | tail -n1)"
  printf '%s\n' "$page" | grep -q 'src="/viewer.js"' || fail "$label: $link is not the viewer page"
  grep -q "\[AgentWorker\] Registered session: ${link##*/}\|\[AgentWorker\] Assigned NEW session: ${link##*/}" "$agent_log" ||
    fail "$label: $link is not the agent's session"
}

# Without a desktop: signs in at the printed address, opens the printed viewer link, Ctrl-C; then a
# second run in the same home connects with the kept sign-in and nothing else.
run_signed_in_twice() {
  local label="no desktop" line address shown_on
  start_run "" "headless"
  address=$(terminal_line '^    http://127.0.0.1:3000/auth/desktop/') ||
    { kill -KILL -- "-$run" 2>/dev/null; fail "$label: no sign-in address in the terminal"; }
  address=${address#    }
  # devplane signs in at once: its answer sends the browser back to the agent.
  curl -sS -L --max-time 20 -o /dev/null "$address" || fail "$label: the sign-in address did not lead back to the agent"
  line=$(terminal_line '^\[run\] Connected. Viewer: ') ||
    { kill -KILL -- "-$run" 2>/dev/null; fail "$label: the terminal never said connected"; }
  open_viewer_link "$label" "$line"
  check_terminal "$label"
  shown_on=$(shown_display)
  interrupt_run "$label" "" "$shown_on"
  [ -s "$(dirname "$agent_log")/devplane-state.json" ] || fail "$label: devplane kept nothing of the sign-in"
  echo "$label: signed in, the viewer's link opened the viewer, and Ctrl-C ended with 0"

  label="no desktop, second run"
  start_run "" "headless"
  line=$(terminal_line '^\[run\] Connected. Viewer: ') ||
    { kill -KILL -- "-$run" 2>/dev/null; fail "$label: the kept sign-in did not connect"; }
  if grep -q "Open this address in a browser" "$work/run.log"; then fail "$label: it asked for a sign-in again"; fi
  if grep -q "signalling register refused" "$devplane_log"; then fail "$label: devplane refused the kept sign-in"; fi
  # Nothing of the first run's sign-in is said again; its logs are kept beside this run's.
  if grep -q "Sign-in" "$work/run.log"; then
    grep "Sign-in" "$work/run.log"
    fail "$label: the terminal repeats the first run's sign-in lines"
  fi
  grep -q "\[Coordinator\] Sign-in complete" "$agent_log.1" || fail "$label: the first run's agent log is not kept"
  grep -q "analytics event auth_success" "$devplane_log.1" || fail "$label: the first run's devplane log is not kept"
  if grep -q "\[Coordinator\] Sign-in complete" "$agent_log"; then fail "$label: the agent log still holds the first run"; fi
  open_viewer_link "$label" "$line"
  check_terminal "$label"
  shown_on=$(shown_display)
  interrupt_run "$label" "" "$shown_on"
  echo "$label: connected with the kept sign-in, said nothing of the sign-in and ended with 0 on Ctrl-C"
}

# In the same home: another keyring password than the first run's. The terminal says so and what to
# do, and Ctrl-C (if the run has not ended by itself) leaves nothing within 5 s.
run_with_a_wrong_password() {
  local label="wrong keyring password" ended="" keyring kept
  keyring="$work/home-headless/.local/share/keyrings/login.keyring"
  kept=$(sha256sum <"$keyring")
  start_run "" "headless" "not-the-first"
  terminal_line '^\[run\] The keyring did not unlock: run again and type the password of the first run, or remove' \
    >/dev/null || { kill -KILL -- "-$run" 2>/dev/null; fail "$label: the terminal does not say the keyring stayed locked"; }
  grep -qF "$keyring to start afresh" "$work/run.log" || fail "$label: the terminal does not name the keyring file"
  kill -INT -- "-$run" 2>/dev/null
  for _ in $(seq 1 50); do
    kill -0 "$run" 2>/dev/null || { ended=1; break; }
    sleep 0.1
  done
  [ -n "$ended" ] || { kill -KILL -- "-$run" 2>/dev/null; fail "$label: scripts/run did not end within 5 s"; }
  wait "$run"
  local left
  for _ in $(seq 1 20); do left=$(left_over); [ -z "$left" ] && break; sleep 0.1; done
  [ -z "$left" ] || fail "$label: processes of the run are left: $left"
  kill -0 -- "-$run" 2>/dev/null && fail "$label: processes of scripts/run are left"
  [ "$(sha256sum <"$keyring")" = "$kept" ] || fail "$label: the keyring file changed"
  # The last real run's logs stay as they were.
  grep -q "Teardown complete" "$agent_log" || fail "$label: the last run's agent log was replaced"
  echo "$label: said, and ended within 5 s with nothing left"
}

# In the same home, with devplane's state file gone: devplane refuses the kept sign-in, which the
# terminal says once however often the agent retries; the next run drops that sign-in and signs in
# afresh.
run_refused_then_afresh() {
  local label="refused registration" said
  rm -f "$work/home-headless/.local/share/vantorel-run/devplane-state.json"
  start_run "" "headless"
  terminal_line '^\[run\] devplane does not know this sign-in; the agent retries until' >/dev/null ||
    { kill -KILL -- "-$run" 2>/dev/null; fail "$label: the terminal does not say devplane refused the sign-in"; }
  for _ in $(seq 1 100); do
    [ "$(grep -c "register refused" "$agent_log")" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(grep -c "register refused" "$agent_log")" -ge 2 ] || fail "$label: the agent did not retry"
  said=$(grep -c "devplane does not know this sign-in" "$work/run.log")
  [ "$said" = 1 ] || fail "$label: the refusal was said $said times"
  grep -q "press Ctrl-C and run again to sign in afresh" "$work/run.log" || fail "$label: the terminal does not say what to do"
  interrupt_run "$label" "" "$(shown_display)"

  label="after a refused registration"
  start_run "" "headless"
  local address line
  address=$(terminal_line '^    http://127.0.0.1:3000/auth/desktop/') ||
    { kill -KILL -- "-$run" 2>/dev/null; fail "$label: no sign-in address in the terminal"; }
  grep -q "^\[run\] devplane did not know the last run's sign-in: it is dropped" "$work/run.log" ||
    fail "$label: the terminal does not say the kept sign-in was dropped"
  curl -sS -L --max-time 20 -o /dev/null "${address#    }" || fail "$label: the sign-in address did not lead back to the agent"
  line=$(terminal_line '^\[run\] Connected. Viewer: ') ||
    { kill -KILL -- "-$run" 2>/dev/null; fail "$label: the fresh sign-in did not connect"; }
  interrupt_run "$label" "" "$(shown_display)"
  echo "$label: the refusal was said once, and the next run signed in afresh and connected"
}

run_to_sign_in "$display" "desktop"
run_signed_in_twice
run_with_a_wrong_password
run_refused_then_afresh
