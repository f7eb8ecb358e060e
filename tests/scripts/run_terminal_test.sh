#!/usr/bin/env bash
# scripts/run-terminal on the agent's output of a whole run, as lines: every line reaches the log;
# the terminal gets one note for each thing a person must know, once for as long as it holds (the
# sign-in screen, with its button pressed on a private display, a refused registration, a refused
# "Stay Awake", a keyring that did not answer, the viewer once connected); a refusal leaves its mark
# for the next run until a connection clears it.
#   run_terminal_test.sh <source folder>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  echo "---- terminal:"
  cat "$work/terminal"
  exit 1
}

source "$source_dir/scripts/private-session"
source "$source_dir/scripts/run-terminal"
# The private display's button, recorded.
vt_private_session_press() { printf 'pressed %s\n' "$1" >>"$work/presses"; }
: >"$work/presses"

# Feeds lines to the reader; the terminal is $work/terminal.
feed() { printf '%s\n' "$@" | vt_run_terminal "$work/agent.log" "$work" 2>>"$work/terminal"; }
said() { grep -cF -- "$1" "$work/terminal" || true; }

banner=("═══" "  Vantorel Agent Connected" "  Local URL: http://127.0.0.1:3000/5e55" "═══")
refused="[Signaling] WebSocket disconnected: register refused with code: 1008"
feed "[Coordinator] Starting Agent..." \
  "[Coordinator] Waiting for user to sign in and register before connecting." \
  "[Coordinator] Sign-in complete (google) — uid: u1" "${banner[@]}" \
  "$refused" "[AgentWorker] Signaling disconnected. Reconnecting in 1.1s (attempt 1)..." "$refused" "$refused"
[ "$(wc -l <"$work/agent.log")" = 11 ] || fail "not every line reached the log"
[ "$(said '[run] Sign-in: "Continue with Google" in the agent'"'"'s window opens http://127.0.0.1:3000/auth/desktop/;')" = 1 ] ||
  fail "the sign-in screen was not said once"
[ "$(grep -c "pressed Continue with Google" "$work/presses")" = 1 ] || fail "the sign-in button was not pressed once"
[ "$(said "[run] Connected. Viewer: http://127.0.0.1:3000/5e55")" = 1 ] || fail "the viewer was not said"
[ "$(said "[run] Sign-in (http://127.0.0.1:3000/auth/desktop/): done and kept; later runs connect with it.")" = 1 ] ||
  fail "the sign-in made in this run was not said to be kept"
[ "$(said "[run] devplane does not know this sign-in; the agent retries until")" = 1 ] || fail "the refusal was not said once"
[ "$(said "press Ctrl-C and run again to sign in afresh.")" = 1 ] || fail "the refusal does not say what to do"
[ -e "$work/$vt_run_refused_mark" ] || fail "the refusal left no mark for the next run"
if grep -q "\[Signaling\]\|\[Coordinator\]" "$work/terminal"; then fail "the terminal shows the log"; fi

# A later run: connected with the kept sign-in (which clears the last run's mark), presses without a
# system bus, a keyring that does not answer, then refused until a sign-out.
: >"$work/terminal"
: >"$work/presses"
stay='[AgentState] "Stay Awake" refused: POWER_UNAVAILABLE (keep-awake needs logind on a system bus)'
keyring="[Keyring] No answer from the keyring within 30 s (a locked keyring waits for its password at its unlock prompt): gave up on writing item 'auth_credentials' of 'com.glenmarsh.vantorel'"
feed "${banner[@]}"
[ ! -e "$work/$vt_run_refused_mark" ] || fail "a connection did not clear the refusal's mark"
: >"$work/terminal"
feed "${banner[@]}" "$stay" "$stay" "$keyring" "$keyring" "$refused" "$refused" \
  "[Coordinator] Signed out and disconnected" "$refused"
[ -e "$work/$vt_run_refused_mark" ] || fail "the refusal left no mark for the next run"
[ "$(said "Sign-in (")" = 0 ] || fail "a kept sign-in was said as if made in this run"
[ "$(said '[run] "Stay Awake" changes nothing here: keeping the computer awake needs logind on a system bus, and this machine has none.')" = 1 ] ||
  fail "the refused \"Stay Awake\" was not said once"
[ "$(said "[run] The keyring did not answer the agent: it is locked, and its unlock prompt went unanswered;")" = 1 ] ||
  fail "the keyring's silence was not said once"
[ "$(said "[run] The agent signed out and shows its sign-in screen again.")" = 1 ] || fail "the sign-out was not said"
[ "$(said "opens http://127.0.0.1:3000/auth/desktop/;")" = 1 ] || fail "the sign-out does not give the sign-in address"
[ "$(grep -c "pressed Continue with Google" "$work/presses")" = 1 ] || fail "the sign-in button was not pressed after the sign-out"
# Once for each sign-in refused.
[ "$(said "devplane does not know this sign-in")" = 2 ] || fail "a refusal after the sign-out was not said"
echo "run terminal: ok"
