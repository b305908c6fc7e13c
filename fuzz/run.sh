#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cpp) with clang-14 in their own build directory and
# runs each for N seconds.
#
#   fuzz/run.sh [seconds]        default 30 s per target
#
# Environment: RAVIK_FUZZ_BUILD_DIR (default build-fuzz), RAVIK_FUZZ_JOBS (build jobs),
# RAVIK_FUZZ_RSS_MB (memory limit per fuzzer, default 2048).
# Each run keeps its corpus in <build>/fuzz/corpus/<target> (seeded from fuzz/corpus/<target>
# when that exists) and its log in <build>/fuzz/<target>.log. A crash, leak, time-out or memory
# overrun makes the script fail; the reproducer is left in <build>/fuzz/artifacts/.
set -euo pipefail

secs=${1:-30}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bdir=${RAVIK_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${RAVIK_FUZZ_JOBS:-$(nproc)}
rss=${RAVIK_FUZZ_RSS_MB:-2048}

gen=()
if [[ ! -f $bdir/CMakeCache.txt ]] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$bdir" "${gen[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVIK_BUILD_FUZZ=ON \
    -DRAVIK_BUILD_TESTS=OFF -DRAVIK_BUILD_BENCH=OFF -DRAVIK_BUILD_TOOLS=OFF >/dev/null
cmake --build "$bdir" --target ravik_fuzzers -j "$jobs"

shopt -s nullglob
status=0
ran=0
mkdir -p "$bdir/fuzz/artifacts"
for src in "$root"/fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    exe="$bdir/fuzz/$name"
    if [[ ! -x $exe ]]; then
        echo "fuzz: $name was not built" >&2
        status=1
        continue
    fi
    corpus="$bdir/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [[ -d $root/fuzz/corpus/$name ]] && seeds=("$root/fuzz/corpus/$name")
    log="$bdir/fuzz/$name.log"
    echo "fuzz: $name for ${secs}s"
    if "$exe" -max_total_time="$secs" -rss_limit_mb="$rss" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$bdir/fuzz/artifacts/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
        execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        echo "fuzz: $name ok, ${execs:-?} runs, corpus $(ls "$corpus" | wc -l) inputs"
        ran=$((ran + 1))
    else
        echo "fuzz: $name FAILED (log: $log)" >&2
        grep -m1 -A30 -E '^==[0-9]+==|^SUMMARY|invariant broken|runtime error' "$log" >&2 || tail -30 "$log" >&2
        status=1
    fi
done
echo "fuzz: $ran target(s) passed"
exit $status
