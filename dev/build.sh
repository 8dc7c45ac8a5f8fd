#!/usr/bin/env bash
# Configures and builds ZORVA app into build/ (pass extra CMake options as arguments).
# ZORVA_BUILD_TARGETS, when set, names the targets to build (default: all of them).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build "$@" >/dev/null
targets=()
for t in ${ZORVA_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build build "${targets[@]}" -j"$(nproc)"
