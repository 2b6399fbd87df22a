#!/usr/bin/env bash
# Package check, stage 5: the installed programs tested in place, by the
# tests labelled "installed" (tests/installed/): each installed program's
# window on a display of its own, ended by Ctrl+Q with exit code 0; and the
# access service end to end, a member of the group kova reading and writing
# a process of root's through it and an outsider refused, with the service
# started by systemd where systemd runs, else run by root and again as its
# unit would run it. Needs the tree build.sh made; uses the installation
# install.sh made under tools/check-package.sh, or else installs the
# package itself and removes it again on its way out.
# shellcheck source=tools/package/lib.sh
source "$(dirname "$0")/lib.sh"
need_build
grep -qx 'KOVA_INSTALLED_TESTS:BOOL=ON' "$build/CMakeCache.txt" ||
    die "the build in $build has no tests of the installed package: run tools/package/build.sh first"
need_installation

# The tests add two accounts and a folder for each test, and remove them; a
# test killed by its time-out or a Ctrl+C cannot. Their folders go in one
# of this stage's, which the test users pass through to their homes.
remove_test_users
on_exit remove_test_users
tests_tmp=$(mktemp -d)
chmod 0711 "$tests_tmp"
remove_tests_tmp() { rm -rf "$tests_tmp"; }
on_exit remove_tests_tmp
status=0
TMPDIR=$tests_tmp run_ctest "$logs/installed-tests.log" --test-dir "$build" -L installed \
    --no-tests=error --output-on-failure --timeout 600 || status=$?
# One line a test, as ctest ends it.
while IFS= read -r line; do
    name=$(sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+).*/\1/' <<<"$line")
    time=$(grep -oE '[0-9.]+ sec$' <<<"$line" || true)
    if [[ $line == *" Passed "* ]]; then
        pass "$name ($time)"
    else
        fail "$name: $(sed -E 's/.*\*+([A-Za-z ]+[A-Za-z]).*/\1/' <<<"$line") ($time)"
    fi
done < <(grep -E '^ *[0-9]+/[0-9]+ Test +#' "$logs/installed-tests.log")
if ((status != 0)); then
    fail "ctest -L installed (exit status $status; its output in $logs/installed-tests.log):"
    sed -n '/^ *Start .*/,$p' "$logs/installed-tests.log" | grep -vE '^ *(Start|[0-9]+/[0-9]+ Test)' |
        sed 's/^/    /' | tail -n 80
fi

finish "the installed programs' tests"
