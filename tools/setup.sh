#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those
# that are missing. On a machine that has everything it does nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libbenchmark-dev
  libsdl2-dev libsdl2-ttf-dev fonts-dejavu-core libcli11-dev nlohmann-json3-dev
  xvfb x11-utils imagemagick chromium python3
  clang libclang-rt-14-dev clang-format
  parallel util-linux
  python3-numpy python3-scipy python3-matplotlib python3-pyflakes
  openssh-server openssh-client iproute2
  postgresql python3-psycopg2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: install them as root with: apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
