#!/usr/bin/env bash
# The module under the general-purpose clients of the system, against a
# private vtoken whose GM token has its fingerprint sensor on, in a process
# with no display (DISPLAY and WAYLAND_DISPLAY unset; NSS also on a display
# where no dialog can come): C_Initialize with every
# threading flag on the virtual bus and over libusb, GnuTLS's p11tool and a
# TLS 1.2 client authentication by gnutls-cli against openssl s_server,
# pkcs11-tool's key pairs without an id and its --test, wrong signatures, NSS
# making a key and a request on the token and taking the certificate back,
# OpenSSH logging in to a private sshd with the token's key, and strongSwan's
# pki self-signing with the token's key.
#   general_clients.sh VTOKEN LIBRARY P11PROBE TOKENUI|"" USBFSBRIDGE|""
set -uo pipefail
vtoken=$1
lib=$2
probe=$3
tokenui=$4
bridge=$5
. "$(dirname "$0")/p11_common.sh"
p11_begin p11general
unset DISPLAY WAYLAND_DISPLAY

so=61803398
pin0=11223344
pin=55667788
token=General
# tokenui is the real one: with no display it must never be needed.
p11_settings "pin.default_so = $so" "tokenui.path = ${tokenui:-/nonexistent/tokenui}"
start_vtoken || { echo "FAILED: vtoken did not start"; exit 1; }
serial=$(vt insert --transport hid)
[ -n "$serial" ] || { echo "FAILED: no token inserted"; exit 1; }
p11_sanitizer_runtime "$lib"
# The clients without the sanitiser runtime that loading the module needs.
plain() { LD_PRELOAD= timeout 60 "$@"; }

# ---- C_Initialize with flags 0, 1, 2 and 3 (GnuTLS and p11-kit pass 3)
out=$(timeout 120 "$probe" "$lib" flags 2>&1)
check "virtual bus: C_Initialize flags 0-3 each start and list the token" $? "$out"
if [ -n "$bridge" ]; then
    # The libusb back end: settings without the virtual bus, the token shown
    # as a usbfs device of a umockdev test bed.
    printf 'ipc.dir = %s\nnews.dir = %s\n' "$dir/ipc-usb" "$dir/news" >"$dir/settings-usb"
    preload=()
    for l in $p11_preload; do preload+=(--preload "$l"); done
    out=$(LD_PRELOAD= TOKENP11_SETTINGS=$dir/settings-usb timeout 300 "$bridge" --socket "$dir/bus" "${preload[@]}" \
          --timeout 200 -- "$probe" "$lib" flags 2>&1)
    check "libusb: C_Initialize flags 0-3 each start and list the token" $? "$out"
else
    echo "note: usbfsbridge is not built: the libusb road is left out"
fi

# ---- the token made ready: initialised, the user PIN set and changed
out=$(tool --init-token --label "$token" --so-pin "$so" && tool --init-pin --so-pin "$so" --pin "$pin0" &&
      tool --change-pin --pin "$pin0" --new-pin "$pin")
check "--init-token, --init-pin, --change-pin" $? "$out"
out=$(tool -T)
! grep -q 'PIN pad present' <<<"$out" && grep -q "token label *: $token\$" <<<"$out"
check "with no display the token claims no protected authentication path" $? "$out"

# ---- pkcs11-tool: a pair without --id, a signature openssl verifies
printf 'Signed on the token for the general clients.\n' >"$dir/msg"
out=$(tool --login --pin "$pin" --keypairgen --key-type rsa:2048 --label noid)
grep -q 'Key pair generated' <<<"$out"; check "--keypairgen rsa:2048 without --id" $? "$out"
out=$(tool --read-object --type pubkey --label noid --output-file "$dir/noid.der") &&
    ssl pkey -pubin -inform DER -in "$dir/noid.der" -out "$dir/noid.pem"
check "its public key reads out" $? "$out"
out=$(tool --login --pin "$pin" --sign -m SHA256-RSA-PKCS --label noid --input-file "$dir/msg" --output-file "$dir/noid.sig")
rc=$?
[ "$rc" -eq 0 ] && ssl dgst -sha256 -verify "$dir/noid.pem" -signature "$dir/noid.sig" "$dir/msg"
check "its signature, verified by openssl" $? "rc=$rc; $out"

