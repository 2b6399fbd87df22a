#!/usr/bin/env bash
# Builds KOVA with AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer in a second build directory and runs the whole test suite
# there; then builds the suites of the code that runs on several threads
# (the searches' workers, the holds' thread and the access layer under them) with
# ThreadSanitizer in a third and runs those. Any sanitizer report fails the
# run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KOVA_SANITIZE_BUILD_DIR:-build-asan}
cxx=${KOVA_SANITIZE_CXX:-g++}

start=$SECONDS
# The compiler counts only when the build directory is new.
CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKOVA_SANITIZE=ON -DKOVA_BUILD_BENCH=OFF -DKOVA_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# ASan and LSan write their reports to files under $logs, printed below, so
# that one from a process whose exit status nobody checks (a forked child)
# fails the run too. UBSan reports go to the test's own output.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# A report aborts the process (abort_on_error); UBSan stops at its first one
# as well (-fno-sanitize-recover=all in the build, halt_on_error here).
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:\
detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:\
detect_odr_violation=2:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0"

status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 || status=$?

reports=("$logs"/*)
if [[ -e ${reports[0]} ]]; then
    for report in "${reports[@]}"; do
        echo "== sanitizer report: $report"
        cat "$report"
    done
    echo "check-sanitizers: ${#reports[@]} sanitizer report(s)" >&2
    exit 1
fi
if ((status != 0)); then
    echo "check-sanitizers: tests failed under the sanitizers" >&2
    exit "$status"
fi

# ThreadSanitizer: a data race or a lock-order inversion ends the test.
tsan=${KOVA_TSAN_BUILD_DIR:-build-tsan}
CXX=$cxx cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKOVA_TSAN=ON -DKOVA_BUILD_BENCH=OFF -DKOVA_WINE_TESTS=OFF -DKOVA_WERROR=ON >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target search_tests target_tests edit_tests fault_backend_tests
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"
for suite in search/search_tests target/target_tests edit/edit_tests faults/fault_backend_tests; do
    "$tsan/tests/$suite" --gtest_brief=1 || {
        echo "check-sanitizers: $suite failed under ThreadSanitizer" >&2
        exit 1
    }
done
echo "check-sanitizers: all tests passed, no sanitizer report ($((SECONDS - start)) s)"
