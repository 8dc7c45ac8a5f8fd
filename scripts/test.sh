#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test, in
# three stages:
#   1. build/       the product: unit tests, shell programs and end-to-end tests of the
#                   real binary under Xvfb and a private session bus;
#   2. build-asan/  the same suite against an AddressSanitizer + UndefinedBehaviorSanitizer
#                   build (clang); any sanitizer report fails it;
#   3. build-fuzz/  the libFuzzer targets of fuzz/, each for a fixed number of inputs.
# Stops at the first stage that fails and prints how long each took.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

declare -a timings=()
stage() {
  local name="$1"
  shift
  local start=$SECONDS
  echo "==== $name"
  "$@"
  timings+=("$(printf '%-28s %4d s' "$name" $((SECONDS - start)))")
}
suite() {
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
    ctest --test-dir "$1" --output-on-failure -j4
}
report() {
  echo "==== stage times"
  printf '%s\n' "${timings[@]}"
}
trap report EXIT

stage "set-up" bash "$root/scripts/setup.sh"

stage "build" bash "$root/scripts/build.sh" -DZORVA_WERROR=ON
stage "tests" suite build

stage "sanitizer build" bash -c "CC=clang CXX=clang++ cmake -S . -B build-asan \
  -DZORVA_SANITIZE=ON -DZORVA_WERROR=ON >/dev/null && cmake --build build-asan -j$jobs"
stage "tests under sanitizers" suite build-asan

stage "fuzz build" bash -c "CC=clang CXX=clang++ cmake -S . -B build-fuzz \
  -DZORVA_FUZZ=ON -DZORVA_WERROR=ON >/dev/null && cmake --build build-fuzz -j$jobs"
stage "fuzz runs" ctest --test-dir build-fuzz --output-on-failure -j"$jobs"
