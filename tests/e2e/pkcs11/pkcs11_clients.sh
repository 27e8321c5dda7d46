#!/usr/bin/env bash
# The library as outside clients use it, end to end against a private vtoken:
# pkcs11-tool's information, PIN, key-pair, signature, object and random
# commands (signatures checked by openssl too), its own --test, thread and
# fork checks, p11-kit's module list and proxy, two signing processes at
# once, a client killed mid-signature, and the library with no virtual bus.
# Every step is named; a failing one prints what the client said.
#   pkcs11_clients.sh VTOKEN UISTUB LIBRARY
#   pkcs11_clients.sh VTOKEN UISTUB --staged BUILD_DIR INSTALLED_LIBRARY
# The second form stages `cmake --install` of BUILD_DIR first and drives the
# staged library.
set -uo pipefail
vtoken=$1
uistub=$2
export DISPLAY=${DISPLAY:-:0}  # the library shows dialogs (here the stand-in's) only to callers with a display
shift 2
. "$(dirname "$0")/p11_common.sh"
p11_begin p11clients

if [ "$1" = --staged ]; then
    out=$(DESTDIR=$dir/stage cmake --install "$2" 2>&1)
    check "cmake --install into a staging directory" $? "$out"
    lib=$dir/stage$3
else
    lib=$1
fi
[ -f "$lib" ] || { echo "FAILED: no library at $lib"; exit 1; }
echo "library: $lib"

so=61803398
pin0=11223344     # the user PIN --init-pin sets
pin=55667788      # and the one --change-pin makes of it
mkdir -p "$dir/cap"
# Where the product's key-use policy asks for the PIN in a dialog, the UI
# stand-in answers with the user PIN.
printf '* pin %s\n' "$pin" >"$dir/script"
ui_settings=("tokenui.path = $uistub" "uistub.script = $dir/script" "uistub.capture = $dir/cap"
             "uistub.log = $dir/uilog" "uistub.idle_ms = 20000" "tokenui.start_wait_ms = 60000")
p11_sanitizer_runtime "$lib"

# ---- no virtual bus, no USB: the library starts and lists no token
printf 'ipc.dir = %s\n' "$dir/ipc" >"$dir/nobus"
out=$(TOKENP11_SETTINGS=$dir/nobus tool -I)
grep -q '^Cryptoki version 2\.20$' <<<"$out"; check "no bus: -I (C_Initialize, C_GetInfo)" $? "$out"
# pkcs11-tool says "No slots." and ends with 1 when the library lists no
# slot; ours lists its slots, every one of them empty.
out=$(TOKENP11_SETTINGS=$dir/nobus tool -L)
rc=$?
if grep -q '^No slots\.$' <<<"$out"; then
    [ "$rc" -eq 1 ]
else
    slots=$(grep -c '^Slot ' <<<"$out")
    [ "$rc" -eq 0 ] && [ "$slots" -gt 0 ] && [ "$(grep -c '^  (empty)$' <<<"$out")" -eq "$slots" ]
fi
check "no bus: -L lists no token" $? "rc=$rc; $out"

p11_settings "pin.default_so = $so" "${ui_settings[@]}"
start_vtoken || { echo "FAILED: vtoken did not start"; exit 1; }
serial=$(vt insert --transport hid)
[ -n "$serial" ] || { echo "FAILED: no token inserted"; exit 1; }

# ---- information, mechanisms and objects before any login
out=$(tool -I -L -T -M -O)
rc=$?
[ "$rc" -eq 0 ] && grep -q '^Cryptoki version 2\.20$' <<<"$out" && grep -q 'token label *: vtoken$' <<<"$out" &&
    grep -q '^Supported mechanisms:' <<<"$out" && grep -q 'SHA256-RSA-PKCS' <<<"$out"
check "-I -L -T -M -O" $? "rc=$rc; $out"
manufacturer=$(sed -En 's/^Manufacturer[: ]+//p' <<<"$out" | head -n 1)
description=$(sed -En 's/^Library +//p' <<<"$out" | sed -E 's/ +\(ver [0-9.]+\)$//' | head -n 1)

# ---- p11-kit: a private user configuration naming the library.  p11-kit
# reads no user configuration as root: then this part runs as nobody, with the
# bus socket opened to it and an IPC directory of its own.
user=$dir/user
mkdir -p "$user/config/pkcs11/modules" "$user/ipc"
printf 'module: %s\n' "$lib" >"$user/config/pkcs11/modules/tokenp11.module"
printf '%s\n' "virtual_bus.socket = $dir/bus" "ipc.dir = $user/ipc" "news.dir = $dir/news" "${ui_settings[@]}" \
    >"$user/settings"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chmod 711 "$dir"
    chmod 666 "$dir/bus"
    chmod -R a+rX "$user" "$dir/script"
    chown -R 65534:65534 "$user"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