# ---- wrong signatures: RSA through pkcs11-tool, SM2 through the C probe
# Byte 100 of the signature changed (its bits flipped), whatever it was.
cp "$dir/noid.sig" "$dir/bad.sig"
byte=$(od -An -tu1 -j100 -N1 "$dir/bad.sig" | tr -d ' ')
printf "\\$(printf '%03o' $((byte ^ 0xFF)))" | plain dd of="$dir/bad.sig" bs=1 seek=100 conv=notrunc status=none
out=$(tool --verify -m SHA256-RSA-PKCS --label noid --input-file "$dir/msg" --signature-file "$dir/bad.sig")
grep -Eq 'Invalid signature|CKR_SIGNATURE_INVALID' <<<"$out" && ! grep -qi 'unknown' <<<"$out"
check "RSA: pkcs11-tool --verify of a damaged signature: CKR_SIGNATURE_INVALID" $? "$out"
out=$(timeout 120 "$probe" "$lib" sm2-badsig "$pin" 2>&1)
check "SM2: C_Verify and C_VerifyFinal: CKR_SIGNATURE_INVALID, then CKR_OPERATION_NOT_INITIALIZED" $? "$out"

# ---- pkcs11-tool's own test: no error and no warning (CKA_ALWAYS_AUTHENTICATE)
out=$(tool --test --login --pin "$pin")
grep -q '^No errors$' <<<"$out" && ! grep -Eqi 'C_GetAttributeValue|ALWAYS_AUTHENTICATE' <<<"$out"
check "--test --login: \"No errors\" and no attribute warning" $? "$out"

# ---- a key and a certificate for TLS: the key made on the token, the
# certificate issued by a test CA for its public key and written beside it
ssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 30 -subj "/CN=General Test CA"
check "a test CA" $?
printf 'subjectAltName=IP:127.0.0.1\n' >"$dir/srv.ext"
ssl req -new -newkey rsa:2048 -nodes -keyout "$dir/srv.key" -subj "/CN=127.0.0.1" -out "$dir/srv.csr" &&
    ssl x509 -req -in "$dir/srv.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial 2 -days 30 \
        -extfile "$dir/srv.ext" -out "$dir/srv.pem"
check "a server certificate from the test CA" $?
tlsid=$(hexof 'tls#1')
out=$(tool --login --pin "$pin" --keypairgen --key-type rsa:2048 --label tls --id "$tlsid") &&
    out=$(tool --read-object --type pubkey --id "$tlsid" --output-file "$dir/tls.der") &&
    ssl pkey -pubin -inform DER -in "$dir/tls.der" -out "$dir/tls.pub.pem" &&
    ssl req -new -key "$dir/srv.key" -subj "/CN=tls-client-on-token" -out "$dir/tls.csr" &&
    ssl x509 -req -in "$dir/tls.csr" -force_pubkey "$dir/tls.pub.pem" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -set_serial 17 -days 30 -out "$dir/tls.pem" &&
    ssl x509 -in "$dir/tls.pem" -outform DER -out "$dir/tls.cert.der" &&
    out=$(tool --login --pin "$pin" --write-object "$dir/tls.cert.der" --type cert --id "$tlsid" --label tls)
check "the TLS key on the token, its certificate written beside it" $? "$out"

# ---- GnuTLS: p11tool
gnutls() { GNUTLS_PIN=$pin timeout 120 env LD_PRELOAD="$p11_preload" "$@" 2>&1; }
out=$(gnutls p11tool --provider "$lib" --list-tokens)
rc=$?
turl=$(sed -En "s/^[[:space:]]*URL: (pkcs11:.*token=$token.*)\$/\1/p" <<<"$out" | head -n 1)
[ "$rc" -eq 0 ] && [ -n "$turl" ] && ! grep -qi 'error' <<<"$out"
check "p11tool --list-tokens shows the token" $? "rc=$rc; $out"
out=$(gnutls p11tool --provider "$lib" --login --list-all "$turl")
grep -q 'Type: Private key' <<<"$out" && grep -q 'Type: X.509 Certificate' <<<"$out" && grep -q 'Label: tls' <<<"$out"
check "p11tool --list-all --login shows the keys and the certificate" $? "$out"
keyurl="pkcs11:token=$token;object=tls;type=private"
certurl="pkcs11:token=$token;object=tls;type=cert"
out=$(gnutls p11tool --provider "$lib" --login --test-sign "$keyurl")
grep -q 'Signature verification succeeded\|Verifying against public key.*ok' <<<"$out" || grep -qi 'success' <<<"$out"
check "p11tool --test-sign on the token's key" $? "$out"

