#!/usr/bin/env bash
# Package check, stage 2: what `cmake --install` puts where, from the tree
# build.sh made: the programs, the access service and its units, desktop
# entries, icons and docs, nothing else.
# shellcheck source=tools/package/lib.sh
source "$(dirname "$0")/lib.sh"
need_build

stage=$(mktemp -d)
remove_stage() { rm -rf "$stage"; }
on_exit remove_stage

DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$logs/install.log" 2>&1 ||
    die "cmake --install (see $logs/install.log)"
want=$(printf '%s\n' "${expected_files[@]}" | sort)
got=$(cd "$stage" && find . -type f -o -type l | sed 's|^\.||' | sort)
if [[ $got == "$want" ]]; then
    pass "cmake --install puts the programs, desktop entries, icons and docs, nothing else"
else
    fail "cmake --install puts a different set of files:"
    diff <(echo "$want") <(echo "$got") | sed -n 's/^[<>]/    &/p' || true
fi

finish "cmake --install"
