#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and the machine
# lacks.  Safe to run again: present packages are left alone.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config ccache
  libssl-dev libusb-1.0-0-dev libtinyxml-dev liblz4-dev libgtk2.0-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev libp11-kit-dev
  # outside peers used by the tests
  openssl opensc p11-kit softhsm2 lz4 python3 python3-crcmod python3-lz4 libxml2-utils util-linux binutils
  # GnuTLS, NSS, OpenSSH, Java's SunPKCS11 (keytool, jarsigner, javac) and strongSwan's pki as clients of the module
  gnutls-bin libnss3-tools openssh-server openssh-client openjdk-17-jdk-headless
  strongswan-pki libstrongswan-standard-plugins libstrongswan-extra-plugins
  # the real libusb against vtoken through a mocked usbfs (tools/usbfsbridge)
  umockdev libumockdev-dev gir1.2-umockdev-1.0 python3-gi
  xvfb xdotool x11-utils imagemagick fonts-wqy-zenhei procps
  # line coverage of the suite (scripts/coverage.sh, not run by CI)
  gcovr
)

missing=()
for p in "${packages[@]}"; do
  # The status is read whole first: under pipefail a "grep -q" that stops
  # reading early can fail the pipe and count an installed package missing.
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [ "$status" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
