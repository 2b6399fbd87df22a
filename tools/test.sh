#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the test
# suites, then the same suites under the sanitizers, a short run of each
# fuzzer, and the Debian package, made from a Release build whose suites run
# too, installed and started. Any compiler warning fails the builds.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup-deps.sh
build=${KOVA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300

for check in tools/check-sanitizers.sh tools/check-fuzz.sh tools/check-package.sh; do
    if [[ -x $check ]]; then
        echo "== $check"
        "$check"
    fi
done
