#!/usr/bin/env bash
# Installs what is missing, builds what running needs (the application and the module
# its web processes load; dev/test.sh builds the tests and benchmarks), and starts
# ZORVA app. Without a real companion server (ZORVA_SOURCE unset and no ../zorva
# checkout beside this one), the bundled demo server in tests/fixtures/companion
# stands in for it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/dev/setup.sh"
ZORVA_BUILD_TARGETS="zorva-app zorva_page_delivery" bash "$root/dev/build.sh"
if [ -z "${ZORVA_SOURCE:-}" ] && [ ! -f "$root/../zorva/bin/zorva.mjs" ]; then
  export ZORVA_SOURCE="$root/tests/fixtures/companion"
  echo "ZORVA app: using the demo companion server in $ZORVA_SOURCE"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "ZORVA app: no display; starting it on a virtual one (xvfb-run)" >&2
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$root/build/zorva-app"
fi
exec "$root/build/zorva-app"
