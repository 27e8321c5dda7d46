#!/usr/bin/env bash
# pkcs11-tool, an outside peer, writes, lists, reads and deletes token
# objects through libtokenp11 against a private vtoken: a certificate and an
# RSA key from openssl into the container named by their label, a private
# data object, and what a second process sees after a vtoken restart; pairs
# generated without an id, a private key asked to be extractable, and the
# uses keys list and serve, beside SoftHSM2 as the reference.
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
id1=$(hexof 'C#1')   # its signature half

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
! grep -q "ID: *$id1" <<<"$all"; check "no C#1 pair: the one made for the import's envelope went" $?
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
for what in "cert $id2" "privkey $id2" "pubkey $id2"; do
    set -- $what
    # A private key takes its public half along: that one is then gone.
    tool --login --pin "$pin" --delete-object --type "$1" --id "$2" >/dev/null
done
left=$(tool --login --pin "$pin" -O)
! grep -q 'label: *C$' <<<"$left" && grep -q 'secretdata' <<<"$left"; rc=$?
check "every object of container C deleted, the data object kept" $rc
[ $rc -eq 0 ] || echo "$left"

# ---- pairs generated without an id: each takes its key's (SHA-1 of the
# modulus, as NSS and OpenSC compute it), so no two pairs share one and each
# is found by it.  SoftHSM2, the reference module, gives both an empty id.
# (pkcs11-tool signs with the first private key unless --id names one.)
out=$(softhsm_token reference "$so" "$pin")
check "SoftHSM2: a token" $? "$out"
for label in A B; do
    out=$(tool --login --pin "$pin" --keypairgen --key-type rsa:1024 --label "$label")
    grep -q 'Key pair generated' <<<"$out"; check "--keypairgen rsa:1024 --label $label, no --id" $? "$out"
    out=$(soft --login --pin "$pin" --keypairgen --key-type rsa:1024 --label "$label")
    grep -q 'Key pair generated' <<<"$out"; check "SoftHSM2: --keypairgen rsa:1024 --label $label, no --id" $? "$out"
done
# The ID line of the key object of a class (Public, Private) with a label.
listed_id() {  # listed_id LABEL CLASS-WORD LISTING
    awk -v l="$1" -v c="$2" '/^[A-Z][a-z]+ Key Object/ { cls = $1 } /^  label:/ { lab = $2 }
        /^  ID:/ && cls == c && lab == l { print $2 }' <<<"$3"
}
objs=$(tool --login --pin "$pin" -O)
printf 'signed by a pair that was given no id\n' >"$dir/msg"
for label in A B; do
    tool --read-object --type pubkey --label "$label" --output-file "$dir/$label.der" >/dev/null
    LD_PRELOAD= openssl pkey -pubin -inform DER -in "$dir/$label.der" -out "$dir/$label.pem" 2>/dev/null
    hash=$(LD_PRELOAD= openssl rsa -pubin -in "$dir/$label.pem" -modulus -noout 2>/dev/null |
           sed 's/^Modulus=//' | xxd -r -p | sha1sum | cut -d' ' -f1)
    pub=$(listed_id "$label" Public "$objs")
    priv=$(listed_id "$label" Private "$objs")
    [ -n "$hash" ] && [ "$pub" = "$hash" ] && [ "$priv" = "$hash" ]
    check "pair $label: both halves read the SHA-1 of its modulus as their id" $? "$hash / $pub / $priv
$objs"
    out=$(tool --login --pin "$pin" --sign -m SHA256-RSA-PKCS --id "$hash" --input-file "$dir/msg" \
          --output-file "$dir/sig.$label")
    rc=$?
    [ "$rc" -eq 0 ] && ssl dgst -sha256 -verify "$dir/$label.pem" -signature "$dir/sig.$label" "$dir/msg"
    check "pair $label signs by its id, openssl verifies with its key" $? "rc=$rc; $out"
done
[ "$(listed_id A Private "$objs")" != "$(listed_id B Private "$objs")" ]; check "pairs A and B have distinct ids" $?
out=$(soft --login --pin "$pin" -O)
[ "$(grep -c 'Key Object' <<<"$out")" -eq 4 ] && ! grep -q '^  ID:' <<<"$out"
check "SoftHSM2: both pairs there, with empty ids" $? "$out"

# ---- an RSA key whose import asks to be extractable: the token never gives
# a private key out, so it is refused and nothing is written (SoftHSM2 keeps
# such a key and hands it out).
ssl genrsa -out "$dir/x.pem" 1024
before=$(tool --login --pin "$pin" -O | grep -c 'Object;')
out=$(tool --login --pin "$pin" --write-object "$dir/x.pem" --type privkey --label X --id 58 --extractable)
grep -q 'CKR_ATTRIBUTE_VALUE_INVALID' <<<"$out" && [ "$(tool --login --pin "$pin" -O | grep -c 'Object;')" -eq "$before" ]
check "--write-object --extractable of a private key is refused, nothing written" $? "$out"
out=$(soft --login --pin "$pin" --write-object "$dir/x.pem" --type privkey --label X --id 58 --extractable)
grep -q 'Created private key' <<<"$out"; check "SoftHSM2: the same import is kept" $? "$out"

