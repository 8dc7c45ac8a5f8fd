#!/usr/bin/env bash
# The terminal panel benchmark: throughput of a large `cat` against xterm.js alone in the
# same page and against a node-pty + WebSocket peer stack, and keystroke-to-echo times of
# the panel and of the peer.
#   bash bench/panel.sh                       # MIB=50 RUNS=5 KEYS=60 by default
#   MIB=1 RUNS=1 KEYS=4 bash bench/panel.sh   # the short mode CI runs: it only has to measure
# The peer stack's packages (pinned in bench/peer/package-lock.json) go into the build
# tree's bench-peer folder, never into the product.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${BUILD_DIR:-$root/build}"
for p in node npm Xvfb dbus-daemon xdotool; do
  command -v "$p" >/dev/null || { echo "panel bench: $p is missing; run dev/setup.sh" >&2; exit 1; }
done
[ -x "$build/zorva-app" ] || { echo "panel bench: build the app first (dev/build.sh)" >&2; exit 1; }
peer="$build/bench-peer"
if [ ! -e "$peer/node_modules/node-pty/build/Release/pty.node" ] ||
   ! cmp -s "$here/peer/package-lock.json" "$peer/package-lock.json"; then
  mkdir -p "$peer"
  cp "$here/peer/package.json" "$here/peer/package-lock.json" "$peer/"
  (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error && npm rebuild node-pty --loglevel=error)
fi
BUILD_DIR="$build" ZORVA_APP_BIN="$build/zorva-app" PEER_DIR="$peer" exec /usr/bin/python3 "$here/panel_bench.py"