p11kit() {
    (cd / && HOME=$user XDG_CONFIG_HOME=$user/config XDG_RUNTIME_DIR= TOKENP11_SETTINGS=$user/settings \
        timeout 120 "${as_user[@]}" env LD_PRELOAD="$p11_preload" "$@" 2>&1)
}
# The other user must reach the library: a checkout below a 0700 folder
# (one mktemp -d made) lets no other user through, and p11-kit then lists no
# module.  The p11-kit steps are skipped there, and say so.
p11kit_reachable=0
p11kit test -r "$lib" || { p11kit_reachable=1; echo "skipped: p11-kit steps (another user cannot reach $lib)"; }
if [ "$p11kit_reachable" -eq 0 ]; then
out=$(p11kit p11-kit list-modules)
ours=$(awk '/^[^ ]/ { on = ($1 == "tokenp11:") } on' <<<"$out")
grep -qF "tokenp11: $lib" <<<"$ours"; check "p11-kit list-modules loads the module" $? "$out"
grep -qF "library-description: $description" <<<"$ours" && grep -qF "library-manufacturer: $manufacturer" <<<"$ours"
check "p11-kit shows our description and manufacturer" $? "$description / $manufacturer; $ours"
grep -Eq '^ +token: vtoken$' <<<"$ours"; check "p11-kit shows the vtoken token" $? "$ours"
proxy=$(pkg-config p11-kit-1 --variable proxy_module)
out=$(p11kit pkcs11-tool --module "$proxy" -L)
grep -q 'token label *: vtoken$' <<<"$out"; check "pkcs11-tool on p11-kit's proxy lists the token" $? "$out"
fi

# ---- initialisation and PINs
out=$(tool --init-token --label Clients --so-pin "$so")
grep -q 'Token successfully initialized' <<<"$out"; check "--init-token" $? "$out"
out=$(tool --init-pin --so-pin "$so" --pin "$pin0")
grep -q 'User PIN successfully initialized' <<<"$out"; check "--init-pin" $? "$out"
out=$(tool --change-pin --pin "$pin0" --new-pin "$pin")
grep -q 'PIN successfully changed' <<<"$out"; check "--change-pin" $? "$out"
out=$(tool --login --pin "$pin0" -O)
grep -q 'CKR_PIN_INCORRECT' <<<"$out"; check "the old PIN is refused" $? "$out"
out=$(tool -I -L -T -M -O --login --pin "$pin")
rc=$?
[ "$rc" -eq 0 ] && grep -q 'token label *: Clients$' <<<"$out" && ! grep -q 'failed' <<<"$out"
check "-I -L -T -M -O --login" $? "rc=$rc; $out"

# ---- random numbers
tool --generate-random 64 --output-file "$dir/r1" >/dev/null
r1=$?
tool --generate-random 64 --output-file "$dir/r2" >/dev/null
[ "$r1" -eq 0 ] && [ $? -eq 0 ] && [ "$(stat -c %s "$dir/r1")" -eq 64 ] && [ "$(stat -c %s "$dir/r2")" -eq 64 ] &&
    ! cmp -s "$dir/r1" "$dir/r2"
check "--generate-random 64, twice, differs" $?

# ---- a private data object written, read back and deleted
head -c 700 /dev/urandom >"$dir/data.bin"
out=$(tool --login --pin "$pin" --write-object "$dir/data.bin" --type data --label clientdata --private)
grep -q 'Created Data Object' <<<"$out"; check "--write-object of a private data object" $? "$out"
out=$(tool -O)
! grep -q clientdata <<<"$out"; check "not listed without a login" $? "$out"
out=$(tool --login --pin "$pin" --read-object --type data --label clientdata --output-file "$dir/data.out")
cmp -s "$dir/data.bin" "$dir/data.out"; check "--read-object returns its bytes" $? "$out"
out=$(tool --login --pin "$pin" --delete-object --type data --label clientdata)
rc=$?
left=$(tool --login --pin "$pin" -O)
[ "$rc" -eq 0 ] && ! grep -q clientdata <<<"$left"; check "--delete-object" $? "rc=$rc; $out
$left"

