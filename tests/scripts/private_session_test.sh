#!/usr/bin/env bash
# scripts/private-session as scripts/run uses it on a server: from an environment without DISPLAY,
# session bus or runtime folder it starts Xvfb with an EWMH window manager (openbox) and an xterm, a
# private bus with an unlocked login keyring, and sends the web addresses the agent opens (through
# xdg-open, with the agent's opener environment) to the terminal; stopping ends all of it. With a
# session already there it starts nothing.
#   private_session_test.sh <source folder>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/session"

# A server login: no DISPLAY, no bus, no runtime folder. The inner shell's stderr is its terminal.
env -i PATH=/usr/bin:/bin HOME="$work/home" VT_KEYRING_PASSWORD=private-session-test \
  SOURCE="$source_dir" WORK="$work" bash -c '
set -euo pipefail
fail() { echo "FAIL: $*" >&3; exit 1; }
retry() { for _ in $(seq 1 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
source "$SOURCE/scripts/private-session"
vt_private_session_start "$WORK/session" || fail "the session did not start"
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY"
xdpyinfo >/dev/null || fail "the X server does not answer"
retry sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q \"window id\"" || fail "no EWMH window manager"
retry sh -c "xwininfo -root -tree | grep -qi xterm" || fail "no xterm window"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "no session bus"
[ -d "${XDG_RUNTIME_DIR:-/nonexistent}" ] || fail "no runtime folder"
retry sh -c "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked | grep -q \"boolean false\"" \
  || fail "the login keyring is not unlocked"

# What the agent does to open the sign-in page: xdg-open with its opener environment.
address="http://127.0.0.1:3000/sign-in?state=private-session-test"
env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
  XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" HOME="$HOME" XDG_DATA_DIRS="$XDG_DATA_DIRS" BROWSER="$BROWSER" \
  /usr/bin/xdg-open "$address" || fail "xdg-open failed"
retry grep -qF "    $address" "$WORK/terminal" || fail "the address was not printed in the terminal"

pids=("${vt_session_pids[@]}")
runtime=$XDG_RUNTIME_DIR
display=${DISPLAY#:}
vt_private_session_stop
for pid in "${pids[@]}"; do
  retry sh -c "! kill -0 $pid" || fail "process $pid is still running"
done
[ ! -e "$runtime" ] || fail "the private runtime folder is left"
retry sh -c "[ ! -e /tmp/.X11-unix/X$display ]" || fail "the X server socket is left"

# A session that is already there is used as it is.
unset BROWSER
export DISPLAY=:0 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent XDG_RUNTIME_DIR=$WORK
vt_private_session_start "$WORK/session" || fail "an existing session was refused"
[ ${#vt_session_pids[@]} -eq 0 ] || fail "processes were started beside an existing session"
[ -z "${BROWSER:-}" ] || fail "BROWSER was set beside an existing display"
echo "private session: ok" >&3
' 3>&1 2>"$work/terminal" || { echo "--- terminal"; cat "$work/terminal"; exit 1; }
