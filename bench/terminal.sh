#!/usr/bin/env bash
# Terminal benchmark: output of `cat` (200 MiB) through the product's sessions and page
# channels to 1 and 4 real web views, against a bare read loop on a pseudo-terminal, in
# one run (terminal_bench, on a private Xvfb and session bus, with a fresh HOME); then
# the application's memory while `yes` floods a real panel tab (bench/panel_memory.py,
# the real application with the companion stand-in, on a display and bus of its own).
#
#   bash bench/terminal.sh                     # after dev/build.sh
#   BUILD_DIR=build-bench bash bench/terminal.sh
#   RUNS=5 MIB=100 MEMORY_SECONDS=20 bash bench/terminal.sh
#   RUNS=0 bash bench/terminal.sh              # memory only; MEMORY_SECONDS=0: throughput only
#   RUNS=1 WARMUP=0 MIB=8 MEMORY_SECONDS=2 IDLE_SECONDS=1 bash bench/terminal.sh   # CI's short mode
#
# Exit status: 0 when everything was measured (whatever the figures), non-zero when
# something could not be measured.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
BIN=$BUILD_DIR/bench/terminal_bench

die() { echo "terminal: $*" >&2; exit 2; }
[[ -x "$BIN" ]] || die "no $BIN: build first (bash dev/build.sh)"
[[ -x "$BUILD_DIR/zorva-app" ]] || die "no $BUILD_DIR/zorva-app: build first (bash dev/build.sh)"
command -v xvfb-run >/dev/null || die "xvfb-run is missing"
command -v dbus-run-session >/dev/null || die "dbus-run-session is missing"
for tool in cat yes node; do command -v "$tool" >/dev/null || die "$tool is missing"; done

status=0
if [[ ${RUNS:-5} != 0 ]]; then
  work=$(mktemp -d)
  # A web process may still write its shader cache for a moment after the program
  # ends: a folder that will not go at once is tried again, never failed on.
  trap 'rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" 2>/dev/null; } || true' EXIT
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
fi
if [[ ${MEMORY_SECONDS:-10} != 0 ]]; then
  ZORVA_APP_BIN=$BUILD_DIR/zorva-app /usr/bin/python3 "$ROOT/bench/panel_memory.py" || status=$?
fi
exit $status
