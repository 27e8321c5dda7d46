#!/usr/bin/env bash
# with-xvfb.sh COMMAND [ARGS...]: runs COMMAND on a display of its own, like
# "xvfb-run -a", but the X server picks its display number itself
# (-displayfd), so runs started side by side never race for one.  The server
# ends with the command; the command's exit status is returned.
set -u
tmp=$(mktemp -d /tmp/with-xvfb-XXXXXX) || exit 1
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/log" &
server=$!
cleanup() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
for _ in $(seq 1 400); do
  [ -s "$tmp/display" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
display=$(head -n 1 "$tmp/display" 2>/dev/null)
if [ -z "$display" ]; then
  echo "with-xvfb: Xvfb did not start" >&2
  cat "$tmp/log" >&2
  exit 1
fi
DISPLAY=":$display" "$@"
