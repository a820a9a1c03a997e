#!/usr/bin/env bash
# Builds the release programs and the Debian package keyvane_<version>_<arch>.deb
# and prints the package's path as its last line. KEYVANE_PACKAGE_BUILD_DIR
# chooses the build directory (default build-package).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
keyvane_install_deps

dir=${KEYVANE_PACKAGE_BUILD_DIR:-$PWD/build-package}

# Debian's hardening flags (stack protector, fortified functions, full RELRO
# and immediate binding, PIE); no debug information, which the package would
# strip again.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS.
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"

cmake --preset package -B "$dir" >/dev/null
cmake --build "$dir" -j"$(nproc)"
cpack_log=$(cd "$dir" && cpack -G DEB)
echo "$cpack_log"
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$cpack_log")
[ -f "$deb" ] || { echo "package.sh: cpack made no .deb" >&2; exit 1; }
echo "$deb"