# ---- TLS 1.2 with client authentication: gnutls-cli against openssl s_server
port=
# s_server ends at the end of its input: it reads a FIFO that this script
# holds open (read-write, so that opening it never waits for the other end)
# until the server has ended.  A writer of fixed life (a "sleep 60" piped
# in) would hold the test that long after the server is done.
mkfifo "$dir/s_server.in"
for _ in 1 2 3 4 5; do
    port=$(( 20000 + RANDOM % 30000 ))
    exec 8<>"$dir/s_server.in"
    LD_PRELOAD= timeout 60 openssl s_server -accept "127.0.0.1:$port" -cert "$dir/srv.pem" \
        -key "$dir/srv.key" -CAfile "$dir/ca.pem" -Verify 1 -naccept 1 -tls1_2 <&8 8<&- >"$dir/s_server.out" 2>&1 &
    s_server=$!
    for _ in $(seq 1 100); do
        grep -q 'ACCEPT' "$dir/s_server.out" 2>/dev/null && break
        kill -0 "$s_server" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$s_server" 2>/dev/null && break
    exec 8<&-
    wait "$s_server" 2>/dev/null
    s_server=
done
# gnutls-cli under the sanitiser runtime at times never returns from its
# exit (p11-kit's destructor waits on glibc's locale lock): the connection is
# judged by what both ends said, and the client is given 30 s.  Once the
# server has ended (after its one connection closed) the client has nothing
# left to do but exit: it gets two seconds more, then is ended as the bound
# would end it.
running() { local st=; read -r _ _ st _ 2>/dev/null <"/proc/$1/stat"; [ -n "$st" ] && [ "$st" != Z ]; }
GNUTLS_PIN=$pin timeout 30 env LD_PRELOAD="$p11_preload" gnutls-cli --provider "$lib" --x509cafile "$dir/ca.pem" \
    --x509certfile "$certurl" --x509keyfile "$keyurl" --priority 'NORMAL:-VERS-ALL:+VERS-TLS1.2' \
    --port "$port" 127.0.0.1 </dev/null >"$dir/gnutls-cli.out" 2>&1 8<&- &
client=$!
for _ in $(seq 1 700); do
    running "$client" || break
    [ -n "$s_server" ] && ! running "$s_server" && break
    sleep 0.05
done
for _ in $(seq 1 40); do running "$client" || break; sleep 0.05; done
ended=0
running "$client" && { kill -TERM "$client" 2>/dev/null; ended=1; }
wait "$client"
rc=$?
[ "$ended" -eq 1 ] && rc=124
out=$(cat "$dir/gnutls-cli.out")
[ -n "$s_server" ] && { wait "$s_server" 2>/dev/null; }
exec 8<&-
server=$(cat "$dir/s_server.out")
{ [ "$rc" -eq 0 ] || [ "$rc" -eq 124 ]; } && grep -q 'Handshake was completed' <<<"$out" &&
    grep -q '(TLS1.2-X.509)' <<<"$out" && grep -Eq 'subject=.*CN *= *tls-client-on-token' <<<"$server"
check "TLS 1.2: gnutls-cli authenticates with the token's key, s_server names the client" $? "rc=$rc; $out
server: $server"

# ---- NSS: a key and a request made on the token, the certificate taken back
nssdb=sql:$dir/nss
mkdir -p "$dir/nss"
printf '%s\n' "$pin" >"$dir/pinfile"
head -c 64 /dev/urandom >"$dir/noise"
nss() { timeout 120 env LD_PRELOAD="$p11_preload" "$@" 2>&1; }
out=$(plain certutil -N -d "$nssdb" --empty-password 2>&1 &&
      nss modutil -dbdir "$nssdb" -add tokenp11 -libfile "$lib" -force)
