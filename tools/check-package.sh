#!/usr/bin/env bash
# Builds KOVA in Release, tests and benchmarks included and warnings as
# errors, in a build directory of its own, and runs its tests; makes the
# Debian package from that tree, looks inside it, has lintian check it,
# installs it with apt (so its declared dependencies must resolve), starts
# each installed program on a virtual display of its own, waits for its
# window, ends it with Ctrl+Q and checks the exit code, then removes the
# package again. Needs root, or sudo for apt-get; needs no display and no
# window manager. Whatever it starts it ends, on every path.
#
# KOVA_PKG_BUILD_DIR picks the build directory (default build-pkg).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KOVA_PKG_BUILD_DIR:-build-pkg}
started=$SECONDS
failures=0
pass() { echo "PASS: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
die() {
    echo "FAIL: $*"
    exit 1
}

as_root=()
if [[ $(id -u) -ne 0 ]]; then
    as_root=(sudo)
fi
apt_get() {
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=300 "$@"
}
installed_packages() {
    dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Status}\n' |
        awk '$2 == "installed" { print $1 }' | sort
}
package_installed() {
    [[ $(dpkg-query -W -f='${db:Status-Status}' kova 2>/dev/null || true) == installed ]]
}

# What the package must hold, and nothing more.
expected_files=(
    /usr/bin/kova
    /usr/bin/kova-ja
    /usr/share/applications/org.kova.kova-ja.desktop
    /usr/share/applications/org.kova.kova.desktop
    /usr/share/doc/kova/changelog.gz
    /usr/share/doc/kova/copyright
    /usr/share/icons/hicolor/64x64/apps/org.kova.kova-ja.png
    /usr/share/icons/hicolor/64x64/apps/org.kova.kova.png
    /usr/share/icons/hicolor/scalable/apps/org.kova.kova-ja.svg
    /usr/share/icons/hicolor/scalable/apps/org.kova.kova.svg
    /usr/share/man/man1/kova-ja.1.gz
    /usr/share/man/man1/kova.1.gz
)
required_depends=(qt6-qpa-plugins fonts-urw-base35 fonts-ipafont-gothic libqt6widgets6 libc6)

tools/setup-deps.sh

# One run at a time on a machine: the package is installed system-wide.
exec 9>>"${TMPDIR:-/tmp}/kova-check-package.lock"
if ! flock -n 9; then
    echo "another package check is running here; waiting for it"
    flock -w 600 9 || die "the other package check did not end within 10 minutes"
fi

if package_installed; then
    die "a package named kova is already installed here; remove it (apt-get remove kova) and run again"
fi

work=$(mktemp -d)
mkdir -p "$work/home"
pids=()
we_installed=0
extra_packages=()

