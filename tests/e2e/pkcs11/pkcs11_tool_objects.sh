#!/usr/bin/env bash
# pkcs11-tool, an outside peer, writes, lists, reads and deletes token
# objects through libtokenp11 against a private vtoken: a certificate and an
# RSA key from openssl into the container named by their label, a private
# data object, and what a second process sees after a vtoken restart.
#   pkcs11_tool_objects.sh LIBRARY VTOKEN UISTUB
set -uo pipefail
lib=$1
vtoken=$2
uistub=$3
export DISPLAY=${DISPLAY:-:0}  # the library shows dialogs (here the stand-in's) only to callers with a display
. "$(dirname "$0")/p11_common.sh"
p11_begin p11objs
mkdir -p "$dir/cap"
so=61803398
pin=11223344
# The UI stand-in answers the PIN dialog of a key import (when the product's
# key-use policy asks for one rather than the cached PIN) with the user PIN.
printf '* pin %s\n' "$pin" >"$dir/script"
p11_settings "pin.default_so = $so" "tokenui.path = $uistub" "uistub.script = $dir/script" \
    "uistub.capture = $dir/cap" "uistub.log = $dir/uilog" "uistub.idle_ms = 20000" \
    "tokenui.start_wait_ms = 60000"
p11_sanitizer_runtime "$lib"

start_vtoken || { echo "vtoken did not start"; exit 1; }
serial=$("$vtoken" --socket "$dir/bus" insert --transport hid)
[ -n "$serial" ] || { echo "no token inserted"; exit 1; }
out=$(tool --init-token --label Objects --so-pin "$so")
grep -q 'successfully initialized' <<<"$out"; check "--init-token" $? "$out"
out=$(tool --init-pin --so-pin "$so" --pin "$pin")
grep -q 'successfully initialized' <<<"$out"; check "--init-pin" $? "$out"

ssl genrsa -out "$dir/rsa.pem" 2048; check "openssl genrsa" $?
ssl req -x509 -key "$dir/rsa.pem" -outform DER -out "$dir/cert.der" -days 2 -subj "/CN=P11 Tool/O=Quorv"
check "openssl req -x509" $?
head -c 300 /dev/urandom >"$dir/data.bin"
id2=$(hexof 'C#2')   # the exchange pair of container C
id1=$(hexof 'C#1')   # its signature pair

out=$(tool --login --pin "$pin" --write-object "$dir/cert.der" --type cert --label C --id "$id2")
grep -q 'Created certificate' <<<"$out"; check "--write-object of a certificate" $?
out=$(tool --login --pin "$pin" --write-object "$dir/rsa.pem" --type privkey --label C --id "$id2")
grep -q 'Created private key' <<<"$out"; rc=$?
check "--write-object of an RSA key" $rc
[ $rc -eq 0 ] || echo "$out"
out=$(tool --login --pin "$pin" --write-object "$dir/data.bin" --type data --label secretdata --private)
grep -q 'Created Data Object' <<<"$out"; check "--write-object of a private data object" $?

public=$(tool -O)
grep -q "ID: *$id2" <<<"$public" && grep -q 'label: *C$' <<<"$public"
check "-O shows the certificate and the public keys" $?
! grep -q 'secretdata' <<<"$public" && ! grep -q 'Private Key Object' <<<"$public"
check "-O without --login shows no private object" $?
all=$(tool --login --pin "$pin" -O)
grep -q 'secretdata' <<<"$all" && grep -q 'Private Key Object' <<<"$all"
check "-O --login shows the private ones" $?
[ "$(grep -c "ID: *$id1" <<<"$all")" -eq 2 ]; check "the container's generated C#1 pair shows" $?
[ "$(grep -c "ID: *$id2" <<<"$all")" -eq 3 ]; check "certificate, public and private key of C#2" $?

tool --login --pin "$pin" --read-object --type data --label secretdata --output-file "$dir/data.out" >/dev/null
cmp -s "$dir/data.bin" "$dir/data.out"; check "--read-object returns the data object's bytes" $?
tool --read-object --type cert --id "$id2" --output-file "$dir/cert.out" >/dev/null
cmp -s "$dir/cert.der" "$dir/cert.out"; check "--read-object returns the certificate's bytes" $?

# ---- a restart of the token, then a second process
stop_vtoken
start_vtoken || { echo "vtoken did not restart"; exit 1; }
"$vtoken" --socket "$dir/bus" insert --transport hid --serial "$serial" >/dev/null
out=$(tool --login --pin "$pin" -O)
grep -q 'secretdata' <<<"$out"; check "the objects survive a vtoken restart" $? "$out"

# ---- deleting the container's last objects deletes it
for what in "cert $id2" "privkey $id2" "pubkey $id2" "privkey $id1" "pubkey $id1"; do
    set -- $what
    # A private key takes its public half along: that one is then gone.
    tool --login --pin "$pin" --delete-object --type "$1" --id "$2" >/dev/null
done
left=$(tool --login --pin "$pin" -O)
! grep -q 'label: *C$' <<<"$left" && grep -q 'secretdata' <<<"$left"; rc=$?
check "every object of container C deleted, the data object kept" $rc
[ $rc -eq 0 ] || echo "$left"

p11_end
