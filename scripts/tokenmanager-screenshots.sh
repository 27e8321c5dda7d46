#!/usr/bin/env bash
# tokenmanager-screenshots.sh [BUILD_DIR] [OUT_DIR]: PNGs of tokenmanager's
# windows against a private vtoken whose token holds two certificates (one
# with a name longer than the tree is wide): the main window with each
# certificate selected, the token information, the certificate, the
# web-page settings and the reminder after a removal, in English and
# Simplified Chinese; then, with the FAT test library, a new FAT card (its
# row and the message a PIN change on it gets) and the same card formatted
# (the PIN dialog tokenui shows for it, in both languages).  Needs Xvfb,
# xdotool and ImageMagick (scripts/install-deps.sh).  With TM_SHOTS_STABLE
# set, only the windows that show nothing of the day or the machine
# (web-page settings, reminder, empty main window): the ones the golden
# test compares.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" != --inner ]; then
  build=$(cd "${1:-$root/build}" && pwd)
  out=${2:-$build/screenshots/tokenmanager}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  exec "$root/scripts/with-xvfb.sh" bash "$0" --inner "$build" "$out"
fi
build=$2
out=$3
tmp=$(mktemp -d /tmp/tmshots-XXXXXX)
vt=
tm=
cleanup() {
  [ -n "$tm" ] && kill "$tm" 2>/dev/null && wait "$tm" 2>/dev/null
  # The tokenui the library started for these settings (found by its
  # program and its settings file, never by name alone).
  # pgrep narrows the search to tokenui programs; the link and environment
  # checks then pick ours.
  for pid in $(pgrep -x tokenui || true); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$build/tokenui/tokenui" ] || continue
    env_of=$({ tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null || true)
    if grep -qx "TOKENP11_SETTINGS=$tmp/settings" <<<"$env_of"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
  [ -n "$vt" ] && "$build/tools/vtoken/vtoken" --socket "$tmp/bus" stop >/dev/null 2>&1
  [ -n "$vt" ] && wait "$vt" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/state" "$tmp/home"
export HOME=$tmp/home
export TOKENP11_SETTINGS=$tmp/settings
export TOKENMANAGER_TRACE=$tmp/trace
settings() {  # language [library]
  cat >"$TOKENP11_SETTINGS" <<SET
virtual_bus.socket = $tmp/bus
ipc.dir = $tmp/ipc
tokenui.path = $build/tokenui/tokenui
manager.library = ${2:-$build/libtokenp11.so}
manager.browser = /bin/true
manager.language = $1
SET
}
settings 1
vtoken() { "$build/tools/vtoken/vtoken" --socket "$tmp/bus" "$@"; }
"$build/tools/vtoken/vtoken" serve --socket "$tmp/bus" --state "$tmp/state" >/dev/null &
vt=$!
for _ in $(seq 1 200); do [ -S "$tmp/bus" ] && break; sleep 0.05; done
serial=$(vtoken insert --transport hid)
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$tmp/user.key" 2>/dev/null
openssl req -x509 -key "$tmp/user.key" -sm3 -utf8 -subj "/C=CN/O=Quorv Demo Bank/CN=Zhang Wei" -days 365 \
  -outform DER -out "$tmp/user.der"
"$build/tools/tmcert/tmcert" signing "$tmp/user.der"
# A name longer than the tree is wide: its row wraps, nothing is cut.
openssl req -x509 -key "$tmp/user.key" -sm3 -utf8 -days 365 -outform DER -out "$tmp/long.der" \
  -subj "/C=CN/O=Quorv Demo Bank/CN=Zhang Wei Quorv Demo Bank Corporate Banking Signing Certificate"
"$build/tools/tmcert/tmcert" corporate "$tmp/long.der"
# The manager's own settings: no page opened, the reminder on.
printf 'bAutoOpenURL=0\nWEBURL=https://quorv.example/\nbCloseURL=1\n' >"$HOME/.TKXInfo.ini"

wait_trace() {  # pattern: waits up to 30 s for the trace to hold it
  for _ in $(seq 1 300); do
    grep -q -- "$1" "$tmp/trace" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "tokenmanager-screenshots: no '$1' in the trace" >&2
  cat "$tmp/trace" >&2 || true
  return 1
}
start() {  # [pattern the trace holds once the window is filled]
  rm -f "$tmp/trace"
  "$build/tokenmanager/tokenmanager" >"$tmp/stdout" &
  tm=$!
  wait_trace "${1:-^cert }"
  main=$(xdotool search --sync --onlyvisible --pid "$tm" | head -n 1)
}
stop() {
  kill "$tm"
  wait "$tm" 2>/dev/null || true
  tm=
}
click() {  # window x y
  xdotool mousemove --window "$1" "$2" "$3" click 1
}
# Waits (up to 10 s) until the trace has not changed for half a second: a
# row's place read while the window still lays itself out (its first rows,
# then the device above them) would be clicked where the row no longer is.
settle() {
  local last= now
  for _ in $(seq 1 20); do
    now=$(cat "$tmp/trace" 2>/dev/null)
    [ -n "$now" ] && [ "$now" = "$last" ] && return 0
    last=$now
    sleep 0.5
  done
}
click_row() {  # kind [text the row holds]
  local x y
  settle
  read -r x y < <(awk -v k="$1" -v t="${2:-}" '$1 == k && index($0, t) { print $2, $3; exit }' "$tmp/trace")
  click "$main" "$x" "$y"
}
click_button() {  # id
  local x y
  read -r x y < <(awk -v b="$1" '$1 == "button" && $2 == b { print $3, $4; exit }' "$tmp/trace")
  click "$main" "$x" "$y"
}
# The visible window of the manager that is not the main window.
other_window() {
  for _ in $(seq 1 100); do
    for w in $(xdotool search --onlyvisible --pid "$tm" 2>/dev/null); do
      [ "$w" != "$main" ] && { echo "$w"; return 0; }
    done
    sleep 0.1
  done
  return 1
}
shot() {  # window name
  sleep 0.3  # let the last expose finish drawing
  import -window "$1" "$out/$2.png"
  echo "$out/$2.png"
}

for lang in 1 0; do
  settings $lang
  tag=$([ $lang = 1 ] && echo en || echo zh-CN)
  if [ -z "${TM_SHOTS_STABLE:-}" ]; then
  start
  click_row cert
  wait_trace '^cert .* selected '
  shot "$main" "main-$tag"
  click_row cert Corporate
  wait_trace '^cert .* selected .*Corporate'
  shot "$main" "main-long-$tag"
  click_button BUTTON_VIEW_USBKEY_INFO
  wait_trace '^statuswindow'
  shot "$(other_window)" "status-$tag"
  stop
  start
  click_row cert
  wait_trace '^cert .* selected '
  click_button BUTTON_VIEW_CERTIFICATE
  wait_trace '^certwindow'
  shot "$(other_window)" "cert-$tag"
  stop
  fi
  start
  click_row device
  wait_trace '^device .* selected '
  click_button BUTTON_SETURL
  wait_trace '^urlwindow'
  shot "$(other_window)" "urlset-$tag"
  stop
  start
  vtoken remove --serial "$serial" >/dev/null
  wait_trace '^msgwindow'
  reminder=$(other_window)
  shot "$reminder" "reminder-$tag"
  click "$reminder" 170 124  # its OK button
  for _ in $(seq 1 100); do grep -q '^msgwindow' "$tmp/trace" || break; sleep 0.1; done
  shot "$main" "main-empty-$tag"
  stop
  vtoken insert --transport hid --serial "$serial" >/dev/null
done

# ---- a FAT card on the FAT test library --------------------------------------------------
[ -n "${TM_SHOTS_STABLE:-}" ] && exit 0
settings 1 "$build/libtokenp11_fattest.so"
vtoken remove --serial "$serial" >/dev/null
fat=$(vtoken insert --transport hid --card fat)
# New from the maker: no file system.  Its row, and what a PIN change says.
start '^device '
shot "$main" "main-fat-new-en"
click_row device
wait_trace '^device .* selected '
click_button BUTTON_CHANGE_USER_PASSWORD
wait_trace '^msgwindow'
shot "$(other_window)" "message-fat-new-en"
stop
# Formatted: the PIN change asks tokenui for the PINs, and the dialog names
# the token by its label, in both languages.  Each dialog is cancelled from
# the keyboard (three tabs lead past the insensitive OK to Cancel) before
# the next is looked for.
vtoken fault --serial "$fat" format "user=47203958,so=61803398" >/dev/null
for lang in 1 0; do
  settings $lang "$build/libtokenp11_fattest.so"
  tag=$([ $lang = 1 ] && echo en || echo zh-CN)
  start '^device '
  click_row device
  wait_trace '^device .* selected '
  click_button BUTTON_CHANGE_USER_PASSWORD
  dialog=
  for _ in $(seq 1 300); do
    for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
      [ "$(xdotool getwindowpid "$w" 2>/dev/null)" != "$tm" ] && dialog=$w
    done
    [ -n "$dialog" ] && break
    sleep 0.1
  done
  [ -n "$dialog" ] || { echo "tokenmanager-screenshots: no PIN dialog for the FAT card" >&2; exit 1; }
  shot "$dialog" "pin-fat-$tag"
  xdotool windowfocus --sync "$dialog" key Tab Tab Tab space
  for _ in $(seq 1 100); do
    xdotool search --onlyvisible --name '.' 2>/dev/null | grep -qx "$dialog" || break
    sleep 0.1
  done
  stop
done
