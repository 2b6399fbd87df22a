#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly, starting
# from its seeds in fuzz/corpus/<name>. A crash, a sanitizer report, a leak,
# an input that hangs or a failed check in any of them fails the run.
#
#   KOVA_FUZZ_SECONDS  run time of each target (default 30)
#   KOVA_FUZZ_BUILD_DIR  build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KOVA_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${KOVA_FUZZ_SECONDS:-30}
cxx=${KOVA_FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}

start=$SECONDS
# The compiler counts only when the build directory is new.
CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKOVA_FUZZ=ON -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_BENCH=OFF -DKOVA_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kova_fuzzers

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for dir in fuzz/corpus/*/; do
    name=$(basename "$dir")
    # New inputs go to a corpus inside the build directory; the seeds are
    # only read.
    corpus=$build/fuzz-corpus/$name
    artifacts=$build/fuzz-artifacts
    mkdir -p "$corpus" "$artifacts"
    dict=()
    if [[ -f fuzz/$name.dict ]]; then
        dict=(-dict="fuzz/$name.dict")
    fi
    log=$build/fuzz-$name.log
    if ! "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "${dict[@]}" \
        "$corpus" "$dir" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "check-fuzz: fuzz_$name failed; the input is in $artifacts" >&2
        exit 1
    fi
    runs=$(awk '/^stat::number_of_executed_units:/ { print $2 }' "$log")
    echo "fuzz_$name: ${runs:-?} runs in ${seconds} s, no findings"
done
echo "check-fuzz: no findings ($((SECONDS - start)) s)"
