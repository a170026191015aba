#!/usr/bin/env bash
# Installs every Debian package that building, running and testing veltamc needs.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config clang-format tzdata
  libgtest-dev libgmock-dev libbenchmark-dev
  libpaho-mqtt-dev libpaho-mqttpp-dev
  libsqlitecpp-dev libsqlite3-dev
  nlohmann-json3-dev libtinyxml2-dev libicu-dev libssl-dev
  libzip-dev zlib1g-dev unzip zip openssl mosquitto mosquitto-clients ccache jq
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
