#!/usr/bin/env bash
# Builds the fuzz targets with clang++ in build-fuzz/, replays every kept
# crash input (tests/fuzz/crashes/TARGET/), then fuzzes each target for
# SEALIX_FUZZ_SECONDS seconds (default 60, both targets at once) from the
# seeds in tests/fuzz/seeds/TARGET/. A new crash, leak or hang is copied
# into tests/fuzz/crashes/TARGET/, to be committed as a regression case,
# and fails the run. Skipped (successfully) where clang++ or libFuzzer is
# missing, or with SEALIX_FUZZ_SECONDS=0.
#
#   tests/fuzz/run.sh                      build, replay, fuzz
#   SEALIX_FUZZ_SECONDS=600 tests/fuzz/run.sh
#   build-fuzz/tests/fuzz/fuzz_server FILE...   replay inputs by hand
#                (SEALIX_FUZZ_TRACE=1 shows what each does)
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${SEALIX_FUZZ_SECONDS:-60}
if [ "$seconds" = 0 ]; then
    echo "fuzz: SEALIX_FUZZ_SECONDS=0, skipped"
    exit 0
fi
if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ not found, skipped (./build.sh deps installs it)"
    exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/sealix-fuzz-run.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    >"$work/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" 2>/dev/null; then
    echo "fuzz: clang++ cannot link libFuzzer (libclang-rt-dev), skipped"
    exit 0
fi

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DSEALIX_FUZZ=ON -DSEALIX_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_server fuzz_client

targets=(server client)
# The targets' key and certificate (and anything a crash leaves) stay in $work.
export TMPDIR=$work
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for t in "${targets[@]}"; do
    kept=(tests/fuzz/crashes/"$t"/*)
    [ -e "${kept[0]}" ] || continue
    echo "fuzz: replaying ${#kept[@]} kept input(s) of $t"
    # Some faults need an unlucky interleaving with the peer thread: ten runs each.
    if ! build-fuzz/tests/fuzz/fuzz_"$t" -timeout=20 -runs=10 "${kept[@]}" >"$work/replay-$t.log" 2>&1; then
        echo "fuzz: a kept input of $t still fails:"
        tail -n 60 "$work/replay-$t.log"
        status=1
    fi
done

for t in "${targets[@]}"; do
    mkdir -p "$work/corpus-$t"
    build-fuzz/tests/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=30 -max_len=16384 \
        -print_final_stats=1 -artifact_prefix="$work/$t-" \
        "$work/corpus-$t" tests/fuzz/seeds/"$t" >"$work/$t.log" 2>&1 &
    pids+=($!)
done
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    rc=0
    wait "${pids[$i]}" || rc=$?
    grep -a -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec)' "$work/$t.log" |
        sed "s/^/fuzz $t: /"
    found=("$work/$t-"*)
    if [ "$rc" -ne 0 ] || [ -e "${found[0]}" ]; then
        status=1
        echo "fuzz: $t failed (exit $rc):"
        grep -a -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|^"' "$work/$t.log" | tail -n 80
        mkdir -p tests/fuzz/crashes/"$t"
        for f in "${found[@]}"; do
            [ -e "$f" ] || continue
            cp "$f" tests/fuzz/crashes/"$t"/
            echo "fuzz: kept tests/fuzz/crashes/$t/$(basename "$f")"
        done
    fi
done
pids=()
exit $status
