#!/usr/bin/env bash
# tokenui-screenshots.sh [BUILD_DIR] [OUT_DIR]: PNGs of tokenui's four PIN
# dialogs in Simplified Chinese, English and Traditional Chinese, each
# checked for labels and buttons with less room than they ask for.
# Needs Xvfb and fonts-wqy-zenhei (scripts/install-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=${2:-$build/screenshots}
mkdir -p "$out"
"$root/scripts/with-xvfb.sh" "$build/tools/uishots/uishots" "$out"
