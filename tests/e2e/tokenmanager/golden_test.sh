#!/usr/bin/env bash
# golden_test.sh BUILD_DIR: the windows of tokenmanager that show nothing of
# the day or the machine (web-page settings, the removal reminder, the empty
# main window, in English and Simplified Chinese) are drawn as the reviewed
# pictures in tests/e2e/tokenmanager/golden/ show them.  A changed layout,
# text, font or picture changes thousands of pixels; the entry's blinking
# caret and anti-aliasing change a few, which the bound allows.  A failing
# window's picture and its difference are kept in
# BUILD_DIR/Testing/tokenmanager-golden/.  After a reviewed change, the
# goldens are made again with:
#   TM_SHOTS_STABLE=1 scripts/tokenmanager-screenshots.sh build tests/e2e/tokenmanager/golden
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "$1" && pwd)
golden=$root/tests/e2e/tokenmanager/golden
keep=$build/Testing/tokenmanager-golden
out=$(mktemp -d /tmp/tmgolden-XXXXXX)
trap 'rm -rf "$out"' EXIT
TM_SHOTS_STABLE=1 "$root/scripts/tokenmanager-screenshots.sh" "$build" "$out" >/dev/null
fail=0
for want in "$golden"/*.png; do
  name=$(basename "$want")
  got=$out/$name
  if [ ! -f "$got" ]; then
    echo "FAIL $name: no such window was drawn"
    fail=1
    continue
  fi
  size_want=$(identify -format %wx%h "$want")
  size_got=$(identify -format %wx%h "$got")
  differing=0
  if [ "$size_want" = "$size_got" ]; then
    # compare exits 1 when the pictures differ at all; the count is what matters.
    differing=$(compare -metric AE -fuzz 10% "$want" "$got" "$out/diff-$name" 2>&1 >/dev/null || true)
    differing=${differing%%.*}
  fi
  if [ "$size_want" != "$size_got" ] || [ "${differing:-0}" -gt 150 ]; then
    mkdir -p "$keep"
    cp "$got" "$keep/$name"
    [ -f "$out/diff-$name" ] && cp "$out/diff-$name" "$keep/diff-$name"
    echo "FAIL $name: $size_got against $size_want, $differing pixels differ (kept in $keep)"
    fail=1
  else
    echo "ok   $name ($differing pixels differ)"
  fi
done
exit $fail
