#!/usr/bin/env bash
# Installs the Debian package on a fresh Debian 12 (a minimal bookworm made
# with debootstrap in a temporary folder) and runs every program of it there:
#   tools/fresh_install.sh PACKAGE.deb [SAMPLE.las]
# Needs root, debootstrap and the Debian mirror; takes a few minutes. Leaves
# nothing behind. Exits with 3, having checked nothing, when the mirror is out
# of reach.
set -euo pipefail
deb=$(readlink -f "$1")
sample=${2:-}
. "$(dirname "$0")/fresh_debian.sh"
fresh_debian fresh_install.sh
cp "$deb" "$root/tmp/quillet.deb"
if [ -n "$sample" ]; then cp "$sample" "$root/tmp/in.las"; fi

echo "== apt-get install ./$(basename "$deb")"
step chroot "$root" bash -c 'DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=3 install -y -q \
    /tmp/quillet.deb >/tmp/apt.log 2>&1 ||
  { tail -30 /tmp/apt.log; exit 1; }'

echo "== the programs"
mkdir -m 700 "$root/tmp/runtime"
step chroot "$root" env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/runtime bash -euo pipefail -c '
cd /tmp
[ -f in.las ] || quillet synth in.las -n 200000
quillet --version
quillet compress in.las -r 0.5 -o a.q3d
quillet decompress a.q3d -o a.las
quillet verify in.las a.q3d -r 0.5 | tail -1
corvane --version
timeout 3 corvane && exit 1 || [ $? -eq 124 ]   # the dialog runs until closed
echo "corvane: the dialog ran"
orvisel -i a.q3d --snapshot view.png
python3 -c "import quillet; print(\"python: points\", quillet.info(\"a.q3d\")[\"points\"])"
mkdir -p batch-in batch-out && cp in.las batch-in/
quillet-batch compress batch-in -o batch-out -r 0.5 --workers 2 | tail -1
quillet decompress batch-out/in.q3d -o b.las -q
cmp a.las b.las && echo "batch: the same points as quillet"
'
echo "== installed and ran on a fresh Debian 12"
