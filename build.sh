#!/usr/bin/env bash
# Builds sealix and runs the demo (./build.sh demo) or every test
# (./build.sh test) on this system's Tcl and OpenSSL. Installs the Debian
# packages it needs when they are missing (as root, or through sudo);
# ./build.sh deps only installs.
#
#   ./build.sh test9    the whole suite on Debian 13's Tcl 9.0 and
#                       OpenSSL 3.5, laid out in a directory of their own
#                       (tools/debian13-userland.sh; SEALIX_USERLAND_DIR names
#                       the directory, default ~/.cache/sealix/debian13,
#                       for root /var/cache/sealix/debian13),
#                       built in build-tcl9/
#   ./build.sh asan     the whole suite under AddressSanitizer and
#                       UndefinedBehaviorSanitizer, built in build-asan/
#
# The Tcl of the system is 9.0 where its development files are installed
# or the distribution is Debian 13 or later, 8.6 otherwise; SEALIX_TCL=8.6
# or SEALIX_TCL=9.0 chooses. SEALIX_JOBS bounds the parallel jobs (default:
# one per processor).
set -euo pipefail
cd "$(dirname "$0")"

if [ -n "${SEALIX_TCL:-}" ]; then
    tcl=$SEALIX_TCL
elif [ -e /usr/include/tcl9.0/tcl.h ]; then
    tcl=9.0
elif [ -e /usr/include/tcl8.6/tcl.h ]; then
    tcl=8.6
elif . /etc/os-release 2>/dev/null && [ "${ID:-}" = debian ] && [ "${VERSION_ID:-0}" -ge 13 ] 2>/dev/null; then
    tcl=9.0
else
    tcl=8.6
fi
case "$tcl" in
8.6) tcl_pkgs=(tcl8.6 tcl8.6-dev tcl-thread) ;;
9.0) tcl_pkgs=(tcl9.0 tcl9.0-dev tcl9.0-thread) ;;
*) echo "SEALIX_TCL must be 8.6 or 9.0, not $tcl" >&2; exit 2 ;;
esac
jobs=${SEALIX_JOBS:-$(nproc)}
build_pkgs=(build-essential cmake libssl-dev openssl "${tcl_pkgs[0]}" "${tcl_pkgs[1]}")
test_pkgs=("${tcl_pkgs[2]}" libgtest-dev googletest gnutls-bin curl socat python3 chromium)
# The fuzz step of ./build.sh test runs only where these are installed.
fuzz_pkgs=(clang libclang-rt-dev)

ensure() {
    local need=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
    done
    [ ${#need[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    echo "Installing: ${need[*]}" >&2
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
}

# build DIR CMAKE-ARGS...: configure and build a tree with warnings as errors.
build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSEALIX_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
}

suite() {
    ctest --test-dir "$1" --output-on-failure -j"$jobs"
}

case "${1:-}" in
deps)
    ensure "${build_pkgs[@]}" "${test_pkgs[@]}" "${fuzz_pkgs[@]}" valgrind
    ;;
demo)
    ensure "${build_pkgs[@]}"
    build build -DSEALIX_TESTS=OFF -DSEALIX_TCL_VERSION="$tcl"
    TCLLIBPATH="$PWD/build/sealix" "tclsh$tcl" examples/demo.tcl
    ;;
test)
    ensure "${build_pkgs[@]}" "${test_pkgs[@]}" "${fuzz_pkgs[@]}"
    build build -DSEALIX_TESTS=ON -DSEALIX_TCL_VERSION="$tcl"
    suite build
    # Bounded libFuzzer run (SEALIX_FUZZ_SECONDS per target, default 60); skipped without clang++.
    tests/fuzz/run.sh
    ;;
test9)
    # The system's Tcl and OpenSSL are not used: the userland's headers,
    # libraries, tclsh9.0 and openssl CLI are; the system's openssl stays
    # reachable for tests that need a peer of the older OpenSSL.
    ensure build-essential cmake apt patchelf "${test_pkgs[@]:1}"
    system_openssl=$(command -v openssl || true)
    userland=$(tools/debian13-userland.sh ${SEALIX_USERLAND_DIR:+"$SEALIX_USERLAND_DIR"} | tail -n 1)
    # shellcheck disable=SC1091
    . "$userland/env.sh"
    export SEALIX_MORE_OPENSSL="${system_openssl}${SEALIX_MORE_OPENSSL:+ $SEALIX_MORE_OPENSSL}"
    build build-tcl9 -DSEALIX_TESTS=ON -DTCL_ROOT="$SEALIX_USERLAND/usr" -DOPENSSL_ROOT_DIR="$SEALIX_USERLAND/usr"
    suite build-tcl9
    ;;
asan)
    ensure "${build_pkgs[@]}" "${test_pkgs[@]}"
    build build-asan -DSEALIX_TESTS=ON -DSEALIX_SANITIZE=ON -DSEALIX_TCL_VERSION="$tcl"
    suite build-asan
    ;;
*)
    echo "usage: $0 demo|test|test9|asan|deps" >&2
    exit 2
    ;;
esac
