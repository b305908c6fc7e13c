#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cpp) with clang-14 in their own build directory and
# runs every target that has a seed directory fuzz/corpus/<target>/ for N seconds.
#
#   fuzz/run.sh [seconds]        default 30 s per target
#
# Environment:
#   RAVIK_FUZZ_BUILD_DIR  build directory (default build-fuzz)
#   RAVIK_FUZZ_JOBS       build jobs (default: all processors)
#   RAVIK_FUZZ_RSS_MB     memory limit per fuzzer process (default 2048)
#   RAVIK_FUZZ_PARALLEL   targets run at the same time (default 1)
#   RAVIK_FUZZ_WORKERS    fuzzer processes per target, sharing its corpus (default 1)
#   RAVIK_FUZZ_TARGETS    the targets to run, separated by blanks (default: all with seeds)
#
# Each target runs in a scratch working directory of its own (<build>/fuzz/work/<target>/<n>),
# since code under test reads and writes files by bare name. Its corpus lives in
# <build>/fuzz/corpus/<target> (seeded from fuzz/corpus/<target>), its log in
# <build>/fuzz/<target>.log (one per worker: .log.<n>). Optional per target:
# fuzz/<target>.options (extra libFuzzer flags, one per line) and fuzz/<target>.dict.
# A crash, leak, time-out or memory overrun makes the script fail; the reproducer is left in
# <build>/fuzz/artifacts/ and the summary line says how to replay it.
set -euo pipefail

secs=${1:-30}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bdir=${RAVIK_FUZZ_BUILD_DIR:-$root/build-fuzz}
case $bdir in /*) ;; *) bdir=$PWD/$bdir ;; esac
jobs=${RAVIK_FUZZ_JOBS:-$(nproc)}
rss=${RAVIK_FUZZ_RSS_MB:-2048}
parallel=${RAVIK_FUZZ_PARALLEL:-1}
workers=${RAVIK_FUZZ_WORKERS:-1}

gen=()
if [[ ! -f $bdir/CMakeCache.txt ]] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$bdir" "${gen[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DRAVIK_BUILD_FUZZ=ON \
    -DRAVIK_BUILD_TESTS=OFF -DRAVIK_BUILD_BENCH=OFF -DRAVIK_BUILD_TOOLS=OFF >/dev/null
cmake --build "$bdir" --target ravik_fuzzers -j "$jobs"

out=$bdir/fuzz
mkdir -p "$out/artifacts"

# Targets the build knows, in its order; only those with seeds (or named) run.
targets=()
if [[ -n ${RAVIK_FUZZ_TARGETS:-} ]]; then
    read -r -a targets <<<"$RAVIK_FUZZ_TARGETS"
else
    while read -r name; do
        [[ -z $name ]] && continue
        if [[ -d $root/fuzz/corpus/$name ]]; then
            targets+=("$name")
        else
            echo "fuzz: $name has no seeds (fuzz/corpus/$name), not run" >&2
        fi
    done <"$out/targets.txt"
fi

# Last "cov:" and "ft:" figures of a libFuzzer log, as two numbers (0 0 when there are none).
coverage() {
    local line
    line=$(grep -E '^#[0-9]+.*cov: [0-9]+' "$1" | tail -1 || true)
    local cov ft
    cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$line")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
    echo "${cov:-0} ${ft:-0}"
}

# One target: its workers in their own scratch directories, then a summary in <name>.summary
# (first word ok or FAILED).
run_target() {
    local name=$1 exe=$out/$1
    local corpus=$out/corpus/$name summary=$out/$name.summary
    if [[ ! -x $exe ]]; then
        echo "FAILED $name was not built" >"$summary"
        return
    fi
    mkdir -p "$corpus"
    local extra=()
    [[ -f $root/fuzz/$name.options ]] && mapfile -t extra < <(grep -v '^[[:space:]]*\(#\|$\)' "$root/fuzz/$name.options")
    [[ -f $root/fuzz/$name.dict ]] && extra+=("-dict=$root/fuzz/$name.dict")
    local seeds=()
    [[ -d $root/fuzz/corpus/$name ]] && seeds=("$root/fuzz/corpus/$name")
    local pids=() i
    for ((i = 0; i < workers; i++)); do
        local work=$out/work/$name/$i log=$out/$name.log
        ((workers > 1)) && log=$out/$name.log.$i
        rm -rf "$work"
        mkdir -p "$work"
        (cd "$work" && exec "$exe" -max_total_time="$secs" -rss_limit_mb="$rss" -timeout=25 \
            -print_final_stats=1 -close_fd_mask=1 \
            -artifact_prefix="$out/artifacts/$name-" "${extra[@]}" "$corpus" "${seeds[@]}") \
            >"$log" 2>&1 &
        pids+=($!)
    done
    local failed=0 execs=0 cov=0 ft=0 log
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || failed=1
    done
    for ((i = 0; i < workers; i++)); do
        log=$out/$name.log
        ((workers > 1)) && log=$out/$name.log.$i
        local e
        e=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        execs=$((execs + ${e:-0}))
        local c f
        read -r c f < <(coverage "$log")
        if ((c > cov || (c == cov && f > ft))); then
            cov=$c
            ft=$f
        fi
    done
    if ((failed)); then
        local art
        art=$(ls -t "$out/artifacts/$name-"* 2>/dev/null | head -1 || true)
        {
            echo "FAILED $name (logs: $out/$name.log*)"
            [[ -n $art ]] && echo "  replay: (cd \$(mktemp -d) && $exe $art)"
            for ((i = 0; i < workers; i++)); do
                log=$out/$name.log
                ((workers > 1)) && log=$out/$name.log.$i
                grep -m1 -A30 -E '^==[0-9]+==|^SUMMARY|check failed|runtime error' "$log" || true
            done
        } >"$summary"
    else
        echo "ok $name: $execs runs, cov $cov ft $ft, corpus $(ls "$corpus" | wc -l) inputs" >"$summary"
    fi
}

status=0
ran=0
running=0
for name in "${targets[@]}"; do
    echo "fuzz: $name for ${secs}s ($workers worker(s))"
    run_target "$name" &
    running=$((running + 1))
    if ((running >= parallel)); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

for name in "${targets[@]}"; do
    summary=$out/$name.summary
    if [[ -f $summary ]] && [[ $(head -c2 "$summary") == ok ]]; then
        echo "fuzz: $(cat "$summary")"
        ran=$((ran + 1))
    else
        echo "fuzz: $(cat "$summary" 2>/dev/null || echo "FAILED $name: no result")" >&2
        status=1
    fi
    rm -f "$summary"
done
echo "fuzz: $ran of ${#targets[@]} target(s) passed"
exit $status
