# A fresh Debian 12 for the checks of tools/fresh_install.sh and
# tools/fresh_test.sh (sourced by them, after `set -euo pipefail`):
#   fresh_debian NAME   makes a minimal bookworm with debootstrap in a new
#                       temporary folder, $root, ready for chroot
#   step COMMAND...     runs a long step so that a signal is taken at once
# Needs root, debootstrap and the Debian mirror ($DEBIAN_MIRROR, by default
# deb.debian.org). Exits with 3, having checked nothing, when the mirror is
# out of reach. Whatever ends the script (its end, a failure or a signal),
# what it started and anything still running inside the fresh system are
# stopped, and the folder is unmounted and removed.

# A process and all it started.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null || true
}

fresh_debian_cleanup() {
  [ -n "${root:-}" ] || return 0
  local child p m
  for child in $(pgrep -P $$); do kill_tree "$child"; done
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  for m in dev/shm dev/pts proc; do umount "$root/$m" 2>/dev/null || true; done
  rm -f "$root.log"
  # Only once nothing is mounted inside it any more.
  if ! grep -q " $root/" /proc/mounts; then rm -rf --one-file-system "$root"; fi
}

# The long steps run in the background and are waited for: a trapped signal
# is taken when the wait is interrupted, not when the step ends.
step() {
  "$@" &
  wait $!
}

fresh_debian() {
  local name=$1
  [ "$(id -u)" -eq 0 ] || { echo "$name: needs root (debootstrap, chroot)" >&2; exit 2; }
  command -v debootstrap >/dev/null || apt-get install -y -q debootstrap >/dev/null
  local mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
  root=$(mktemp -d "${TMPDIR:-/tmp}/quillet-fresh.XXXXXX")
  chmod 755 "$root"   # apt downloads as the _apt user
  trap fresh_debian_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP

  echo "== a minimal Debian 12 in $root"
  step debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 ||
    { tail -5 "$root.log" >&2; echo "$name: no Debian 12 from $mirror; nothing checked" >&2; exit 3; }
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
  step chroot "$root" bash -c 'apt-get -o Acquire::Retries=3 update -q >/dev/null' ||
    { echo "$name: no package lists from $mirror; nothing checked" >&2; exit 3; }
}
