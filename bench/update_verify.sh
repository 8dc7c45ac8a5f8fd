#!/usr/bin/env bash
# Update package benchmark: our minisign check against `minisign -V` on the same
# file, and the peak memory of download + verify + install through a local update
# host. See bench/README.md.
#
#   bash bench/update_verify.sh              # after dev/build.sh
#   MIB=100 RUNS=15 BUILD_DIR=build-bench bash bench/update_verify.sh
#
# Exit status 0 when everything was measured (whatever the figures).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
BIN=$BUILD_DIR/bench/update_bench

die() { echo "update_verify: $*" >&2; exit 2; }
[[ -x "$BIN" ]] || die "no $BIN: build first (bash dev/build.sh)"
command -v minisign >/dev/null || die "minisign is missing (dev/setup.sh installs it)"
command -v python3 >/dev/null || die "python3 is missing"

exec "$BIN" "${MIB:-100}" "${RUNS:-15}"