# ---- the uses each key lists are the ones it serves, as SoftHSM2's keys'
# are: pairs generated with --usage-decrypt, --usage-sign and no usage, and
# a private key written with no use named.  Each use pkcs11-tool 0.23 can
# try is tried: signing (openssl verifies) and verifying, deciphering what
# openssl enciphered to the key, wrapping an AES key under the public key
# and unwrapping it (pkcs11-tool enciphers with secret keys only, and
# SoftHSM2 refuses its unwrapping template, so those go on ours alone).
ssl genrsa -out "$dir/u.pem" 1024
ssl pkey -in "$dir/u.pem" -outform DER -out "$dir/u.der"
ssl pkey -in "$dir/u.pem" -pubout -out "$dir/u.pub.pem"
printf 'sixteen bytes!!!' >"$dir/u.msg"
# The Usage line of the key object of a class (Public, Private) with an id
# (an object's lines follow its unindented first line; it may have no ID).
listed_usage() {  # listed_usage CLASS-WORD ID LISTING
    awk -v c="$1" -v i="$2" '/^[^ ]/ { cls = $1; id = "" } /^  ID:/ { id = $2 }
        /^  Usage:/ && cls == c && id == i { sub(/^  Usage: */, ""); print }' <<<"$3"
}
# The uses of a listed Usage line among those tried, in pkcs11-tool's order.
tried() {  # tried USAGE-LINE TRIED-USE...
    local line=$1 out=() u
    shift
    for u in "$@"; do grep -qw "$u" <<<"$line" && out+=("$u"); done
    echo "${out[*]}"
}
# The uses a key of an id serves, private ones then public ones, of those
# tried: served MODULE-FUNCTION ID PUBLIC-PEM (empty: the key has no public
# object on the module).
served() {
    local m=$1 id=$2 pem=$3 priv=() pub=()
    rm -f "$dir/u.ct" "$dir/u.pt" "$dir/u.sig" "$dir/u.wrapped"
    ssl pkeyutl -encrypt -pubin -inkey "$pem" -in "$dir/u.msg" -out "$dir/u.ct"
    "$m" --login --pin "$pin" --decrypt -m RSA-PKCS --id "$id" -i "$dir/u.ct" -o "$dir/u.pt" >/dev/null &&
        cmp -s "$dir/u.msg" "$dir/u.pt" && priv+=(decrypt)
    "$m" --login --pin "$pin" --sign -m SHA256-RSA-PKCS --id "$id" -i "$dir/u.msg" -o "$dir/u.sig" >/dev/null &&
        ssl dgst -sha256 -verify "$pem" -signature "$dir/u.sig" "$dir/u.msg" && priv+=(sign)
    [ -s "$dir/u.sig" ] &&
        "$m" --login --pin "$pin" --verify -m SHA256-RSA-PKCS --id "$id" -i "$dir/u.msg" \
            --signature-file "$dir/u.sig" >/dev/null && pub+=(verify)
    if [ "$m" = tool ]; then
        "$m" --login --pin "$pin" --wrap -m RSA-PKCS --id "$id" --application-id 7a -o "$dir/u.wrapped" >/dev/null &&
            pub+=(wrap)
        "$m" --login --pin "$pin" --unwrap -m RSA-PKCS --id "$id" -i "$dir/u.wrapped" --key-type AES:16 \
            --application-id "7b$id" --application-label unwrapped >/dev/null && priv+=(unwrap)
    fi
    echo "${priv[*]} / ${pub[*]}"
}
for m in tool soft; do
    out=$("$m" --login --pin "$pin" --keygen --key-type AES:16 --extractable --id 7a --label wrapme)
    check "$m: an extractable AES key to wrap" $? "$out"
done
declare -A listed
for case in "51 decrypt --usage-decrypt" "52 sign --usage-sign" "53 none" "54 imported"; do
    set -- $case
    id=$1 what=$2 usage=${3:-}
    for m in tool soft; do
        if [ "$what" = imported ]; then
            out=$("$m" --login --pin "$pin" --write-object "$dir/u.der" --type privkey --id "$id" --label "u$id")
        else
            out=$("$m" --login --pin "$pin" --keypairgen --key-type rsa:1024 --id "$id" --label "u$id" $usage)
        fi
        check "$m: a key, $what" $? "$out"
        objs=$("$m" --login --pin "$pin" -O)
        privUse=$(listed_usage Private "$id" "$objs")
        pubUse=$(listed_usage Public "$id" "$objs")
        pem=$dir/u.pub.pem
        if [ "$what" != imported ]; then
            "$m" --read-object --type pubkey --id "$id" -o "$dir/u.$id.der" >/dev/null
            ssl pkey -pubin -inform DER -in "$dir/u.$id.der" -out "$dir/u.$id.pem"
            pem=$dir/u.$id.pem
        fi
        if [ "$m" = tool ]; then
            want="$(tried "$privUse" decrypt sign unwrap) / $(tried "$pubUse" verify wrap)"
        else
            want="$(tried "$privUse" decrypt sign) / $(tried "$pubUse" verify)"
        fi
        got=$(served "$m" "$id" "$pem")
        [ -n "$privUse" ] && [ "$got" = "$want" ]
        check "$m, $what: the uses listed are the ones served" $? "listed: $privUse / $pubUse; served: $got
$objs"
        listed[$m]="$privUse / $pubUse"
    done
    if [ "$what" = imported ]; then
        # SoftHSM2 keeps no public half of an imported key.
        [ "${listed[tool]% / *}" = "${listed[soft]% / *}" ]
    else
        [ "${listed[tool]}" = "${listed[soft]}" ]
    fi
    check "$what: the uses listed are SoftHSM2's" $? "ours: ${listed[tool]}; SoftHSM2: ${listed[soft]}"
done

p11_end
