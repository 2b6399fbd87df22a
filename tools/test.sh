#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the test
# suites, then the same suites under the sanitizers, a short run of each
# fuzzer, and the Debian package, made from a Release build whose suites run
# too, installed, its programs tested in place, and removed. Any compiler
# warning fails the builds.
set -euo pipefail
cd "$(dirname "$0")/.."

checks=(tools/check-sanitizers.sh tools/check-fuzz.sh tools/check-package.sh)
# A check that cannot run fails the whole run before anything is built: a
# missing one would otherwise pass unnoticed.
for check in "${checks[@]}"; do
    if [[ ! -f $check || ! -x $check ]]; then
        echo "test.sh: $check is missing or not executable; every check must run" >&2
        exit 1
    fi
done

tools/setup-deps.sh
build=${KOVA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300

for check in "${checks[@]}"; do
    echo "== $check"
    "$check"
done
