#!/usr/bin/env bash
# Installs the Debian packages the build, the programs and the tests need,
# when any is missing. Sourced by the other scripts.
set -euo pipefail

KEYVANE_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libpugixml-dev libsqlite3-dev sqlite3 libsodium-dev
  libpq-dev postgresql
  qt6-base-dev qt6-translations-l10n libgl-dev libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  xvfb xauth fonts-wqy-zenhei libnss-wrapper
  libsystemd-dev systemd
  libmicrohttpd-dev libcurl4-gnutls-dev nlohmann-json3-dev curl openssl prometheus chromium python3 python3-jsonschema
  libgnutls28-dev gnutls-bin stunnel4
  dpkg-dev file help2man lintian man-db adduser logrotate git
  iproute2 nftables
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386 bubblewrap
)

keyvane_install_deps() {
  local missing=()
  for p in "${KEYVANE_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  # The maker's encoder libraries are 32-bit Windows libraries: 32-bit Wine.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}
