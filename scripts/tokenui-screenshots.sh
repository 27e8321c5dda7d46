#!/usr/bin/env bash
# tokenui-screenshots.sh [BUILD_DIR] [OUT_DIR] [--readme]: PNGs of tokenui's
# dialogs in Simplified Chinese, English and Traditional Chinese (the four
# PIN dialogs, the label change with and without a PIN, the confirmation of
# kinds 1, 3, 15 and 16, the message with OK alone and with Yes and No), each
# checked for labels and buttons with less room than they ask for.
# --readme also refreshes the two small pictures the README shows
# (tokenui/doc/verify.png and tokenui/doc/confirm.png, in English).
# Needs Xvfb and fonts-wqy-zenhei (scripts/install-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
readme=0
args=()
for a in "$@"; do
  if [ "$a" = "--readme" ]; then readme=1; else args+=("$a"); fi
done
build=${args[0]:-$root/build}
out=${args[1]:-$build/screenshots}
mkdir -p "$out"
"$root/scripts/with-xvfb.sh" "$build/tools/uishots/uishots" "$out"
if [ "$readme" = 1 ]; then
  mkdir -p "$root/tokenui/doc"
  convert "$out/verify-en.png" -colors 64 "PNG8:$root/tokenui/doc/verify.png"
  convert "$out/confirm-1-en.png" -colors 64 "PNG8:$root/tokenui/doc/confirm.png"
fi
