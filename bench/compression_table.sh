#!/bin/sh
# The compression of the benchmark's 10-million-point tile per pool size:
# median times of 3 (each against a load of the same file in the same process
# right before it), speed-up against one thread, and the shares of the work in
# deflating, encoding and I/O.
#   bench/compression_table.sh [BUILD_DIR] [THREAD COUNTS...]
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
counts=${*:-1 2 4 8 16}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for n in $counts; do
    QUILLET_THREADS=$n "$build/bench/pipeline_bench" --benchmark_filter='BM_Compress/' \
        --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        --benchmark_format=json 2>/dev/null >"$out.$n"
done
python3 - "$out" $counts <<'PY'
import json, sys
base, counts = sys.argv[1], sys.argv[2:]
rows = {}
for n in counts:
    for b in json.load(open(f"{base}.{n}"))["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        r = int(b["run_name"].split("/")[1]) / 10
        rows.setdefault(r, []).append((int(n), b))
for r, runs in sorted(rows.items(), reverse=True):
    print(f"r = {r}")
    print("threads  compress_ms  load_ms  ratio  load_1thread_ms  ratio_1thread  speed-up  deflate  encode  I/O   grid  archive_MB")
    one = next((b["ms"] for n, b in runs if n == 1), None)
    for n, b in runs:
        up = f"{one / b['ms']:.2f}" if one else "-"
        print(f"{n:7d}  {b['ms']:11.0f}  {b['load_ms']:7.0f}  {b['ratio']:5.2f}  "
              f"{b['load_1thread_ms']:15.0f}  {b['ratio_1thread_load']:13.2f}  {up:>8}  "
              f"{b['deflate_share']:6.0%}  {b['encode_share']:6.0%}  {b['io_share']:4.0%}  "
              f"{b['grid_share']:4.0%}  {b['archive_MB']:10.3f}")
PY
rm -f "$out".*
