#!/usr/bin/env bash
# Benchmarks of sealix against baselines measured in the same run:
#   bench/run.sh [--debian13] [all|server|bulk|events|handshake|resume|memory|accept|firstbyte|syscalls|recv|sresume|wrk|rtt|soak]
# --debian13 builds and measures on Debian 13's Tcl 9.0 and OpenSSL 3.5
# (tools/debian13-userland.sh lays them out): tclsh9.0, and the openssl
# baselines are that OpenSSL's programs; Python's ssl stays the system's.
# "server" runs accept, memory, firstbyte, syscalls, recv, sresume, wrk
# and rtt (the server side and the system calls); "all" runs everything
# (recv is part of bulk).  Measure on cores of their own, e.g.
# taskset -c 11-14 bench/run.sh (every peer inherits the set).
# Builds a Release build in build-bench (once; later runs rebuild only what
# changed), then prints a table per benchmark.  "soak" runs soak.tcl
# instead (resident memory around many distinct credentials and peer
# names; not part of "all"; SOAK_* in soak.tcl).  Environment:
#   SEALIX_BENCH_SOURCE  source tree to build (default: this repository)
#   SEALIX_BENCH_BUILD   build directory (default: <source>/build-bench,
#                        <source>/build-bench-tcl9 with --debian13)
#   BENCH_MIB, BENCH_REPS, BENCH_SECONDS, BENCH_CONNS, BENCH_REQUESTS,
#   BENCH_BODY, BENCH_SYSCALL_MIB, BENCH_SYSCALL_REPS  see bench.tcl
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="${SEALIX_BENCH_SOURCE:-$(dirname "$here")}"
cmake_args=()
tclsh=tclsh8.6
if [ "${1:-}" = --debian13 ]; then
    shift
    userland=$("$src/tools/debian13-userland.sh" ${SEALIX_USERLAND_DIR:+"$SEALIX_USERLAND_DIR"} | tail -n 1)
    # shellcheck disable=SC1091
    . "$userland/env.sh"
    cmake_args=(-DTCL_ROOT="$SEALIX_USERLAND/usr" -DOPENSSL_ROOT_DIR="$SEALIX_USERLAND/usr")
    tclsh=tclsh9.0
    build="${SEALIX_BENCH_BUILD:-$src/build-bench-tcl9}"
else
    build="${SEALIX_BENCH_BUILD:-$src/build-bench}"
fi
what="${1:-all}"
case "$what" in
all|server|bulk|events|handshake|resume|memory|accept|firstbyte|syscalls|recv|sresume|wrk|rtt|soak) ;;
*) echo "usage: $0 [--debian13] [all|server|bulk|events|handshake|resume|memory|accept|firstbyte|syscalls|recv|sresume|wrk|rtt|soak]" >&2; exit 2 ;;
esac
tools="cmake $tclsh python3 openssl timeout getconf"
case "$what" in all|server|firstbyte) tools="$tools curl" ;; esac
case "$what" in all|server|syscalls) tools="$tools strace" ;; esac
case "$what" in all|server|wrk) tools="$tools wrk" ;; esac
for tool in $tools; do
    command -v "$tool" >/dev/null && continue
    case "$tool" in
    wrk|strace|curl) echo "$0: $tool is missing (Debian: apt-get install $tool)" >&2 ;;
    *) echo "$0: $tool is missing" >&2 ;;
    esac
    exit 2
done
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSEALIX_TESTS=OFF "${cmake_args[@]}" >/dev/null
fi
if ! out="$(cmake --build "$build" -j8 2>&1)"; then
    echo "$out" >&2
    exit 2
fi
export TCLLIBPATH="$build/sealix${TCLLIBPATH:+ $TCLLIBPATH}"
echo "Tcl $(echo 'puts [info patchlevel]' | "$tclsh"), $(openssl version)"
if [ "$what" = soak ]; then
    exec "$tclsh" "$here/soak.tcl"
fi
exec "$tclsh" "$here/bench.tcl" "$what"
