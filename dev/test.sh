#!/usr/bin/env bash
# Installs what is missing, checks the layout of the sources against .clang-format,
# builds with warnings as errors, and runs every test, in three stages:
#   1. build/       the product: unit tests, shell programs and end-to-end tests of the
#                   real binary under Xvfb and a private session bus; before them the
#                   Debian package in build-package/ (with the companion stand-in as its
#                   server), which the package tests check;
#   2. build-asan/  the same suite against an AddressSanitizer + UndefinedBehaviorSanitizer
#                   build (clang); any sanitizer report fails it;
#   3. build-fuzz/  the libFuzzer targets of fuzz/, each for a fixed number of inputs.
# A failed build stops the script; a failed test run is noted and the next stage still
# runs. At the end: each stage's result and time, and a non-zero exit if any failed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

declare -a summary=()
failed=0
report() {
  echo "==== summary"
  printf '%s\n' "${summary[@]}"
}
trap report EXIT

# stage NAME fatal|go-on COMMAND...
stage() {
  local name="$1" mode="$2"
  shift 2
  local start=$SECONDS status=0
  echo "==== $name"
  "$@" || status=$?
  local result="passed"
  [ "$status" -eq 0 ] || result="FAILED"
  summary+=("$(printf '%-24s %-7s %4d s' "$name" "$result" $((SECONDS - start)))")
  if [ "$status" -ne 0 ]; then
    failed=1
    [ "$mode" = go-on ] || exit "$status"
  fi
}
suite() {
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
    ctest --test-dir "$1" --output-on-failure -j4
}
configure_and_build() {
  local dir="$1"
  shift
  # (set -e does not hold inside a command whose status is tested: chain explicitly)
  CC=clang CXX=clang++ cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j"$jobs"
}

stage "set-up" fatal bash "$root/dev/setup.sh"
stage "format" go-on bash "$root/dev/check_format.sh"

stage "build" fatal bash "$root/dev/build.sh" -DZORVA_WERROR=ON
stage "package" fatal env ZORVA_COMPANION_DIR="$root/tests/fixtures/companion" \
  bash "$root/dev/package.sh" build-package -- -DZORVA_WERROR=ON
stage "tests" go-on suite build

stage "sanitizer build" fatal configure_and_build build-asan -DZORVA_SANITIZE=ON -DZORVA_WERROR=ON
stage "tests under sanitizers" go-on suite build-asan

stage "fuzz build" fatal configure_and_build build-fuzz -DZORVA_FUZZ=ON -DZORVA_WERROR=ON
stage "fuzz runs" go-on ctest --test-dir build-fuzz --output-on-failure -j"$jobs"

exit "$failed"
