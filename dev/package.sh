#!/usr/bin/env bash
# Builds the Debian package of ZORVA app in its own build folder (default build-package/):
# a build made for packaging (resources in /usr/lib/ZORVA, the package kind recorded,
# the distribution's hardening flags from dpkg-buildflags), the application alone,
# then cpack. Prints the package's path on the last line.
#
#   bash dev/package.sh [BUILD_DIR] [-- extra cmake options]
#
# Environment: ZORVA_COMPANION_DIR, the companion server's folder to ship (default:
# none); ZORVA_NODE_BINARY, a Node.js run time to ship as zorva-node (default: none).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
dir="${1:-build-package}"
shift || true
[ "${1:-}" = "--" ] && shift

jobs="$(nproc)"
[ "$jobs" -gt 4 ] && jobs=4
# A release build carries the distribution's hardening: stack protector, format
# checks, _FORTIFY_SOURCE, full RELRO with immediate binding (bindnow), PIE.
flag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cflags="$(flag CPPFLAGS) $(flag CFLAGS)"
cxxflags="$(flag CPPFLAGS) $(flag CXXFLAGS)"
ldflags="$(flag LDFLAGS)"
cmake -S . -B "$dir" -DZORVA_DEV_BUILD=OFF -DZORVA_BUNDLE_TYPE=deb -DBUILD_TESTING=OFF \
  -DZORVA_COMPANION_DIR="${ZORVA_COMPANION_DIR:-}" -DZORVA_NODE_BINARY="${ZORVA_NODE_BINARY:-}" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  "$@" >/dev/null
cmake --build "$dir" --target zorva-app -j"$jobs"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/*.deb