check "an NSS database with the module" $? "$out"
out=$(nss certutil -R -d "$nssdb" -h "$token" -k rsa -g 2048 -s "CN=nss-on-token" -z "$dir/noise" -f "$dir/pinfile" \
      -a -o "$dir/nss.csr")
check "certutil -R: a new key on the token and its request" $? "$out"
out=$(LD_PRELOAD= openssl req -in "$dir/nss.csr" -verify -noout 2>&1)
grep -q 'verify OK' <<<"$out"; check "openssl req -verify accepts the request" $? "$out"
ssl x509 -req -in "$dir/nss.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial 23 -days 30 -out "$dir/nss.pem"
check "the test CA signs it" $?
out=$(nss certutil -A -d "$nssdb" -h "$token" -n nss-client -t ",," -a -i "$dir/nss.pem" -f "$dir/pinfile")
check "certutil -A puts the certificate onto the token" $? "$out"
out=$(nss certutil -K -d "$nssdb" -h "$token" -f "$dir/pinfile")
grep -q "$token:nss-client\|nss-client" <<<"$out"; check "certutil -K lists the key under the certificate's nickname" $? "$out"
out=$(nss certutil -L -d "$nssdb" -h "$token" -f "$dir/pinfile")
grep -q 'nss-client' <<<"$out"; check "certutil -L lists the certificate on the token" $? "$out"
# A renewed certificate for the same key: the card keeps one certificate per
# key half, and the new one takes the old one's place.
ssl x509 -req -in "$dir/nss.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial 24 -days 60 \
    -out "$dir/nss-renewed.pem"
check "the test CA renews it" $?
out=$(nss certutil -A -d "$nssdb" -h "$token" -n nss-client -t ",," -a -i "$dir/nss-renewed.pem" -f "$dir/pinfile")
check "certutil -A puts the renewed certificate onto the token" $? "$out"
# (NSS keeps its own copies in its database besides: the token is asked.)
out=$(tool --list-objects --type cert)
[ "$(grep -c 'label: *nss-client$' <<<"$out")" -eq 1 ]
check "pkcs11-tool lists one certificate of the key" $? "$out"
out=$(tool --read-object --type cert --label nss-client --output-file "$dir/nss-read.der") &&
    certserial=$(LD_PRELOAD= openssl x509 -inform DER -in "$dir/nss-read.der" -noout -serial 2>&1)
[ "${certserial:-}" = "serial=18" ]; check "it is the renewed one" $? "${certserial:-}; $out"

# ---- NSS on a display where no dialog can come: tokenui missing, or its
# display not there.  No protected path is claimed, so the PIN comes from
# the file (with the path claimed NSS would log in with no PIN and wait for
# a dialog that never shows).
{ cat "$dir/settings"; printf 'tokenui.path = %s\n' "$dir/no-tokenui"; } >"$dir/settings-notokenui"
out=$(TOKENP11_SETTINGS=$dir/settings-notokenui DISPLAY=:0 nss certutil -K -d "$nssdb" -h "$token" -f "$dir/pinfile")
grep -q 'nss-client' <<<"$out"; check "DISPLAY set, no tokenui: certutil -K takes the PIN from its file" $? "$out"
out=$(DISPLAY=$dir/no-x-server:0 nss certutil -K -d "$nssdb" -h "$token" -f "$dir/pinfile")
grep -q 'nss-client' <<<"$out"; check "DISPLAY naming no X server: certutil -K takes the PIN from its file" $? "$out"

