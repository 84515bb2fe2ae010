#!/usr/bin/env bash
# Runs every benchmark program that the build produced.
set -euo pipefail
build=${1:-build}
found=0
while IFS= read -r -d '' b; do
  found=1
  echo "== $b"
  "$b" --benchmark_min_time=0.05
done < <(find "$build" -type f -name '*_bench' -perm -u+x -print0 | sort -z)
[[ $found -eq 1 ]] || echo "no benchmarks built"