# ---- an RSA-2048 pair made on the token: container K, signature pair "K#1"
id=$(hexof 'K#1')
out=$(tool --login --pin "$pin" --keypairgen --key-type rsa:2048 --label K --id "$id")
rc=$?
[ "$rc" -eq 0 ] && grep -q 'Key pair generated' <<<"$out"; check "--keypairgen rsa:2048, label K, id K#1" $? "rc=$rc; $out"
objs=$(tool --login --pin "$pin" -O)
[ "$(grep -c "ID: *$id\$" <<<"$objs")" -ge 2 ] && grep -q 'Private Key Object; RSA' <<<"$objs" &&
    grep -q 'Public Key Object; RSA 2048 bits' <<<"$objs"
check "-O --login shows both halves with label K and its ID" $? "$objs"
out=$(tool --read-object --type pubkey --id "$id" --output-file "$dir/pub.der")
ssl pkey -pubin -inform DER -in "$dir/pub.der" -out "$dir/pub.pem"; check "the public key reads out and openssl takes it" $? "$out"

# The token's public objects, directly and through p11-kit's proxy.
direct=$(tool -O | grep -Ev '^Using slot')
if [ "$p11kit_reachable" -eq 0 ]; then
via=$(p11kit pkcs11-tool --module "$proxy" --token-label Clients -O | grep -Ev '^Using slot')
grep -q "ID: *$id\$" <<<"$direct" && [ "$via" = "$direct" ]; check "the proxy shows the same objects" $? "direct:
$direct
through the proxy:
$via"
fi

# ---- signatures: pkcs11-tool verifies them, and so does openssl
printf 'Pay 100.00 to the order of the end-to-end test.\n' >"$dir/msg"
sign() {  # sign MECHANISM INPUT SIGNATURE
    tool --login --pin "$pin" --sign -m "$1" --id "$id" --input-file "$2" --output-file "$3"
}
out=$(sign SHA256-RSA-PKCS "$dir/msg" "$dir/sig256")
check "--sign SHA256-RSA-PKCS" $? "$out"
out=$(tool --verify -m SHA256-RSA-PKCS --id "$id" --input-file "$dir/msg" --signature-file "$dir/sig256")
grep -q 'Signature is valid' <<<"$out"; check "--verify SHA256-RSA-PKCS" $? "$out"
ssl dgst -sha256 -verify "$dir/pub.pem" -signature "$dir/sig256" "$dir/msg"
check "openssl verifies the SHA256-RSA-PKCS signature" $?
# RSA-PKCS signs what it is given: a DigestInfo here, as a caller hashing
# itself passes it.
{ printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
  LD_PRELOAD= openssl dgst -sha256 -binary "$dir/msg"; } >"$dir/digestinfo"
out=$(sign RSA-PKCS "$dir/digestinfo" "$dir/sigraw")
check "--sign RSA-PKCS" $? "$out"
out=$(tool --verify -m RSA-PKCS --id "$id" --input-file "$dir/digestinfo" --signature-file "$dir/sigraw")
grep -q 'Signature is valid' <<<"$out"; check "--verify RSA-PKCS" $? "$out"
ssl pkeyutl -verifyrecover -pubin -inkey "$dir/pub.pem" -in "$dir/sigraw" -out "$dir/recovered" &&
    cmp -s "$dir/digestinfo" "$dir/recovered"
check "openssl recovers the RSA-PKCS input" $?
cmp -s "$dir/sig256" "$dir/sigraw"; check "both mechanisms give the same PKCS #1 signature" $?

# ---- pkcs11-tool's own test, with the RSA-2048 pair present
out=$(tool --test --login --pin "$pin")
grep -q '^No errors$' <<<"$out"; check "--test --login ends in \"No errors\"" $? "$out"

# The same command on SoftHSM2, the reference module, with an RSA-2048 pair
# on a token of its own in a private directory.  SoftHSM2 2.6 refuses an
# OAEP decryption with a label (C_DecryptInit: CKR_ARGUMENTS_BAD), where
# pkcs11-tool's test stops: that abort is expected and noted.
out=$(softhsm_token reference "$so" "$pin" &&
      soft --login --pin "$pin" --keypairgen --key-type rsa:2048 --label K --id "$(hexof 'K#1')")
check "SoftHSM2: a token and an RSA-2048 pair" $? "$out"
out=$(soft --test --login --pin "$pin" --allow-sw)
if grep -q '^No errors$' <<<"$out"; then
    check "SoftHSM2: --test --login --allow-sw ends in \"No errors\"" 0
else
    grep -q 'encoding parameter (Label) present' <<<"$out" && grep -q 'C_DecryptInit failed' <<<"$out"
    check "SoftHSM2: --test --login --allow-sw stops only at its OAEP-with-label decryption" $? "$out"
    echo "note: SoftHSM2's own abort at an OAEP decryption with a label, as expected"
fi