# ---- OpenSSH: ssh -I against a private sshd; the PIN from SSH_ASKPASS
if [ -x /usr/sbin/sshd ]; then
    user=$(id -un)
    ssh_dir=$dir/ssh
    mkdir -p "$ssh_dir"
    chmod 700 "$ssh_dir"
    out=$(timeout 60 env LD_PRELOAD="$p11_preload" ssh-keygen -D "$lib" 2>&1 >"$ssh_dir/authorized_keys")
    grep -q '^ssh-rsa ' "$ssh_dir/authorized_keys"; check "ssh-keygen -D lists the token's keys" $? "$out"
    plain ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host" >/dev/null 2>&1
    [ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
    sport=
    for _ in 1 2 3 4 5; do
        sport=$(( 20000 + RANDOM % 30000 ))
        LD_PRELOAD= timeout 120 /usr/sbin/sshd -D -e -f /dev/null -p "$sport" -o ListenAddress=127.0.0.1 \
            -h "$ssh_dir/host" -o AuthorizedKeysFile="$ssh_dir/authorized_keys" -o StrictModes=no -o UsePAM=no \
            -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no -o PermitRootLogin=prohibit-password \
            -o PidFile=none >"$ssh_dir/sshd.log" 2>&1 &
        sshd=$!
        for _ in $(seq 1 100); do
            grep -q 'Server listening' "$ssh_dir/sshd.log" 2>/dev/null && break
            kill -0 "$sshd" 2>/dev/null || break
            sleep 0.05
        done
        kill -0 "$sshd" 2>/dev/null && break
        wait "$sshd" 2>/dev/null
        sshd=
    done
    printf '#!/bin/sh\necho %s\n' "$pin" >"$ssh_dir/askpass"
    chmod 700 "$ssh_dir/askpass"
    # No agent and no key files of the user's: the token's key is the one
    # ssh can offer.  (IdentitiesOnly would leave the token's keys out.)
    out=$(HOME=$ssh_dir SSH_AUTH_SOCK= SSH_ASKPASS=$ssh_dir/askpass SSH_ASKPASS_REQUIRE=force timeout 120 \
          env LD_PRELOAD="$p11_preload" ssh -F /dev/null -I "$lib" -p "$sport" -o StrictHostKeyChecking=no \
          -o UserKnownHostsFile=/dev/null -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no \
          -o ConnectTimeout=30 \
          "$user@127.0.0.1" true </dev/null 2>&1)
    rc=$?
    [ "$rc" -eq 0 ] && ! grep -q 'C_GetAttributeValue failed' <<<"$out"
    check "ssh -I with no display runs true on the private sshd" $? "rc=$rc; $out
sshd: $(cat "$ssh_dir/sshd.log")"
    [ -n "$sshd" ] && { kill "$sshd" 2>/dev/null; wait "$sshd" 2>/dev/null; }
else
    echo "note: no sshd: the OpenSSH part is left out"
fi

# ---- strongSwan: pki self-signs with the token's TLS key (its PIN asked on
# a terminal, answered through a pseudo-terminal); openssl checks the
# signature and that the certificate carries the token's public key
if [ -x /usr/bin/pki ]; then
    printf 'pki {\n  load = pkcs11 openssl pem pkcs1 x509 pubkey random nonce\n}\n' >"$dir/strongswan.conf"
    printf 'libstrongswan {\n  plugins {\n    pkcs11 {\n      modules {\n        token { path = %s }\n      }\n    }\n  }\n}\n' \
        "$lib" >>"$dir/strongswan.conf"
    out=$(STRONGSWAN_CONF=$dir/strongswan.conf LD_PRELOAD="$p11_preload" timeout 120 /usr/bin/python3 -c '
import os, pty, select, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv("/bin/sh", ["sh", "-c", sys.argv[2]])
said, sent = b"", False
while select.select([fd], [], [], 60)[0]:
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    said += data
    if not sent and b"PIN" in said:
        os.write(fd, sys.argv[1].encode() + b"\n")
        sent = True
sys.stdout.write(said.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
' "$pin" "/usr/bin/pki --self --keyid $tlsid --type rsa --dn 'CN=strongswan on token' --outform der >'$dir/sw.der'" 2>&1)
    rc=$?
    [ "$rc" -eq 0 ] && ssl x509 -inform DER -in "$dir/sw.der" -out "$dir/sw.pem" &&
        ssl verify -CAfile "$dir/sw.pem" "$dir/sw.pem" &&
        ssl x509 -in "$dir/sw.pem" -noout -pubkey -out "$dir/sw.pub.pem" && cmp -s "$dir/sw.pub.pem" "$dir/tls.pub.pem"
    check "strongSwan pki --self signs with the token's key, openssl verifies it" $? "rc=$rc; $out"
else
    echo "note: no strongSwan pki: its part is left out"
fi

p11_end
