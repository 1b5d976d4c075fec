#!/usr/bin/env bash
# One entry point for set-up, build, tests, benchmarks and the demo.
#   ./run.sh demo     set up, build, and run the example job (default)
#   ./run.sh test     set up, build, and run the whole test suite
#   ./run.sh build    set up and build only
#   ./run.sh bench    set up, build, and run the benchmarks
#   ./run.sh deb      set up, build, and make the Debian package in build/
#   ./run.sh fresh-install  make the package and install it on a fresh Debian 12
#                     (debootstrap in a temporary folder; root and the mirror)
#   ./run.sh fresh-test     run `./run.sh demo` and `./run.sh test` from a clone
#                     of HEAD on a fresh Debian 12 (the same way)
#   ./run.sh asan     build with AddressSanitizer and UBSan and run the tests
#                     (further arguments go to cmake, e.g. -DQZ_BUILD_APP=OFF)
#   ./run.sh tsan     build with ThreadSanitizer (g++) and run the tests, the
#                     pool at 8 threads whatever the cores (further arguments
#                     go to cmake)
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
BUILD=${QZ_BUILD_DIR:-$ROOT/build}
JOBS=$(nproc 2>/dev/null || echo 2)

PACKAGES=(cmake g++ ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libminizip-dev unzip zip python3 qt6-base-dev libqt6opengl6-dev
  xvfb xauth fonts-dejavu-core libgl1-mesa-dri clang libclang-rt-14-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev libutfcpp-dev libdeflate-dev
  python3-dev python3-pybind11 pybind11-dev python3-numpy python3-distributed dpkg-dev fakeroot file
  proj-bin)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 update -q
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 install -y --no-install-recommends "${missing[@]}"
}

# Test tools from npm (an independent LAZ reader), where npm is at hand; the
# tests that need them skip without them.
install_test_tools() {
  if ! command -v npm >/dev/null 2>&1; then
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 install -y -q \
      --no-install-recommends npm >/dev/null 2>&1 || true
  fi
  command -v npm >/dev/null 2>&1 || return 0
  [ -d "$ROOT/.tools/npm/node_modules/laz-perf" ] && return 0
  npm install --silent --no-audit --no-fund --prefix "$ROOT/.tools/npm" laz-perf@0.0.7 >/dev/null 2>&1 ||
    echo "laz-perf could not be installed from npm; the tests that use it will skip"
}

configure_and_build() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_tests() {
  local dir=$1
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
  chmod 700 "$XDG_RUNTIME_DIR"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600
}

cmd=${1:-demo}
case "$cmd" in
  setup) install_packages ;;
  build) install_packages; configure_and_build "$BUILD" ;;
  test) install_packages; install_test_tools; configure_and_build "$BUILD"; run_tests "$BUILD" ;;
  asan)
    install_packages
    configure_and_build "$ROOT/build-asan" -DQZ_SANITIZE=ON -DQZ_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:2}"
    ASAN_OPTIONS=detect_leaks=1 run_tests "$ROOT/build-asan" ;;
  tsan)
    # The Qt programs stay out: Qt's own threads are not instrumented.
    # The suppressions name what the sanitizer cannot see (tests/tsan.supp);
    # a forked child of a threaded test starts a pool of its own, which the
    # sanitizer allows only with die_after_fork=0; allocations the tests
    # make fail are to give null, as they would without it.
    install_packages
    configure_and_build "$ROOT/build-tsan" -DQZ_SANITIZE_THREAD=ON -DQZ_BUILD_APP=OFF -DQZ_BUILD_BENCH=OFF -DQZ_BUILD_PYTHON=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:2}"
    QUILLET_THREADS=${QUILLET_THREADS:-8} \
      TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp die_after_fork=0 allocator_may_return_null=1 ${TSAN_OPTIONS:-}" \
      run_tests "$ROOT/build-tsan" ;;
  deb) install_packages; configure_and_build "$BUILD"; (cd "$BUILD" && cpack -G DEB) ;;
  fresh-install)
    install_packages; configure_and_build "$BUILD"; (cd "$BUILD" && cpack -G DEB >/dev/null)
    "$ROOT/tools/fresh_install.sh" "$BUILD"/quillet_*_amd64.deb "${@:2}" ;;
  fresh-test) "$ROOT/tools/fresh_test.sh" "${@:2}" ;;
  bench) install_packages; configure_and_build "$BUILD"; shift; "$ROOT/tools/bench.sh" "$BUILD" "$@" ;;
  demo) install_packages; configure_and_build "$BUILD"; shift || true; "$ROOT/tools/demo.sh" "$BUILD" "$@" ;;
  *) echo "usage: $0 [demo|test|build|deb|fresh-install|fresh-test|bench|asan|tsan|setup]" >&2; exit 2 ;;
esac