# Removes the package, then the packages that came in with it and nothing
# else needs; leaves them, with a note, if removing them would take anything
# more with them.
remove_package() {
    we_installed=0
    if package_installed; then
        apt_get remove --purge -y -qq kova >"$work/remove.log" 2>&1 || {
            cat "$work/remove.log"
            return 1
        }
    fi
    ((${#extra_packages[@]} > 0)) || return 0
    local wanted would auto names
    wanted=$(printf '%s\n' "${extra_packages[@]}" | sed 's/:.*//' | sort -u)
    mapfile -t names <<<"$wanted"
    would=$(apt-get -s remove --purge "${names[@]}" 2>/dev/null |
        awk '/^Purg|^Remv/ { print $2 }' | sed 's/:.*//' | sort -u)
    auto=$(apt-mark showauto | sed "s/:.*//" | sort -u)
    if [[ $would == "$wanted" ]] && [[ -z $(comm -23 <(echo "$wanted") <(echo "$auto")) ]]; then
        if apt_get remove --purge -y -qq "${names[@]}" >>"$work/remove.log" 2>&1; then
            echo "  removed what the package brought in: ${names[*]}"
        else
            echo "NOTE: could not remove what the package brought in: ${names[*]}"
        fi
    else
        echo "NOTE: left installed what the package brought in (other packages need it): ${names[*]}"
    fi
}

cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    if ((we_installed)); then
        remove_package || echo "FAIL: could not remove the package kova; remove it by hand"
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 1. Build: Release, the tests and benchmarks too, warnings as errors; the
# tests then check the libraries the way the programs are built from them.
logs="$build/logs"
mkdir -p "$logs"
echo "building the package in $build (Release, with tests and benchmarks), logs in $logs"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVA_WERROR=ON \
    -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_BENCH=ON -DKOVA_SANITIZE=OFF -DKOVA_FUZZ=OFF \
    >"$logs/configure.log" 2>&1 || {
    tail -n 30 "$logs/configure.log"
    die "configure (see $logs/configure.log)"
}
cmake --build "$build" -j "$(nproc)" >"$logs/build.log" 2>&1 || {
    tail -n 40 "$logs/build.log"
    die "build (see $logs/build.log)"
}
pass "Release build, tests and benchmarks included, no warning"
# All but the descriptor sweep, which repeats every command to count open
# descriptors: a check of bookkeeping, not of code generation, that the
# RelWithDebInfo and sanitizer runs make already and that takes 90% of the
# suite's time here.
if ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 \
    -E '^Faults/EveryKindOfOperation\.' >"$logs/ctest.log" 2>&1; then
    pass "Release tests: $(grep 'tests passed' "$logs/ctest.log" | tail -n 1)"
else
    fail "Release tests (see $logs/ctest.log):"
    sed -n '/tests passed/,$p' "$logs/ctest.log" | sed 's/^/    /'
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

# 2. What `cmake --install` puts where.
want=$(printf '%s\n' "${expected_files[@]}" | sort)
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >"$logs/install.log" 2>&1 ||
    die "cmake --install (see $logs/install.log)"
got=$(cd "$work/stage" && find . -type f -o -type l | sed 's|^\.||' | sort)
if [[ $got == "$want" ]]; then
    pass "cmake --install puts the programs, desktop entries, icons and docs, nothing else"
else
    fail "cmake --install puts a different set of files:"
    diff <(echo "$want") <(echo "$got") | sed -n 's/^[<>]/    &/p'
fi

# 3. The package.
rm -f "$build"/kova_*.deb
(cd "$build" && cpack -G DEB) >"$logs/cpack.log" 2>&1 || {
    tail -n 30 "$logs/cpack.log"
    die "cpack -G DEB (see $logs/cpack.log)"
}
debs=("$build"/kova_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "cpack made no single kova_*.deb"
deb=$(realpath "${debs[0]}")
pass "cpack -G DEB made $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

info=$(dpkg-deb --info "$deb")
field() { sed -n "s/^ $1: //p" <<<"$info"; }
depends=$(field Depends)
echo "  Package: $(field Package)  Version: $(field Version)  Section: $(field Section)  Architecture: $(field Architecture)"
echo "  Maintainer: $(field Maintainer)"
echo "  Depends: $depends"
[[ $(field Package) == kova ]] || fail "package name is '$(field Package)', not kova"
[[ $(field Version) == "$version" ]] || fail "package version is '$(field Version)', not $version"
[[ $(field Section) == devel ]] || fail "section is '$(field Section)', not devel"
missing=()
for dep in "${required_depends[@]}"; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || missing+=("$dep")
done
if ((${#missing[@]} == 0)); then
    pass "Depends declares ${required_depends[*]}"
else
    fail "Depends lacks ${missing[*]}"
fi

got=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\.||' | sort)
if [[ $got == "$want" ]]; then
    pass "the package holds the two programs, their desktop entries, icons and docs, nothing else"
else
    fail "the package holds a different set of files:"
    diff <(echo "$want") <(echo "$got") | sed -n 's/^[<>]/    &/p'
fi

root="$work/root"
failures_before=$failures
dpkg-deb -x "$deb" "$root"
for program in kova kova-ja; do
    desc=$(file -b "$root/usr/bin/$program")
    [[ -x $root/usr/bin/$program && $desc == ELF* ]] || fail "/usr/bin/$program is not an executable ELF file: $desc"
    entry="$root/usr/share/applications/org.kova.$program.desktop"
    grep -qx "Exec=$program" "$entry" || fail "$entry: Exec is not $program"
    grep -qx "Icon=org.kova.$program" "$entry" || fail "$entry: Icon is not org.kova.$program"
    grep -qx "Terminal=false" "$entry" || fail "$entry: Terminal is not false"
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
    fi
    [[ $(file -b "$root/usr/share/icons/hicolor/64x64/apps/org.kova.$program.png") == "PNG image data, 64 x 64,"* ]] ||
        fail "the PNG icon of $program is not 64x64"
    [[ $(file -b "$root/usr/share/icons/hicolor/scalable/apps/org.kova.$program.svg") == *SVG* ]] ||
        fail "the SVG icon of $program is not an SVG"
done
((failures > failures_before)) || pass "programs are ELF executables; desktop entries and icons look right"
head=$(gzip -dc "$root/usr/share/doc/kova/changelog.gz" | head -n 1)
if [[ $head == "kova ($version) "* ]] && grep -q '^Copyright: ' "$root/usr/share/doc/kova/copyright"; then
    pass "copyright file, and a changelog whose first entry is $version"
else
    fail "the changelog starts with '$head', not version $version, or the copyright file has no Copyright field"
fi

# Every compressed file as `gzip -9n` makes it: best compression, no name or
# time in the header, so building again gives the same bytes.
failures_before=$failures
for gz in $(cd "$root" && find . -name '*.gz' | sed 's|^\.||' | sort); do
    gzip -dc "$root$gz" | gzip -9n | cmp -s - "$root$gz" || fail "$gz is not as gzip -9n makes it"
done
((failures > failures_before)) || pass "compressed files are as gzip -9n makes them"

# The manual pages name exactly the shortcuts the menu has.
menu_keys=$(grep -rhoE 'QKeySequence\("[^"]+"\)' ui | sed -E 's/.*\("(.*)"\)/\1/' | sort -u)
for program in kova kova-ja; do
    page_keys=$(gzip -dc "$root/usr/share/man/man1/$program.1.gz" | sed -n '/^\.SH KEYS/,/^\.SH /p' |
        sed -nE 's/^\.B ((Ctrl\+|F)[0-9A-Z]+)$/\1/p' | sort -u)
    if [[ -n $menu_keys && $page_keys == "$menu_keys" ]]; then
        pass "man page of $program: the keys of the menu, no other"
    else
        fail "man page of $program: its KEYS differ from the menu's shortcuts:"
        diff <(echo "$menu_keys") <(echo "$page_keys") | sed -n 's/^[<>]/    &/p'
    fi
done

# Lintian: any error or warning fails. None is overridden; should one ever
# be wrong for this package, its override goes to
# usr/share/lintian/overrides/kova with the reason beside it.
if lintian --fail-on error,warning --display-info "$deb" >"$logs/lintian.log" 2>&1; then
    pass "lintian: no error or warning"
else
    fail "lintian reports errors or warnings (see $logs/lintian.log):"
fi
sed 's/^/    /' "$logs/lintian.log"

# 4. Install with apt, which must find every declared dependency.
before=$(installed_packages)
we_installed=1
if ! apt_get install -y -qq --no-install-recommends "$deb" >"$logs/apt-install.log" 2>&1; then
    echo "  apt-get install failed; updating the package lists and trying again"
    apt_get update -qq >>"$logs/apt-install.log" 2>&1 || true
    apt_get install -y -qq --no-install-recommends "$deb" >>"$logs/apt-install.log" 2>&1 || {
        tail -n 30 "$logs/apt-install.log"
        die "apt-get install $deb (see $logs/apt-install.log)"
    }
fi
mapfile -t extra_packages < <(comm -13 <(echo "$before") <(installed_packages) | grep -v '^kova:' || true)
package_installed || die "apt-get install succeeded but kova is not installed"
pass "apt-get install ./$(basename "$deb")${extra_packages[*]:+ (brought in: ${extra_packages[*]})}"
for program in kova kova-ja; do
    [[ $(dpkg-query -S "/usr/bin/$program" 2>/dev/null) == "kova: /usr/bin/$program" ]] ||
        fail "/usr/bin/$program does not belong to the package kova"
    if ldd "/usr/bin/$program" | grep -q 'not found'; then
        fail "/usr/bin/$program lacks shared libraries: $(ldd "/usr/bin/$program" | grep 'not found' | tr -s ' \t\n' ' ')"
    fi
done
if command -v fc-match >/dev/null; then
    for pair in "Courier:Nimbus Mono" "IPAGothic:IPAGothic"; do
        asked=${pair%%:*} expect=${pair#*:}
        found=$(fc-match -f '%{family}' "$asked")
        if [[ $found == *"$expect"* ]]; then
            pass "fontconfig gives '$found' for $asked"
        else
            fail "fontconfig gives '$found' for $asked, not $expect"
        fi
    done
fi

# 5. Each installed program on a display of its own: its window appears,
# Ctrl+Q ends it with exit code 0. No window manager, so the script gives
# the window the focus before the key goes in through XTEST.
run_program() {
    local program=$1
    local log="$logs/$program.log" dfile="$work/$program.display"
    local xvfb_pid app_pid window display rc i
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dfile" 2>"$logs/$program.xvfb.log" 9>&- &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
    for ((i = 0; i < 100; i++)); do
        [[ -s $dfile ]] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [[ ! -s $dfile ]]; then
        fail "$program: Xvfb did not start (see $logs/$program.xvfb.log)"
        kill "$xvfb_pid" 2>/dev/null || true
        return
    fi
    display=":$(head -n 1 "$dfile")"

    # The installed program alone: no build tree, no inherited environment.
    env -i PATH=/usr/bin:/bin HOME="$work/home" LANG=C.UTF-8 DISPLAY="$display" \
        QT_QPA_PLATFORM=xcb "/usr/bin/$program" >"$log" 2>&1 9>&- &
    app_pid=$!
    pids+=("$app_pid")

    window=$(DISPLAY=$display timeout 30 \
        xdotool search --all --sync --pid "$app_pid" --name '^KOVA' 2>/dev/null | head -n 1) || true
    if [[ -z $window ]]; then
        fail "$program: no window titled KOVA within 30 s (display $display); its output:"
        sed 's/^/    /' "$log"
        kill "$app_pid" "$xvfb_pid" 2>/dev/null || true
        wait "$app_pid" "$xvfb_pid" 2>/dev/null || true
        return
    fi
    pass "$program: window '$(DISPLAY=$display xdotool getwindowname "$window")' on display $display"

    DISPLAY=$display timeout 10 xdotool windowfocus --sync "$window" 2>/dev/null || true
    sleep 0.3
    DISPLAY=$display xdotool key ctrl+q
    # tail --pid returns when the program has ended; no subshell, so no
    # copy of this script's traps.
    if timeout 15 tail --pid="$app_pid" -s 0.1 -f /dev/null; then
        wait "$app_pid" && rc=0 || rc=$?
        if ((rc == 0)); then
            pass "$program: Ctrl+Q ended it with exit code 0"
        else
            fail "$program: Ctrl+Q ended it with exit code $rc; its output:"
            sed 's/^/    /' "$log"
        fi
    else
        fail "$program: still running 15 s after Ctrl+Q; ending it"
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
}
for program in kova kova-ja; do
    run_program "$program"
done

# 6. Remove it again.
remove_package || fail "apt-get remove kova"
if package_installed || [[ -e /usr/bin/kova || -e /usr/bin/kova-ja ]]; then
    fail "the package or its programs are still there after apt-get remove"
else
    pass "apt-get remove kova: package and programs gone"
fi

elapsed=$((SECONDS - started))
if ((failures == 0)); then
    echo "PASS: package check ($(basename "$deb"), ${elapsed} s)"
else
    echo "FAIL: package check: $failures failure(s) (${elapsed} s)"
    exit 1
fi
