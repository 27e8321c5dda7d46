#!/usr/bin/env bash
# Draws tokenmanager's pictures in tokenmanager/res/ (the project's own art)
# with ImageMagick: the 440x93 logo, the window icon, the token and
# certificate icons of the device tree and the information icon of the
# reminder.  Run again after changing a drawing; the results are committed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
res=$root/tokenmanager/res
blue='#1f4e8c'
pale='#dde8f5'
amber='#f0a020'

# Logo: a key-shaped token on the left, the product name and the tool's name.
convert -size 440x93 gradient:"#ffffff-$pale" \
  -fill "$blue" -stroke none -draw "roundrectangle 18,30 74,62 8,8" \
  -fill "$pale" -draw "circle 32,46 32,38" \
  -fill "$blue" -draw "rectangle 74,40 112,52" -draw "rectangle 98,52 104,62" -draw "rectangle 108,52 112,58" \
  -fill "$amber" -draw "rectangle 128,18 131,76" \
  -fill "$blue" -font DejaVu-Sans-Bold -pointsize 30 -annotate +144+48 'QUORV' \
  -fill '#5a6f8c' -font DejaVu-Sans -pointsize 13 -annotate +146+70 'Token Manager' \
  -type TrueColor "BMP3:$res/Logo_Long.bmp"

# A token: a rounded blue body with a light window and an amber contact,
# drawn at 48 pixels and scaled down for the smaller sizes.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 48x48 xc:none \
  -fill "$blue" -draw "roundrectangle 2,12 36,38 6,6" \
  -fill "$pale" -draw "rectangle 9,18 24,32" \
  -fill "$amber" -draw "rectangle 36,18 46,32" \
  "PNG32:$tmp/dev48.png"
convert "$tmp/dev48.png" -resize 32x32 "PNG32:$tmp/dev32.png"
convert "$tmp/dev48.png" -resize 16x16 "PNG32:$tmp/dev16.png"
convert "$tmp/dev16.png" "ICO:$res/DEV.ico"
convert "$tmp/dev48.png" "$tmp/dev32.png" "$tmp/dev16.png" "ICO:$res/ManagerTool.ico"

# A certificate: a white sheet with lines and an amber seal.
convert -size 16x16 xc:none \
  -fill white -stroke "$blue" -strokewidth 1 -draw "rectangle 1,2 14,12" \
  -stroke "$blue" -draw "line 3,5 12,5" -draw "line 3,7 9,7" \
  -stroke none -fill "$amber" -draw "circle 11,11 11,8" -fill "$blue" -draw "polygon 9,13 10,15 11,13" \
  "PNG32:$tmp/cert.png"
convert "$tmp/cert.png" "ICO:$res/CERT.ico"

# Information: a blue disc with a white "i".
convert -size 48x48 xc:none -fill "$blue" -draw "circle 24,24 24,3" \
  -fill white -draw "circle 24,14 24,10" -draw "roundrectangle 20,20 28,38 2,2" \
  "PNG32:$tmp/info.png"
convert "$tmp/info.png" "ICO:$res/information.ico"
