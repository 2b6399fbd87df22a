#!/usr/bin/env bash
# Package check, stage 1: builds KOVA in Release, its tests and benchmarks
# included and warnings as errors, in the package's build directory, and
# runs its test suites there: they then check the libraries the way the
# packaged programs are built from them. The tests of the installed package
# are built too (KOVA_INSTALLED_TESTS); installed-tests.sh runs them.
# shellcheck source=tools/package/lib.sh
source "$(dirname "$0")/lib.sh"

mkdir -p "$logs"
echo "building the package in $build (Release, with tests and benchmarks), logs in $logs"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVA_WERROR=ON \
    -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_BENCH=ON -DKOVA_SANITIZE=OFF -DKOVA_FUZZ=OFF \
    -DKOVA_INSTALLED_TESTS=ON >"$logs/configure.log" 2>&1 || {
    tail -n 30 "$logs/configure.log"
    die "configure (see $logs/configure.log)"
}
cmake --build "$build" -j "$(nproc)" >"$logs/build.log" 2>&1 || {
    tail -n 40 "$logs/build.log"
    die "build (see $logs/build.log)"
}
pass "Release build, tests and benchmarks included, no warning"

# All but the tests of the installed package (label installed), and the
# descriptor sweep, which repeats every command to count open descriptors: a
# check of bookkeeping, not of code generation, that the RelWithDebInfo and
# sanitizer runs make already and that takes 90% of the suite's time here.
if run_ctest "$logs/ctest.log" --test-dir "$build" --output-on-failure -j "$(nproc)" \
    --timeout 300 -LE installed -E '^Faults/EveryKindOfOperation\.'; then
    pass "Release tests: $(grep 'tests passed' "$logs/ctest.log" | tail -n 1)"
else
    fail "Release tests (see $logs/ctest.log):"
    sed -n '/tests passed/,$p' "$logs/ctest.log" | sed 's/^/    /'
fi

finish "Release build and tests"
