#!/usr/bin/env bash
# Java's SunPKCS11 provider over the module and, side by side, over SoftHSM2
# on the same commands, with no display: keytool lists the token, makes a
# key pair and its certificate on it, pkcs11-tool writes that certificate
# again under another id (our token refuses it), a small program finds the
# key paired with its certificate in the key store and signs through the
# provider and checks the signature in software and through the provider
# (the certificate's public key then goes to the module as a session key),
# jarsigner signs a jar with the token's key and verifies it, and keytool
# deletes the entry.  Each step's line gives its seconds.
#   java_clients.sh VTOKEN LIBRARY
set -uo pipefail
vtoken=$1
lib=$(realpath "$2")  # SunPKCS11 takes an absolute path only
. "$(dirname "$0")/p11_common.sh"
p11_begin p11java
unset DISPLAY WAYLAND_DISPLAY
src=$(cd "$(dirname "$0")" && pwd)
softhsm=$softhsm_lib

for t in java javac jar keytool jarsigner softhsm2-util; do
    command -v "$t" >/dev/null || { echo "FAILED: $t is missing (scripts/install-deps.sh installs it)"; exit 1; }
done
[ -f "$softhsm" ] || { echo "FAILED: $softhsm is missing (scripts/install-deps.sh installs it)"; exit 1; }

so=61803398
pin0=11223344
pin=55667788
# A JVM that starts quickly: each step is a fresh one.
jvm=(-XX:TieredStopAtLevel=1 -XX:+UseSerialGC -Xshare:auto)
keytool_jvm=()
for o in "${jvm[@]}"; do keytool_jvm+=("-J$o"); done

# The program of the signature step, compiled once; its class also makes
# the jar that jarsigner signs.
out=$(LD_PRELOAD= timeout 120 javac -d "$dir" "$src/JavaSignCheck.java" 2>&1) &&
    out=$(LD_PRELOAD= timeout 60 jar cf "$dir/plain.jar" -C "$dir" JavaSignCheck.class 2>&1)
check "javac: the signature program, and a jar to sign" $? "$out"

