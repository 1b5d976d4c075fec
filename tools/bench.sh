#!/usr/bin/env bash
# Runs every benchmark program built in BUILD_DIR/bench (one per bench/*_bench.cpp).
#   tools/bench.sh BUILD_DIR [BENCHMARK OPTIONS...]
# Options such as --benchmark_filter=REGEX are passed to each program.
set -euo pipefail
BUILD=${1:?usage: tools/bench.sh BUILD_DIR [BENCHMARK OPTIONS...]}
shift
shopt -s nullglob
programs=("$BUILD"/bench/*_bench)
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench: no benchmark programs in $BUILD/bench (is Google Benchmark installed?)" >&2
  exit 1
fi
for program in "${programs[@]}"; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" "$@"
done
