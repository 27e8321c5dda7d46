#!/usr/bin/env bash
# pkcs11-tool, an outside peer, on the FAT test library against vtoken's
# FAT card: the slot and token it lists, login, an RSA-2048 key pair
# generated on the card, a signature openssl verifies, a decryption of what
# openssl encrypted, and a certificate written, read back and renewed.  The
# UI stand-in answers the confirmations.
#   pkcs11_tool_fat.sh FAT_TEST_LIBRARY VTOKEN UISTUB
set -uo pipefail
lib=$1
vtoken=$2
uistub=$3
export DISPLAY=${DISPLAY:-:0}  # the library shows dialogs (here the stand-in's) only to callers with a display
. "$(dirname "$0")/p11_common.sh"
p11_begin p11fat
mkdir -p "$dir/cap"
pin=11223344
so=61803398
# A confirmation stays on screen until the library closes it; the rest is
# answered at once.
printf '0x10004 delay=60000 ok\n* ok\n' >"$dir/script"
p11_settings "tokenui.path = $uistub" "uistub.script = $dir/script" "uistub.capture = $dir/cap" \
    "uistub.log = $dir/uilog" "uistub.idle_ms = 20000" \
    "tokenui.start_wait_ms = 60000"
p11_sanitizer_runtime "$lib"

start_vtoken || { echo "vtoken did not start"; exit 1; }
serial=$(vt insert --transport hid --card fat)
[ -n "$serial" ] || { echo "no FAT card inserted"; exit 1; }
vt fault --serial "$serial" format "user=$pin,so=$so" >/dev/null || { echo "the FAT card did not format"; exit 1; }

# ---- what the token says of itself
out=$(tool -L)
grep -q 'token label *: PLXCertKeyII$' <<<"$out"; check "-L lists the FAT token and its label" $? "$out"
grep -Eq 'token flags *:.*login required' <<<"$out"; check "the token asks for a login" $? "$out"
out=$(tool -T)
grep -q 'token label *: PLXCertKeyII$' <<<"$out"; check "-T" $? "$out"
out=$(tool -O)
! grep -q 'failed' <<<"$out"; check "-O on the empty token" $? "$out"
out=$(tool --login --pin 99999999 -O)
grep -q 'CKR_PIN_INCORRECT' <<<"$out"; check "a wrong PIN is refused" $? "$out"
out=$(tool --login --pin "$pin" -O)
! grep -q 'failed' <<<"$out"; check "--login with the user PIN" $? "$out"

# ---- an RSA-2048 pair on the card, a signature openssl checks
id=$(hexof 'F#1')   # the signature pair of container F
out=$(tool --login --pin "$pin" --keypairgen --key-type rsa:2048 --id "$id" --label F)
grep -q 'Key pair generated' <<<"$out"; check "--keypairgen rsa:2048" $? "$out"
out=$(tool --read-object --type pubkey --id "$id" --output-file "$dir/pub.der")
[ -s "$dir/pub.der" ]; check "--read-object of the public key" $? "$out"
ssl pkey -pubin -inform DER -in "$dir/pub.der" -out "$dir/pub.pem"; check "openssl reads the public key" $?
head -c 1000 /dev/urandom >"$dir/data"
out=$(tool --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS --id "$id" --input-file "$dir/data" \
    --output-file "$dir/sig")
[ -s "$dir/sig" ]; check "--sign SHA256-RSA-PKCS" $? "$out"
ssl pkeyutl -verify -pubin -inkey "$dir/pub.pem" -rawin -digest sha256 -in "$dir/data" -sigfile "$dir/sig"
check "openssl verifies the card's signature" $?

# ---- the pair decrypts what openssl encrypted to it.  (The test profile,
# as the shipped one, keeps one key pair per FAT container: the card takes
# every key into the signature slot.)
printf 'a secret for the FAT card' >"$dir/secret"
ssl pkeyutl -encrypt -pubin -inkey "$dir/pub.pem" -in "$dir/secret" -out "$dir/secret.enc"
check "openssl encrypts to the card's key" $?
out=$(tool --login --pin "$pin" --decrypt --mechanism RSA-PKCS --id "$id" --input-file "$dir/secret.enc" \
    --output-file "$dir/secret.out")
cmp -s "$dir/secret" "$dir/secret.out"; check "--decrypt RSA-PKCS gives the plaintext back" $? "$out"
out=$(tool --login --pin "$pin" -O)
grep -q 'Private Key Object; RSA' <<<"$out" && [ "$(grep -c "ID: *$id" <<<"$out")" -eq 2 ]
check "-O --login lists the key pair" $? "$out"

# ---- a certificate of that key, byte for byte back
ssl req -new -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -x509 -days 2 -subj "/CN=FAT CA" -out "$dir/ca.pem"
check "openssl makes a signing CA" $?
ssl x509 -new -force_pubkey "$dir/pub.pem" -subj "/CN=FAT Tool" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -days 2 -outform DER -out "$dir/cert.der"
check "openssl certifies the card's key" $?
# Writes a certificate of the key (FILE) and reads it back byte for byte.
cert_round_trip() { # FILE WHAT
    out=$(tool --login --pin "$pin" --write-object "$1" --type cert --id "$id" --label F)
    grep -q 'Created certificate' <<<"$out"; check "--write-object of the $2" $? "$out"
    tool --read-object --type cert --id "$id" --output-file "$1.out" >/dev/null
    cmp -s "$1" "$1.out"; check "--read-object returns the $2's bytes" $?
}
cert_round_trip "$dir/cert.der" certificate

# ---- a renewed certificate of that key: the card keeps one per key half,
# and the new one takes the old one's place
ssl x509 -new -force_pubkey "$dir/pub.pem" -subj "/CN=FAT Tool renewed" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -days 3 -outform DER -out "$dir/renewed.der"
check "openssl renews the certificate" $?
cert_round_trip "$dir/renewed.der" "renewed certificate"
out=$(tool --list-objects --type cert)
[ "$(grep -c 'Certificate Object' <<<"$out")" -eq 1 ]; check "one certificate is listed" $? "$out"

# ---- a private data object larger than the card's private region: the
# token is out of memory, and nothing of the object is left
head -c 4000 /dev/urandom >"$dir/big"
out=$(tool --login --pin "$pin" --write-object "$dir/big" --type data --label big --private)
grep -q 'CKR_DEVICE_MEMORY' <<<"$out" && ! grep -q 'Created Data Object' <<<"$out"
check "a private data object too large for the card: CKR_DEVICE_MEMORY" $? "$out"
out=$(tool --login --pin "$pin" -O)
! grep -q "label: *big" <<<"$out"; check "and no such object is listed" $? "$out"

p11_end
