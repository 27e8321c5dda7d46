#!/usr/bin/env bash
# pkcs11-tool, an outside peer, drives libtokenp11 against a private vtoken:
# information and mechanisms, token initialisation and PINs on a fresh
# token, the new PIN after a vtoken restart, and scripted hot-plugging.
#   pkcs11_tool.sh LIBRARY VTOKEN
set -uo pipefail
lib=$1
vtoken=$2
. "$(dirname "$0")/p11_common.sh"
p11_begin p11tool
# The SO PIN a fresh token carries, set here rather than taken from the build.
so=61803398
p11_settings "pin.default_so = $so"
p11_sanitizer_runtime "$lib"

start_vtoken || { echo "vtoken did not start"; exit 1; }
serial=$("$vtoken" --socket "$dir/bus" insert --transport hid)
[ -n "$serial" ] || { echo "no token inserted"; exit 1; }

# ---- information and mechanisms
out=$(tool -I -L -T -M)
grep -q '^Cryptoki version 2.20$' <<<"$out"; check "Cryptoki version 2.20" $?
grep -q '^Library .*(ver 1.2)$' <<<"$out"; check "library version 1.2" $?
grep -q 'token label *: vtoken$' <<<"$out"; check "token label" $?
grep -q "serial num *: ${serial:0:16}\$" <<<"$out"; check "token serial" $?
grep -Eq 'token flags *:.*login required.*rng|token flags *:.*rng.*login required' <<<"$out"
check "RNG and login-required flags" $?
mechs=$(sed -n '/^Supported mechanisms:/,$p' <<<"$out" | grep '^  ' | sed 's/^  //; s/,.*//')
count=$(wc -l <<<"$mechs")
[ "$count" -eq 61 ]; check "61 mechanisms ($count)" $?
[ "$(head -1 <<<"$mechs")" = RSA-PKCS-KEY-PAIR-GEN ] && [ "$(sed -n 20p <<<"$mechs")" = SHA-1 ] &&
    [ "$(sed -n 47p <<<"$mechs")" = mechtype-0x80000000 ] && [ "$(tail -1 <<<"$mechs")" = mechtype-0x10003 ]
check "mechanisms in the table's order" $?

# ---- initialisation and PINs
out=$(tool --init-token --label P11Tool --so-pin 11112222)
grep -q 'CKR_PIN_INCORRECT' <<<"$out"; check "a wrong SO PIN is refused" $?
out=$(tool -T)
grep -q 'token label *: vtoken$' <<<"$out"; check "a wrong SO PIN initialises nothing" $? "$out"
out=$(tool --init-token --label P11Tool --so-pin "$so")
grep -q 'Token successfully initialized' <<<"$out"; check "--init-token" $?
out=$(tool -T)
grep -q 'token label *: P11Tool$' <<<"$out"; check "the new label" $? "$out"
out=$(tool --init-pin --so-pin "$so" --pin 11223344)
grep -q 'User PIN successfully initialized' <<<"$out"; check "--init-pin" $?
out=$(tool --change-pin --pin 11223344 --new-pin 55667788)
grep -q 'PIN successfully changed' <<<"$out"; check "--change-pin" $?

# ---- the new PIN after a vtoken restart
stop_vtoken
start_vtoken || { echo "vtoken did not restart"; exit 1; }
"$vtoken" --socket "$dir/bus" insert --transport hid --serial "$serial" >/dev/null
out=$(tool --login --pin 11223344 -O)
grep -q 'C_Login failed.*CKR_PIN_INCORRECT' <<<"$out"; check "the old PIN no longer logs in" $?
out=$(tool --login --pin 55667788 -O)
# Logged in, it lists the token's objects.
! grep -q 'C_Login failed' <<<"$out" && ! grep -q 'C_FindObjectsInit failed' <<<"$out"
check "the new PIN logs in after the restart" $?

# ---- hot-plugging, scripted: pkcs11-tool waits on its standard input
mkfifo "$dir/in"
timeout 120 env LD_PRELOAD="$p11_preload" pkcs11-tool --module "$lib" --test-hotplug <"$dir/in" >"$dir/hotplug" 2>&1 &
tool_pid=$!
exec 7>"$dir/in"
# until the tool's output has at least N lines matching TEXT (bounded; at
# once when the tool has ended)
await() {
    for _ in $(seq 1 600); do
        [ "$(grep -c -- "$1" "$dir/hotplug")" -ge "$2" ] && return 0
        kill -0 "$tool_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ "$(grep -c -- "$1" "$dir/hotplug")" -ge "$2" ]
}
# A line to the tool's standard input.  A tool that has ended leaves the pipe
# without a reader: the write then fails instead of killing this script with
# SIGPIPE, and the checks below say what went wrong.
answer() { ( trap '' PIPE; printf '%s\n' "$1" >&7 ) 2>/dev/null; }
await 'press return' 1; answer ''           # C_GetSlotList pass: list once
await 'press return' 2; answer x            # on to C_WaitForSlotEvent
await 'press return' 3; answer ''           # wait for an event
await 'Calling C_WaitForSlotEvent' 1
sleep 0.3
"$vtoken" --socket "$dir/bus" remove --serial "$serial" >/dev/null
await 'event on slot' 1; check "the removal is reported" $?
await 'press return' 4; answer ''
await 'Calling C_WaitForSlotEvent' 2
sleep 0.3
"$vtoken" --socket "$dir/bus" insert --transport hid --serial "$serial" >/dev/null
await 'event on slot' 2; check "the insertion is reported" $?
await 'press return' 5; answer x
exec 7>&-
wait "$tool_pid"
check "pkcs11-tool --test-hotplug ends cleanly" $?
[ "$(grep -c 'event on slot' "$dir/hotplug")" -eq 2 ]; check "one report each" $?
[ $fail -eq 0 ] || cat "$dir/hotplug"

p11_end
