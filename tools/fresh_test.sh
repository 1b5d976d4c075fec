#!/usr/bin/env bash
# Runs the README's two commands, `./run.sh demo` and `./run.sh test`, on a
# fresh Debian 12 (tools/fresh_debian.sh), from a clone of the repository's
# committed HEAD:
#   tools/fresh_test.sh [SHARED_FOLDER]
# SHARED_FOLDER (default: ../shared beside the repository, when present) is
# copied beside the clone, as the tests expect it. Needs root, debootstrap and
# the Debian mirror (and the npm registry for the tests that use laz-perf;
# without it they skip); takes a few minutes. Leaves nothing behind. Exits
# with 3, having checked nothing, when the mirror is out of reach.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
shared=${1:-$repo/../shared}
. "$repo/tools/fresh_debian.sh"
fresh_debian fresh_test.sh

echo "== git and the clone"
step chroot "$root" bash -c 'DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=3 install -y -q \
    --no-install-recommends git ca-certificates >/tmp/apt.log 2>&1 || { tail -30 /tmp/apt.log; exit 1; }
  update-ca-certificates >/dev/null 2>&1 || true' ||
  { echo "fresh_test.sh: git could not be installed; nothing checked" >&2; exit 3; }
# The clone and the samples, as a user would have them, in a folder of the
# fresh system.
inside=/srv/quillet-check
mkdir -p "$root$inside"
git clone -q "$repo" "$root$inside/quillet"
if [ -d "$shared" ]; then cp -r "$shared" "$root$inside/shared"; fi

for command in demo test; do
  echo "== ./run.sh $command"
  log="$root$inside/$command.log"
  step chroot "$root" bash -c "cd $inside/quillet && ./run.sh $command" >"$log" 2>&1 ||
    { tail -40 "$log"; echo "fresh_test.sh: ./run.sh $command failed" >&2; exit 1; }
  tail -3 "$log"
done
echo "== both commands passed on a fresh Debian 12"
