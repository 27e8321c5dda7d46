#!/usr/bin/env bash
# Draws tokenui/res/Logo_Long.bmp (the project's own art) with ImageMagick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
convert -size 380x64 gradient:'#ffffff-#dde8f5' \
  -fill '#1f4e8c' -stroke none -draw "circle 34,32 34,14" \
  -fill '#dde8f5' -draw "circle 34,32 34,24" \
  -fill '#1f4e8c' -draw "rectangle 50,28 104,36" -draw "rectangle 88,36 94,46" -draw "rectangle 98,36 104,44" \
  -fill '#f0a020' -draw "rectangle 118,14 121,50" \
  -fill '#1f4e8c' -font DejaVu-Sans-Bold -pointsize 26 -annotate +132+34 'QUORV' \
  -fill '#5a6f8c' -font DejaVu-Sans -pointsize 12 -annotate +134+52 'Security Token' \
  -type TrueColor "BMP3:$root/tokenui/res/Logo_Long.bmp"
