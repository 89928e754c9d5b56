#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks use (Debian 12, as root).
# Quick when everything is already there.
set -euo pipefail

pkgs=(
    build-essential cmake ninja-build ccache pkg-config git
    libssl-dev zlib1g-dev libnuma-dev libsctp-dev libusrsctp-dev libwebsockets-dev
    libdpdk-dev libfftw3-dev libgtest-dev libgmock-dev libbenchmark-dev
    tshark python3 python3-numpy python3-scipy python3-websockets python3-scapy
    python3-sgp4 python3-pyproj python3-skyfield
    erlang-base erlang-asn1 clang-format
)

missing=()
for p in "${pkgs[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
