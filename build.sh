#!/usr/bin/env bash
# Builds sealix and runs the demo (./build.sh demo) or every test
# (./build.sh test). Installs the Debian packages it needs when they are
# missing (as root, or through sudo); ./build.sh deps only installs.
set -euo pipefail
cd "$(dirname "$0")"

build_pkgs=(build-essential cmake tcl8.6 tcl8.6-dev libssl-dev openssl)
test_pkgs=(tcl-thread tcllib libgtest-dev googletest gnutls-bin curl socat python3 chromium)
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

build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build build -j"$(nproc)"
}

case "${1:-}" in
deps)
    ensure "${build_pkgs[@]}" "${test_pkgs[@]}" "${fuzz_pkgs[@]}" valgrind
    ;;
demo)
    ensure "${build_pkgs[@]}"
    build -DSEALIX_TESTS=OFF
    TCLLIBPATH="$PWD/build/sealix" tclsh8.6 examples/demo.tcl
    ;;
test)
    ensure "${build_pkgs[@]}" "${test_pkgs[@]}" "${fuzz_pkgs[@]}"
    build -DSEALIX_TESTS=ON
    ctest --test-dir build --output-on-failure -j"$(nproc)"
    # Bounded libFuzzer run (SEALIX_FUZZ_SECONDS per target, default 60); skipped without clang++.
    tests/fuzz/run.sh
    ;;
*)
    echo "usage: $0 demo|test|deps" >&2
    exit 2
    ;;
esac
