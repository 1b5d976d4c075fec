#!/usr/bin/env bash
# Runs the README's two commands, `./run.sh demo` and `./run.sh test`, on a
# fresh Debian 12 (a minimal bookworm made with debootstrap in a temporary
# folder), from a clone of the repository's committed HEAD:
#   tools/fresh_test.sh [SHARED_FOLDER]
# SHARED_FOLDER (default: ../shared beside the repository, when present) is
# copied beside the clone, as the tests expect it. Needs root, debootstrap and
# the Debian mirror (and the npm registry for the tests that use laz-perf;
# without it they skip); takes a few minutes. Leaves nothing behind. Exits
# with 3, having checked nothing, when the mirror is out of reach.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
shared=${1:-$repo/../shared}
[ "$(id -u)" -eq 0 ] || { echo "fresh_test.sh: needs root (debootstrap, chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || apt-get install -y -q debootstrap >/dev/null
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

root=$(mktemp -d "${TMPDIR:-/tmp}/quillet-fresh-test.XXXXXX")
chmod 755 "$root"   # apt downloads as the _apt user
# A process and all it started.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
  # A stopped run: what it started (debootstrap, chroot) and anything still
  # running inside the fresh system go first.
  local child p
  for child in $(pgrep -P $$); do kill_tree "$child"; done
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  for m in dev/shm dev/pts proc; do umount "$root/$m" 2>/dev/null || true; done
  rm -f "$root.log"
  # Only once nothing is mounted inside it any more.
  if ! grep -q " $root/" /proc/mounts; then rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
# The long steps run in the background and are waited for, so that a signal
# is taken at once rather than when the step ends.
step() {
  "$@" &
  wait $!
}

echo "== a minimal Debian 12 in $root"
step debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 ||
  { tail -5 "$root.log" >&2; rm -f "$root.log"; echo "fresh_test.sh: no Debian 12 from $mirror; nothing checked" >&2; exit 3; }
rm -f "$root.log"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The host's own certificate authorities, for a network that needs them.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi
# debootstrap made the device nodes; the system's own /dev stays outside.
mount -t proc proc "$root/proc"
mount -t tmpfs tmpfs "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"

echo "== git and the clone"
step chroot "$root" bash -c 'apt-get -o Acquire::Retries=3 update -q >/dev/null &&
  DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=3 install -y -q --no-install-recommends git ca-certificates >/tmp/apt.log 2>&1 ||
  { tail -30 /tmp/apt.log; exit 3; }
  update-ca-certificates >/dev/null 2>&1 || true' ||
  { echo "fresh_test.sh: git could not be installed from $mirror; nothing checked" >&2; exit 3; }
mkdir -p "$root/work"
git clone -q "$repo" "$root/work/quillet"
if [ -d "$shared" ]; then cp -r "$shared" "$root/work/shared"; fi

for command in demo test; do
  echo "== ./run.sh $command"
  step chroot "$root" bash -c "cd /work/quillet && ./run.sh $command" >"$root/work/$command.log" 2>&1 ||
    { tail -40 "$root/work/$command.log"; echo "fresh_test.sh: ./run.sh $command failed" >&2; exit 1; }
  tail -3 "$root/work/$command.log"
done
echo "== both commands passed on a fresh Debian 12"
