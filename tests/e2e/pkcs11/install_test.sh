#!/usr/bin/env bash
# Stages `cmake --install` of a build and checks the result the way a system
# sees it: the library carries no path into the build tree and exports only
# its public interfaces, the p11-kit module file names the installed library,
# p11-kit loads the staged library from a private user configuration, and
# pkcs11-tool loads it with no token present (no virtual bus is configured).
#   install_test.sh BUILD_DIR INSTALLED_LIBRARY INSTALLED_MODULE_FILE
set -uo pipefail
build=$(cd "$1" && pwd)
installed_lib=$2
installed_module=$3
. "$(dirname "$0")/p11_common.sh"
p11_begin p11install

# ---- the staged install
stage=$dir/stage
out=$(DESTDIR=$stage cmake --install "$build" 2>&1)
check "cmake --install into a staging directory" $? "$out"
lib=$stage$installed_lib
module=$stage$installed_module
[ -f "$lib" ]; check "library installed at $installed_lib" $?
[ -f "$module" ]; check "module file installed at $installed_module" $?
if [ ! -f "$lib" ]; then p11_end; exit 1; fi

# ---- the desktop tool: a command link to the program, its pictures beside it
tm_link=$(find "$stage" -path '*/bin/tokenmanager' 2>/dev/null | head -n 1)
if [ -n "$tm_link" ]; then
    tm_prog=$(readlink -f "$tm_link")
    [ -x "$tm_prog" ] && [ -f "$(dirname "$tm_prog")/res/DEV.ico" ]
    check "bin/tokenmanager reaches the program with its pictures beside it" $? "$(ls -l "$tm_link")"
fi

# ---- no reference to the build tree
dyn=$(readelf -d "$lib")
paths=$(grep -E '\((RPATH|RUNPATH)\)' <<<"$dyn")
! grep -qF "$build" <<<"$paths"; check "no RPATH/RUNPATH into the build tree" $? "$paths"
missing=$(ldd "$lib" 2>&1 | grep 'not found')
[ -z "$missing" ]; check "every needed library found in the system" $? "$missing"

# ---- only the public interfaces are exported
exported=$(nm -D --defined-only "$lib" | awk 'NF == 3 { print $3 }')
others=$(grep -Ev '^(C_|SKF_|SKFEX_|Slot)' <<<"$exported")
[ -z "$others" ]; check "exports only C_*, SKF_*, SKFEX_*, Slot*" $? "$others"
for name in C_GetFunctionList C_Initialize SKF_EnumDev SlotAppEnum; do
    grep -qx "$name" <<<"$exported"; check "exports $name" $?
done

# ---- the module file names the installed library
line=$(grep -E '^module:' "$module" 2>/dev/null)
[ "$line" = "module: $installed_lib" ]; check "module file names $installed_lib" $? "$line"

# ---- an install under another prefix (`cmake --install --prefix`), plain and
# staged: the module file names the library where that install put it, never
# the configured path and never the staging directory.
for road in prefix staged-prefix; do
    pfx=$dir/$road/opt/tokenp11
    if [ "$road" = prefix ]; then
        out=$(cmake --install "$build" --prefix "$pfx" 2>&1)
        root=
    else
        out=$(DESTDIR=$dir/$road/stage cmake --install "$build" --prefix /opt/tokenp11 2>&1)
        pfx=/opt/tokenp11
        root=$dir/$road/stage
    fi
    check "$road: cmake --install" $? "$out"
    found=$(find "$root$pfx" -name tokenp11.module 2>/dev/null)
    line=$(grep -E '^module:' "$found" 2>/dev/null)
    named=${line#module: }
    [ -n "$found" ] && [ "${named#"$pfx"/}" != "$named" ] && [ -f "$root$named" ] && [ "$named" != "$installed_lib" ]
    check "$road: the module file names the library installed under $pfx" $? "file: $found; $line"
    [ "$(readlink -f "$root$named")" = "$(readlink -f "$(find "$root$pfx" -name libtokenp11.so | head -n 1)")" ]
    check "$road: that is the library the install wrote" $? "$line"
done

# ---- the staged library with no token: no virtual bus in the settings
mkdir -p "$dir/ipc"
printf 'ipc.dir = %s\n' "$dir/ipc" >"$dir/settings"
export TOKENP11_SETTINGS=$dir/settings
p11_sanitizer_runtime "$lib"
# pkcs11-tool ends with 1 when no slot holds a token, after printing what
# was asked: the information must be there and the only complaint the
# missing token ("No slots." when the library lists none, else "No slot
# with a token was found.").
no_token='^(No slots\.|No slot with a token was found\.)$'
out=$(tool -I)
rc=$?
grep -q '^Cryptoki version 2\.20$' <<<"$out" && { [ "$rc" -eq 0 ] || grep -Eq "$no_token" <<<"$out"; }
check "pkcs11-tool -I on the staged library (C_Initialize, C_GetInfo)" $? "rc=$rc; $out"
manufacturer=$(sed -En 's/^Manufacturer[: ]+//p' <<<"$out" | head -n 1)
[ -n "$manufacturer" ]; check "library names its manufacturer" $? "$out"
# -L: no token anywhere.  Every listed slot is empty, and with none listed
# pkcs11-tool says "No slots." and ends with 1.
out=$(tool -L)
rc=$?
if grep -q '^No slots\.$' <<<"$out"; then
    [ "$rc" -eq 1 ]
else
    slots=$(grep -c '^Slot ' <<<"$out")
    empty=$(grep -c '^  (empty)$' <<<"$out")
    [ "$rc" -eq 0 ] && [ "$slots" -gt 0 ] && [ "$slots" -eq "$empty" ]
fi
check "pkcs11-tool -L lists no token" $? "rc=$rc; $out"

# ---- p11-kit from a private user configuration naming the staged library.
# p11-kit reads no user configuration as root: that step runs as nobody.
user=$dir/user
mkdir -p "$user/config/pkcs11/modules"
printf 'module: %s\n' "$lib" >"$user/config/pkcs11/modules/tokenp11.module"
printf 'ipc.dir = %s\n' "$user/ipc" >"$user/settings"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chmod -R a+rX "$dir"
    chown -R 65534:65534 "$user"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
out=$(cd / && HOME=$user XDG_CONFIG_HOME=$user/config XDG_RUNTIME_DIR= TOKENP11_SETTINGS=$user/settings \
      timeout 120 "${as_user[@]}" env LD_PRELOAD="$p11_preload" p11-kit list-modules 2>&1)
ours=$(awk '/^[^ ]/ { on = ($1 == "tokenp11:") } on' <<<"$out")
[ -n "$ours" ]; check "p11-kit list-modules shows module tokenp11" $? "$out"
[ -n "$manufacturer" ] && grep -qF "library-manufacturer: $manufacturer" <<<"$ours"
check "p11-kit shows our manufacturer" $? "$ours"
grep -qF "tokenp11: $lib" <<<"$ours"; check "p11-kit loads the staged library" $? "$ours"

p11_end
