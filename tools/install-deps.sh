#!/usr/bin/env bash
# Installs every Debian 12 package the viewer, its tests and its benchmarks need.
# Safe to run again: apt skips what is already there.
#
# Frames are decoded row by row through libjpeg-turbo's libjpeg interface
# (libjpeg62-turbo-dev); its TurboJPEG interface (libturbojpeg0-dev) encodes
# the simulated phone's test frames.
# The benchmarks compare against OpenCV's imdecode only when
# libopencv-imgcodecs-dev is installed; nothing needs it.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  tcl8.6-dev tk8.6-dev
  libcurl4-openssl-dev libssl-dev
  # gzip-coded bodies of the simulated phone.
  zlib1g-dev
  libturbojpeg0-dev libjpeg62-turbo-dev
  nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  # tools/check-format.sh
  clang-format
  xvfb xauth openbox xdotool x11-utils wmctrl
  fonts-dejavu-core
  # Stands in for Segoe UI: the controller's content fits its window with it.
  fonts-crosextra-carlito
  curl
  # Locale sources: the tests build a Latin-1 locale with localedef and
  # switch to German number formats (see below).
  locales
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, so that the tests of number texts see one.
# Listed in /etc/locale.gen, so that an upgrade of locales, which rebuilds
# the locales from that list, keeps it.
if ! locale -a 2>/dev/null | grep -x 'de_DE\.utf8' >/dev/null; then
  if grep -q '^# *de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
    $SUDO sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
    echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen
fi
