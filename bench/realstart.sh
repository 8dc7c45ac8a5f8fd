#!/usr/bin/env bash
# Real-start benchmark: launch -> the main window's first request of the companion
# server's page, the application against two small GTK + WebKitGTK programs that start
# the same server themselves (one with a login-shell probe, one without); also
# launch -> node's first line. See bench/README.md.
#
#   bash bench/realstart.sh              # after dev/build.sh
#   RUNS=21 WARMUP=2 bash bench/realstart.sh
#   KEEP_WORK=1 bash bench/realstart.sh   # keep each program's standard error
#
# Exit status: 0 when every run was measured (whatever the ratios); non-zero otherwise.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
for tool in xvfb-run dbus-run-session node python3; do
  command -v "$tool" >/dev/null || { echo "realstart: '$tool' is needed" >&2; exit 2; }
done
# The bus daemon's chatter (services it starts) stays out of the report: the driver
# gets the console's standard error back on descriptor 3.
exec 3>&2
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
  dbus-run-session -- bash -c 'exec python3 "$1" 2>&3 3>&-' realstart "$root/bench/realstart.py" 2>/dev/null
