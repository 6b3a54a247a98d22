#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail
PKGS=(cmake g++ make ninja-build pkg-config libgtest-dev libgmock-dev zlib1g-dev libsqlite3-dev
      python3 python3-dbfread python3-dbf libdbd-xbase-perl pgdbf iproute2 util-linux
      clang libclang-rt-14-dev lld qt6-base-dev xvfb xauth xdotool)
missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
