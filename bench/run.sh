#!/usr/bin/env bash
# Benchmarks of sealix against baselines measured in the same run:
#   bench/run.sh [all|server|bulk|events|handshake|resume|memory|accept|firstbyte|syscalls|recv|soak]
# "server" runs accept, memory, firstbyte, syscalls and recv (the server
# side and the system calls); "all" runs everything (recv is part of bulk).
# Builds a Release build in build-bench (once; later runs rebuild only what
# changed), then prints a table per benchmark.  "soak" runs soak.tcl
# instead (resident memory around many distinct credentials and peer
# names; not part of "all"; SOAK_* in soak.tcl).  Environment:
#   SEALIX_BENCH_SOURCE  source tree to build (default: this repository)
#   SEALIX_BENCH_BUILD   build directory (default: <source>/build-bench)
#   BENCH_MIB, BENCH_REPS, BENCH_SECONDS, BENCH_CONNS, BENCH_REQUESTS,
#   BENCH_BODY, BENCH_SYSCALL_MIB, BENCH_SYSCALL_REPS  see bench.tcl
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="${SEALIX_BENCH_SOURCE:-$(dirname "$here")}"
build="${SEALIX_BENCH_BUILD:-$src/build-bench}"
what="${1:-all}"
case "$what" in
all|server|bulk|events|handshake|resume|memory|accept|firstbyte|syscalls|recv|soak) ;;
*) echo "usage: $0 [all|server|bulk|events|handshake|resume|memory|accept|firstbyte|syscalls|recv|soak]" >&2; exit 2 ;;
esac
tools="cmake tclsh8.6 python3 openssl timeout getconf"
case "$what" in all|server|firstbyte) tools="$tools curl" ;; esac
case "$what" in all|server|syscalls) tools="$tools strace" ;; esac
for tool in $tools; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 2; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSEALIX_TESTS=OFF >/dev/null
fi
if ! out="$(cmake --build "$build" -j8 2>&1)"; then
    echo "$out" >&2
    exit 2
fi
export TCLLIBPATH="$build/sealix"
if [ "$what" = soak ]; then
    exec tclsh8.6 "$here/soak.tcl"
fi
exec tclsh8.6 "$here/bench.tcl" "$what"