# ---- threads and fork
# pkcs11-tool sleeps 30 s before its report when a test thread outlives its
# own work; with P11_SLEEP_UNTIL_ALONE (the test build's preload) it reports
# as soon as every test thread has ended.
threads_tool() {
    local p11_preload="$p11_preload ${P11_SLEEP_UNTIL_ALONE:-}"
    tool "$@"
}
threads_ok() {  # every thread's result CKR_OK, or ALREADY_INITIALIZED from a racing C_Initialize
    local results
    results=$(grep -Eo 'test_threads thread:[0-9]+ state:-?[0-9]+, rv:[A-Z_0-9]+' <<<"$1" | sed 's/.*rv://')
    [ -n "$results" ] && ! grep -Evq '^(CKR_OK|CKR_CRYPTOKI_ALREADY_INITIALIZED)$' <<<"$results"
}
out=$(threads_tool --test-threads IN -L)
threads_ok "$out"; check "--test-threads IN -L" $? "$out"
out=$(threads_tool --test-threads ILGISLT0 -L)
threads_ok "$out"; check "--test-threads ILGISLT0 -L" $? "$out"
out=$(threads_tool --test-threads ILGISLT0 --test-threads IN --test-threads ILGISLT0 -L)
[ "$(grep -Eo 'test_threads thread:[0-9]+ ' <<<"$out" | sort -u | wc -l)" -eq 3 ] && threads_ok "$out"
check "three threads at once" $? "$out"
out=$(tool --test-fork -L)
rc=$?
[ "$rc" -eq 0 ] && grep -q 'token label *: Clients$' <<<"$out"; check "--test-fork -L" $? "rc=$rc; $out"

# ---- two processes signing in loops at once
loop() {  # loop TAG: five signatures, each checked by openssl
    local i
    for i in 1 2 3 4 5; do
        sign SHA256-RSA-PKCS "$dir/msg" "$dir/loop$1.$i" >"$dir/loop$1.$i.log" || return 1
        ssl dgst -sha256 -verify "$dir/pub.pem" -signature "$dir/loop$1.$i" "$dir/msg" || return 1
    done
}
loop a & la=$!
loop b & lb=$!
wait "$la"; ra=$?
wait "$lb"; rb=$?
[ "$ra" -eq 0 ] && [ "$rb" -eq 0 ]; check "two processes sign five times each at once" $? "$(cat "$dir"/loop*.log)"

# ---- a client killed mid-signature leaves the token usable.  A signature's
# USB transfers are counted at full speed (C_SignInit and C_Sign make the last
# of them: key reads, the PIN presented again, the signature).  Then the token
# is told to slow every transfer to 3 s once all but the last 24 have passed,
# and the client is killed there, with a transfer in flight, however loaded
# the machine is: the token, not a timed poll, decides where the kill lands.
counter() { vt counters --serial "$serial" | awk -v k="$1" '$1 == k { print $2 }'; }
before=$(counter usb_transfers)
sign SHA256-RSA-PKCS "$dir/msg" "$dir/sigk" >/dev/null
baseline=$?
per_sign=$(( $(counter usb_transfers) - before ))
vt fault --serial "$serial" slow-after "$(( per_sign - 24 )):3000" >/dev/null
before=$(counter usb_transfers)
# pkcs11-tool itself in the background (no wrapper), so that the kill reaches it.
LD_PRELOAD=$p11_preload pkcs11-tool --module "$lib" --login --pin "$pin" --sign -m SHA256-RSA-PKCS --id "$id" \
    --input-file "$dir/msg" --output-file "$dir/sigk" >/dev/null 2>&1 &
victim=$!
reached=1
for _ in $(seq 1 1200); do
    [ $(( $(counter usb_transfers) - before )) -gt $(( per_sign - 24 )) ] && { reached=0; break; }
    kill -0 "$victim" 2>/dev/null || break
    sleep 0.05
done
done_at=$(( $(counter usb_transfers) - before ))
kill -KILL "$victim" 2>/dev/null
killed=$?
wait "$victim" 2>/dev/null
vt fault --serial "$serial" clear >/dev/null
[ "$baseline" -eq 0 ] && [ "$reached" -eq 0 ] && [ "$killed" -eq 0 ]
check "a client killed by SIGKILL within its signature ($per_sign transfers)" $? \
    "baseline=$baseline reached=$reached killed=$killed; killed after $done_at of $per_sign transfers"
out=$(sign SHA256-RSA-PKCS "$dir/msg" "$dir/sigafter")
rc=$?
[ "$rc" -eq 0 ] && ssl dgst -sha256 -verify "$dir/pub.pem" -signature "$dir/sigafter" "$dir/msg"
check "the next client signs, and openssl verifies it" $? "rc=$rc; $out"

p11_end
