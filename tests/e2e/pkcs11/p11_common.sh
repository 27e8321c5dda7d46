# Sourced by the scripts that drive libtokenp11 with outside clients against a
# private vtoken: a private directory (socket, state, IPC directory, settings
# file), the vtoken server's start and stop, the step counter, and the
# sanitiser runtime a sanitised library needs in a client it is loaded into.
#
#   vtoken=PATH; . p11_common.sh; p11_begin NAME
#   p11_settings [EXTRA LINES...]    writes $dir/settings and exports it
#   start_vtoken / stop_vtoken       bounded; the server is stopped at exit
#   check NAME RC [DETAIL]           counts a step, names it when it fails
#   p11_end                          prints the tally; its status is the result
#   p11_sanitizer_runtime LIBRARY    sets p11_preload, what the library's
#                                    clients are given as LD_PRELOAD

fail=0
pass=0
server=
dir=

p11_cleanup() {
    [ -n "$server" ] && stop_vtoken
    exec 7>&- 2>/dev/null
    [ -n "$dir" ] && rm -rf "$dir"
}

# p11_begin NAME: the private directory, removed at exit.
p11_begin() {
    dir=$(mktemp -d "/tmp/$1.XXXXXX") || { echo "no temporary directory"; exit 1; }
    mkdir -p "$dir/state"
    trap p11_cleanup EXIT
}

# Each step's line ends with the seconds since the previous one, read from
# the shell's own clock (in microseconds, whatever the locale's decimal
# point), so that a step starts no program.
check_clock=${EPOCHREALTIME//[!0-9]/}
check() {  # check NAME CONDITION-EXIT-CODE [DETAIL]
    local now=${EPOCHREALTIME//[!0-9]/} took
    took=$(( (now - check_clock) / 1000 ))
    check_clock=$now
    took=$(printf '(%d.%01d s)' $((took / 1000)) $((took % 1000 / 100)))
    if [ "$2" -eq 0 ]; then
        pass=$((pass + 1)); echo "ok: $1 $took"
    else
        fail=$((fail + 1)); echo "FAILED: $1 $took"
        [ -n "${3:-}" ] && printf '%s\n' "$3" | sed 's/^/    /'
    fi
    return 0
}

p11_end() {
    echo "$pass passed, $fail failed"
    [ "$fail" -eq 0 ]
}

# The settings file every library user in the script reads: the private bus,
# IPC directory and directory of the news between users (sticky and open to
# all, as /dev/shm is, so that the script leaves no news there), then any
# further lines given.
p11_settings() {
    mkdir -p "$dir/news" && chmod 1777 "$dir/news"
    {
        printf 'virtual_bus.socket = %s\nipc.dir = %s\nnews.dir = %s\n' "$dir/bus" "$dir/ipc" "$dir/news"
        for line in "$@"; do printf '%s\n' "$line"; done
    } >"$dir/settings"
    export TOKENP11_SETTINGS=$dir/settings
}

# The server is ready once its socket is there (vtoken makes it when it
# accepts connections); waited for up to a minute, or until the server ended.
start_vtoken() {
    "$vtoken" serve --socket "$dir/bus" --state "$dir/state" >/dev/null 2>&1 &
    server=$!
    for _ in $(seq 1 6000); do
        [ -S "$dir/bus" ] && return 0
        kill -0 "$server" 2>/dev/null || return 1
        sleep 0.01
    done
    return 1
}

# Stops the server and waits for it, at most 10 s before SIGKILL.
stop_vtoken() {
    [ -n "$server" ] || return 0
    "$vtoken" --socket "$dir/bus" stop >/dev/null 2>&1
    for _ in $(seq 1 1000); do kill -0 "$server" 2>/dev/null || break; sleep 0.01; done
    kill -KILL "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    server=
    rm -f "$dir/bus"
}

vt() { "$vtoken" --socket "$dir/bus" "$@"; }

# A sanitised build of the library needs its runtime loaded first in the
# clients (pkcs11-tool, p11-kit) it is loaded into: p11_preload names it,
# and each client is given it alone (env LD_PRELOAD="$p11_preload" CLIENT).
# Every other program a script runs (grep, sed, timeout, the system's
# openssl) starts without it: the runtime makes each program it is given
# start and end tens of milliseconds later, and a script runs hundreds.
#
# Under pipefail no command may write into "grep -q": grep ends at its first
# match, and a writer with more to say then dies of SIGPIPE, so the pipeline
# fails although the text was there.  Whether the writer still had more to
# say when grep ended is a matter of scheduling: on a loaded machine
# "ldd LIB | grep -q libasan" failed now and then, every client then started
# without the runtime and aborted ("ASan runtime does not come first").
# Output is therefore always taken whole first and searched afterwards.
p11_preload=${LD_PRELOAD:-}
p11_sanitizer_runtime() {  # p11_sanitizer_runtime LIBRARY
    local needed
    needed=$(ldd "$1" 2>&1)
    if grep -q libasan <<<"$needed"; then
        p11_preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
        export ASAN_OPTIONS=detect_leaks=0
    fi
}

# pkcs11-tool on $lib, bounded, both streams.
tool() { timeout 120 env LD_PRELOAD="$p11_preload" pkcs11-tool --module "$lib" "$@" 2>&1; }
# The system's openssl, without the sanitiser runtime, quiet.
ssl() { LD_PRELOAD= timeout 60 /usr/bin/openssl "$@" >/dev/null 2>&1; }
# Hex of a text, as pkcs11-tool's --id takes it.
hexof() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# SoftHSM2, the reference module beside ours, with its tokens and its
# configuration (SOFTHSM2_CONF=$dir/softhsm/softhsm2.conf) in the private
# directory: softhsm_token LABEL SO-PIN PIN makes a token and prints what
# softhsm2-util said; soft runs pkcs11-tool on the module, bounded, both
# streams.  Neither is given the sanitiser runtime.
softhsm_lib=/usr/lib/softhsm/libsofthsm2.so
softhsm_token() {  # softhsm_token LABEL SO-PIN PIN
    mkdir -p "$dir/softhsm/tokens"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir/softhsm/tokens" \
        >"$dir/softhsm/softhsm2.conf"
    SOFTHSM2_CONF=$dir/softhsm/softhsm2.conf LD_PRELOAD= timeout 60 softhsm2-util --init-token --free \
        --label "$1" --so-pin "$2" --pin "$3" 2>&1
}
soft() {
    SOFTHSM2_CONF=$dir/softhsm/softhsm2.conf LD_PRELOAD= \
        timeout 120 pkcs11-tool --module "$softhsm_lib" "$@" 2>&1
}
