#!/usr/bin/env bash
# Checks that every C++ source of the checkout is laid out as .clang-format says.
# Lists the files that differ and fails when there is one; changes nothing.
# (dev/format.sh lays them out.)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
command -v clang-format >/dev/null || { echo "check_format: clang-format is needed" >&2; exit 2; }
status=0
while IFS= read -r -d '' file; do
  if ! clang-format --style=file "$file" | cmp -s - "$file"; then
    echo "not formatted: $file"
    status=1
  fi
done < <(git ls-files -z -- '*.cpp' '*.hpp')
exit "$status"
