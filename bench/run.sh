#!/usr/bin/env bash
# Benchmarks of sealix against baselines measured in the same run:
#   bench/run.sh [all|bulk|events|handshake|memory]
# Builds a Release build in build-bench (once; later runs rebuild only what
# changed), then prints a table per benchmark.  Environment:
#   SEALIX_BENCH_SOURCE  source tree to build (default: this repository)
#   SEALIX_BENCH_BUILD   build directory (default: <source>/build-bench)
#   BENCH_MIB, BENCH_REPS, BENCH_SECONDS, BENCH_CONNS  see bench.tcl
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="${SEALIX_BENCH_SOURCE:-$(dirname "$here")}"
build="${SEALIX_BENCH_BUILD:-$src/build-bench}"
what="${1:-all}"
case "$what" in
all|bulk|events|handshake|memory) ;;
*) echo "usage: $0 [all|bulk|events|handshake|memory]" >&2; exit 2 ;;
esac
for tool in cmake tclsh8.6 python3 openssl timeout getconf; do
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
exec tclsh8.6 "$here/bench.tcl" "$what"
