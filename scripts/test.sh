#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test:
# unit tests and end-to-end tests of the real binary under Xvfb and a session bus.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" -DZORVA_WERROR=ON
cd "$root"
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  ctest --test-dir build --output-on-failure -j4
