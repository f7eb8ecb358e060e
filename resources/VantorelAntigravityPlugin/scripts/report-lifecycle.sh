#!/bin/sh
# Antigravity runs this on each turn event, "start" or "stop", with the event's JSON on standard
# input. It leaves one event file in Vantorel's inbox, which Vantorel relays and then removes.
# Only the conversation id, the execution number and the termination reason are kept, each held
# to a narrow set of characters, so the file is always well-formed JSON. It never fails the turn.

umask 077
event=$1
case "$event" in
    start | stop) ;;
    *) exit 0 ;;
esac

inbox="$HOME/.local/share/Vantorel/AntigravityHooks/inbox"
[ -d "$inbox" ] || exit 0

input=$(head -c 65536 | tr -d '\r\n')

# The text value of a key: letters, digits and . _ : - only, at most 200 of them.
text_value() {
    printf '%s' "$input" |
        sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\"\([A-Za-z0-9._:-]\{1,200\}\)\".*/\1/p"
}

# The whole-number value of a key, at most 15 digits.
number_value() {
    printf '%s' "$input" |
        sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\([0-9]\{1,15\}\)\([^0-9.eE].*\)\{0,1\}$/\1/p"
}

conversation=$(text_value conversationId)
[ -n "$conversation" ] || exit 0
execution=$(number_value executionNum)
reason=$(text_value terminationReason)

id=$(cat /proc/sys/kernel/random/uuid 2>/dev/null)
case "$id" in
    [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-*) ;;
    *) id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n' |
        sed 's/^\(.\{8\}\)\(.\{4\}\)\(.\{4\}\)\(.\{4\}\)\(.\{12\}\)$/\1-\2-\3-\4-\5/') ;;
esac
case "$id" in
    ????????-????-????-????-????????????) ;;
    *) exit 0 ;;
esac

body="{\"conversationId\":\"$conversation\",\"event\":\"$event\""
[ -n "$execution" ] && body="$body,\"executionNum\":$execution"
[ -n "$reason" ] && body="$body,\"terminationReason\":\"$reason\""
body="$body}"

# Written under a hidden name, then moved: the relay only ever sees complete files.
partial="$inbox/.$id.json.partial"
if printf '%s\n' "$body" > "$partial" && mv -f "$partial" "$inbox/$id.json"; then
    exit 0
fi
rm -f "$partial"
exit 0
