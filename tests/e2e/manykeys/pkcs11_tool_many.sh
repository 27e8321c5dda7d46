#!/usr/bin/env bash
# pkcs11-tool, an outside peer, lists every object of a token that holds
# more key pairs than a listing of stored objects first makes room for:
# the pairs make_pairs generated through PKCS#11 (label and id "key-<n>"),
# on a private vtoken over a copy of that token's state.
#   pkcs11_tool_many.sh LIBRARY VTOKEN PAIRS-DIR COUNT
set -uo pipefail
lib=$1
vtoken=$2
pairs=$3
count=$4
. "$(dirname "$0")/../pkcs11/p11_common.sh"
p11_begin p11many
p11_settings
p11_sanitizer_runtime "$lib"

serial=$(cat "$pairs/serial" 2>/dev/null)
pin=$(cat "$pairs/pin" 2>/dev/null)
[ -n "$serial" ] && [ -n "$pin" ] && cp "$pairs/$serial.state" "$dir/state/" ||
    { echo "no token made in $pairs (the fixture P11ManyPairs.Make)"; exit 1; }
start_vtoken || { echo "vtoken did not start"; exit 1; }
[ "$(vt insert --transport hid --serial "$serial")" = "$serial" ] || { echo "the token was not inserted"; exit 1; }

# How many objects of a kind a listing shows, and whether every label
# key-0 .. key-<count-1> shows exactly n times in it.
objects() { grep -c "^$1 Object" <<<"$2"; }
labels_each() {  # labels_each N LISTING
    local got
    got=$(grep -o 'label: *key-[0-9]*$' <<<"$2" | sed 's/.*key-//' | sort -n | uniq -c |
        awk -v n="$1" -v c="$count" '$1 == n && $2 == NR - 1 { ok++ } END { print ok + 0 }')
    [ "$got" -eq "$count" ]
}

all=$(tool --login --pin "$pin" -O)
rc=$?
[ $rc -eq 0 ] && [ "$(objects 'Private Key' "$all")" -eq "$count" ] && [ "$(objects 'Public Key' "$all")" -eq "$count" ]
check "--login -O lists $count private and $count public keys" $? "$(tail -5 <<<"$all")"
labels_each 2 "$all"; check "each pair's label shows twice" $?
[ "$(grep -c 'Object' <<<"$all")" -eq $((2 * count)) ]; check "and nothing else" $?

for type in privkey pubkey; do
    out=$(tool --login --pin "$pin" -O --type "$type")
    labels_each 1 "$out" && [ "$(grep -c 'Object' <<<"$out")" -eq "$count" ]
    check "--login -O --type $type lists the $count keys of that kind" $? "$(tail -5 <<<"$out")"
done

public=$(tool -O)
labels_each 1 "$public" && [ "$(objects 'Public Key' "$public")" -eq "$count" ] &&
    [ "$(objects 'Private Key' "$public")" -eq 0 ]
check "-O without --login lists the $count public keys alone" $? "$(tail -5 <<<"$public")"

p11_end
