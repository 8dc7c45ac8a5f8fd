#!/usr/bin/env bash
# Terminal benchmark: output of `cat` (200 MiB) through the product's sessions and page
# channels to 1 and 4 real web views, against a bare read loop on a pseudo-terminal, in
# one run; then memory while `yes` runs under a page that reads slowly.
# Runs the program on a private Xvfb and a private session bus, with a fresh HOME.
#
#   bash bench/terminal.sh                     # after dev/build.sh
#   BUILD_DIR=build-bench bash bench/terminal.sh
#   RUNS=5 MIB=100 MEMORY_SECONDS=20 SLOW_MS=5 bash bench/terminal.sh
#
# Exit status: the program's: 0 when everything was measured (whatever the figures),
# non-zero when something could not be measured.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
BIN=$BUILD_DIR/bench/terminal_bench

die() { echo "terminal: $*" >&2; exit 2; }
[[ -x "$BIN" ]] || die "no $BIN: build first (bash dev/build.sh)"
command -v xvfb-run >/dev/null || die "xvfb-run is missing"
command -v dbus-run-session >/dev/null || die "dbus-run-session is missing"
for tool in cat yes; do command -v "$tool" >/dev/null || die "$tool is missing"; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/cache" "$work/data" "$work/runtime" "$work/tmp"
chmod 700 "$work/runtime"

# The program's own chatter (bus activation, WebKit) goes to a log; its figures to stdout.
# The 200 MiB file lives under the work folder and goes with it.
set +e
NO_AT_BRIDGE=1 HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work/tmp \
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$BIN" 2>"$work/stderr.log"
status=$?
set -e
if [[ $status -ne 0 ]]; then
  grep -E '^terminal:' "$work/stderr.log" >&2 || tail -n 20 "$work/stderr.log" >&2
fi
exit $status
