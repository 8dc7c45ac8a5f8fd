#!/usr/bin/env bash
# Runs one fuzz target for a fixed number of inputs with a fixed seed, over a copy of
# its seed corpus (the repository is never written). A crash, a broken property or a
# sanitizer report makes libFuzzer exit non-zero; the input that did it is kept in the
# artifact folder and its path printed.
#   run_target.sh TARGET_BINARY CORPUS_FOLDER ARTIFACT_FOLDER RUNS
set -euo pipefail
target="$1" corpus="$2" artifacts="$3" runs="$4"
name="$(basename "$target")"

[ -d "$corpus" ] || { echo "fuzz: $name has no seed corpus at $corpus" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/zorva-fuzz-$name.XXXXXX")"
log="$work.log"
trap 'rm -rf "$work" "$log"' EXIT
cp -R "$corpus/." "$work/"
mkdir -p "$artifacts"

start=$(date +%s.%N)
status=0
"$target" "$work" -runs="$runs" -seed=1 -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=$?
end=$(date +%s.%N)
if [ "$status" -ne 0 ]; then
  cat "$log"
  echo "fuzz: $name FAILED (exit $status); reproduce with: $target $artifacts/<crash-file>"
  exit 1
fi
grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$log" || true
awk -v n="$name" -v r="$runs" -v a="$start" -v b="$end" \
  'BEGIN { printf "fuzz: %s passed %s runs in %.1f s\n", n, r, b - a }'