# java_steps NAME CONFIG MODULE PRELOAD ONE_CERT: the Java steps over the
# module a SunPKCS11 configuration names; PRELOAD is what the JVM needs
# preloaded to load it; ONE_CERT is 1 for a token that keeps one certificate
# per key (ours), 0 for one that keeps any number (SoftHSM2).
java_steps() {
    local name=$1 cfg=$2 module=$3 preload=$4 one_cert=$5 out rc
    local ks=(-keystore NONE -storetype PKCS11 -addprovider SunPKCS11 -providerArg "$cfg" -storepass "$pin")
    jrun() { timeout 120 env LD_PRELOAD="$preload" "$@" 2>&1; }
    out=$(jrun keytool "${keytool_jvm[@]}" -list "${ks[@]}")
    rc=$?
    [ "$rc" -eq 0 ] && grep -q 'Keystore type: PKCS11' <<<"$out"
    check "$name: keytool -list" $? "rc=$rc; $out"
    out=$(jrun keytool "${keytool_jvm[@]}" -genkeypair "${ks[@]}" -alias javakey -keyalg RSA -keysize 2048 \
          -sigalg SHA256withRSA -dname "CN=java-on-$name" -validity 30)
    check "$name: keytool -genkeypair puts a key and its certificate on the token" $? "$out"
    out=$(jrun keytool "${keytool_jvm[@]}" -list "${ks[@]}")
    grep -q '^javakey, .*PrivateKeyEntry' <<<"$out"
    check "$name: keytool -list shows the key entry" $? "$out"
    # The key's certificate written again under another id, as
    # "pkcs11-tool --write-object --id 09" writes it: SoftHSM2 keeps both; our
    # token keeps one certificate per key, refuses it and keeps the one Java
    # pairs with the key by id.  Either way the key store still pairs them
    # and the key signs (the steps that follow).
    out=$(jrun keytool "${keytool_jvm[@]}" -exportcert "${ks[@]}" -alias javakey -file "$dir/$name-cert.der")
    check "$name: keytool -exportcert reads the key's certificate" $? "$out"
    out=$(jrun pkcs11-tool --module "$module" --login --pin "$pin" \
          --write-object "$dir/$name-cert.der" --type cert --id 09 --label other)
    rc=$?
    if [ "$one_cert" = 1 ]; then
        [ "$rc" -ne 0 ] && grep -q CKR_FUNCTION_FAILED <<<"$out"
        check "$name: the key's certificate under another id is refused (CKR_FUNCTION_FAILED)" $? "rc=$rc; $out"
    else
        check "$name: the key's certificate under another id is written beside it" $rc "$out"
    fi
    out=$(jrun keytool "${keytool_jvm[@]}" -list "${ks[@]}")
    grep -q '^javakey, .*PrivateKeyEntry' <<<"$out"
    check "$name: keytool -list still shows the key entry" $? "$out"
    out=$(jrun java "${jvm[@]}" -cp "$dir" JavaSignCheck "$cfg" "$pin" javakey)
    check "$name: the key store pairs the key with its certificate; signatures through the provider, checked in software and through the provider" $? "$out"
    cp "$dir/plain.jar" "$dir/$name.jar"
    out=$(jrun jarsigner "${keytool_jvm[@]}" "${ks[@]}" "$dir/$name.jar" javakey)
    rc=$?
    [ "$rc" -eq 0 ] && grep -q 'jar signed' <<<"$out"
    check "$name: jarsigner signs a jar with the token's key" $? "rc=$rc; $out"
    out=$(LD_PRELOAD= timeout 120 jarsigner "${keytool_jvm[@]}" -verify "$dir/$name.jar" 2>&1)
    rc=$?
    [ "$rc" -eq 0 ] && grep -q 'jar verified' <<<"$out"
    check "$name: jarsigner -verify accepts the signed jar" $? "rc=$rc; $out"
    out=$(jrun keytool "${keytool_jvm[@]}" -delete "${ks[@]}" -alias javakey) &&
        out=$(jrun keytool "${keytool_jvm[@]}" -list "${ks[@]}")
    rc=$?
    [ "$rc" -eq 0 ] && ! grep -q '^javakey' <<<"$out"
    check "$name: keytool -delete removes the entry" $? "rc=$rc; $out"
    if [ "$one_cert" != 1 ]; then
        out=$(jrun pkcs11-tool --module "$module" --login --pin "$pin" \
              --delete-object --type cert --id 09)
        check "$name: pkcs11-tool deletes the certificate written under the other id" $? "$out"
    fi
    out=$(jrun pkcs11-tool --module "$module" --login --pin "$pin" -O)
    rc=$?
    # The token was empty before keytool: nothing may be left, not even a
    # public key the module made beside the private one.
    [ "$rc" -eq 0 ] && ! grep -q 'Object;' <<<"$out"
    check "$name: pkcs11-tool finds no object left on the token" $? "rc=$rc; $out"
}

# ---- SoftHSM2, the reference: a token of its own in the private directory
out=$(softhsm_token Java "$so" "$pin")
rc=$?
export SOFTHSM2_CONF=$dir/softhsm/softhsm2.conf  # for the JVM's provider
hsmslot=$(sed -En 's/.*reassigned to slot ([0-9]+).*/\1/p' <<<"$out")
[ "$rc" -eq 0 ] && [ -n "$hsmslot" ]
check "softhsm2-util --init-token" $? "rc=$rc; $out"
printf 'name = SoftHSM2\nlibrary = %s\nslot = %s\n' "$softhsm" "$hsmslot" >"$dir/softhsm2.cfg"
java_steps SoftHSM2 "$dir/softhsm2.cfg" "$softhsm" "" 0

# ---- ours, on a private vtoken: the token made ready as a user would
p11_settings "pin.default_so = $so"
start_vtoken || { echo "FAILED: vtoken did not start"; exit 1; }
[ -n "$(vt insert --transport hid)" ] || { echo "FAILED: no token inserted"; exit 1; }
p11_sanitizer_runtime "$lib"
# A sanitised module in a JVM: the JVM handles its own segmentation faults
# (safepoints, null checks), and its memory is not the module's to judge.
[ -n "$p11_preload" ] && export ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0
out=$(tool --init-token --label Java --so-pin "$so" && tool --init-pin --so-pin "$so" --pin "$pin0" &&
      tool --change-pin --pin "$pin0" --new-pin "$pin")
check "tokenp11: --init-token, --init-pin, --change-pin" $? "$out"
printf 'name = TokenP11\nlibrary = %s\nslotListIndex = 0\n' "$lib" >"$dir/tokenp11.cfg"
java_steps TokenP11 "$dir/tokenp11.cfg" "$lib" "$p11_preload" 1

p11_end
