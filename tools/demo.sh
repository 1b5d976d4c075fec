#!/usr/bin/env bash
# The example job: a synthetic airborne LiDAR tile through the quillet tool.
#   tools/demo.sh BUILD_DIR [WORK_DIR]
# synth -> compress at resolution 0.5 -> info -> decompress -> verify (of the
# archive, then of the decompressed LAS against its own bound), then the
# sizes, the ratio, the times and the verification result. Without WORK_DIR the
# files go to a fresh temporary folder that is removed at the end.
set -euo pipefail
BUILD=${1:?usage: tools/demo.sh BUILD_DIR [WORK_DIR]}
QUILLET="$BUILD/bin/quillet"
[ -x "$QUILLET" ] || { echo "demo: $QUILLET is not built" >&2; exit 1; }

if [ $# -ge 2 ]; then
  WORK=$2
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillet-demo.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
fi
LAS="$WORK/tile.las"
Q3D="$WORK/tile.q3d"
BACK="$WORK/tile_back.las"
rm -f "$LAS" "$Q3D" "$BACK"

declare -A SECONDS_OF
run() {
  local name=$1; shift
  echo
  echo "\$ quillet $*"
  local start end
  start=$(date +%s.%N)
  if ! "$QUILLET" "$@"; then
    echo
    echo "demo: 'quillet $name' failed" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  SECONDS_OF[$name]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
}

echo "quillet demo in $WORK"
run synth synth "$LAS" --seed 1
run compress compress "$LAS" -o "$Q3D" -r 0.5
run info info "$Q3D"
run decompress decompress "$Q3D" -o "$BACK"
run verify verify "$LAS" "$Q3D"
run verify-las verify "$LAS" "$BACK" -r 0.5

size() { stat -c %s "$1"; }
group() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
LAS_BYTES=$(size "$LAS")
Q3D_BYTES=$(size "$Q3D")
BACK_BYTES=$(size "$BACK")
echo
echo "Summary"
printf '  original LAS      %15s bytes\n' "$(group "$LAS_BYTES")"
printf '  Q3D archive       %15s bytes\n' "$(group "$Q3D_BYTES")"
printf '  decompressed LAS  %15s bytes\n' "$(group "$BACK_BYTES")"
awk -v a="$LAS_BYTES" -v b="$Q3D_BYTES" 'BEGIN { printf "  ratio             %15.2f : 1\n", a / b }'
for step in synth compress info decompress verify verify-las; do
  printf '  %-17s %15s s\n' "$step" "${SECONDS_OF[$step]}"
done
echo "  verification      PASS (every point within r / 2 = 0.25 of its original;"
echo "                    in the LAS file within 0.25 + half its step 0.01 + float rounding)"
