#!/usr/bin/env bash
# Page-bridge benchmark: round trips of zorva_term_look_set through the page bridge and
# the product's dispatch, against a bare WebKit script message with reply carrying the
# same kind of text each way, in one run: from a project page of the companion stand-in
# (tests/fixtures/companion, started the way the application starts its server), from
# the splash page, and from 16 project pages at once.
# Runs the program on a private Xvfb and a private session bus, with a fresh HOME.
#
#   bash bench/bridge.sh                     # after dev/build.sh
#   BUILD_DIR=build-bench bash bench/bridge.sh
#   ROUNDS=4000 BLOCKS=20 bash bench/bridge.sh
#   BREAKDOWN=1 bash bench/bridge.sh         # also: answered at once, and the bare task hop
#   PAGES=1 bash bench/bridge.sh             # without the pages-at-once part
#
# Exit status: the program's: 0 when both medians were measured (whatever the ratio),
# non-zero when something could not be measured.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
BIN=$BUILD_DIR/bench/bridge_bench

die() { echo "bridge: $*" >&2; exit 2; }
[[ -x "$BIN" ]] || die "no $BIN: build first (bash dev/build.sh)"
command -v xvfb-run >/dev/null || die "xvfb-run is missing"
command -v dbus-run-session >/dev/null || die "dbus-run-session is missing"
command -v node >/dev/null || die "node is missing (the companion stand-in needs it)"

work=$(mktemp -d)
# A web process may still write its shader cache for a moment after the program
# ends: a folder that will not go at once is tried again, never failed on.
trap 'rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" 2>/dev/null; } || true' EXIT
mkdir -p "$work/home" "$work/config" "$work/cache" "$work/data" "$work/runtime"
chmod 700 "$work/runtime"

# Other programs on the private bus (accessibility services) write to the same output;
# only the program's own lines are shown, the rest is kept in case something fails.
set +e
HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work \
  ZORVA_SOURCE=$ROOT/tests/fixtures/companion NO_AT_BRIDGE=1 \
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$BIN" >"$work/stdout.log" 2>"$work/stderr.log"
status=$?
set -e
grep -E '^bridge:' "$work/stdout.log"
if [[ $status -ne 0 ]]; then
  grep -E '^bridge:' "$work/stderr.log" >&2 || tail -n 20 "$work/stderr.log" >&2
fi
exit $status
