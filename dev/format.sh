#!/usr/bin/env bash
# Lays out every C++ source of the checkout as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.cpp' '*.hpp' | xargs -0 clang-format --style=file -i
