#!/usr/bin/env bash
# Draws the pictures of tokenui's confirm-on-the-key dialog (the project's own
# art) with ImageMagick: tokenui/res/USBKey_Confirm.png, a token with its OK
# and C keys, and tokenui/res/USBKey_Fingerprint_Confirm.gif, a token with
# its fingerprint sensor.  Both 400x200; the dialog shows them at 200x100.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
res=$root/tokenui/res

# The token: a rounded body with its USB plug on the left.
body=(-fill '#c8ccd2' -stroke '#8a9099' -strokewidth 3 -draw "roundrectangle 20,78 78,122 4,4"
      -fill '#8a9099' -stroke none -draw "rectangle 32,88 44,96" -draw "rectangle 32,104 44,112"
      -fill '#1f4e8c' -stroke '#153a6a' -strokewidth 4 -draw "roundrectangle 76,40 380,160 36,36"
      -fill '#f0a020' -stroke none -draw "circle 356,100 356,92")

convert -size 400x200 xc:white "${body[@]}" \
  -fill '#0c1c30' -stroke '#8fb0d8' -strokewidth 2 -draw "roundrectangle 104,64 232,136 6,6" \
  -fill '#8fe0a0' -stroke none -font DejaVu-Sans-Mono -pointsize 16 -annotate +116+92 '1000.00' \
  -annotate +116+120 'OK / C ?' \
  -fill '#2fa84f' -stroke '#ffffff' -strokewidth 2 -draw "circle 276,100 276,76" \
  -fill '#d83a3a' -draw "circle 324,100 324,84" \
  -fill white -stroke none -font DejaVu-Sans-Bold -pointsize 15 -annotate +263+106 'OK' -annotate +319+106 'C' \
  -type TrueColor "PNG24:$res/USBKey_Confirm.png"

# The sensor: a pale pad with the ridges of a finger print.
ridges=()
for r in 8 16 24 32 40; do
  # Open at the bottom, as the whorl of a finger tip is.
  ridges+=(-draw "arc $((220 - r)),$((100 - r - 8)) $((220 + r)),$((100 + r + 8)) $((130 - r / 2)),$((410 + r / 2))")
done
convert -size 400x200 xc:white "${body[@]}" \
  -fill '#e6edf5' -stroke '#8fb0d8' -strokewidth 3 -draw "roundrectangle 160,46 280,154 26,26" \
  -fill none -stroke '#1f4e8c' -strokewidth 3 "${ridges[@]}" \
  -fill '#1f4e8c' -stroke none -draw "circle 220,100 220,96" \
  -colors 64 "GIF:$res/USBKey_Fingerprint_Confirm.gif"
