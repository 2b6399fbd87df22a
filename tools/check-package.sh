#!/usr/bin/env bash
# Builds KOVA in Release, tests and benchmarks included and warnings as
# errors, in a build directory of its own, and runs its tests; makes the
# Debian package from that tree, looks inside it, has lintian check it,
# installs it with apt (so its declared dependencies must resolve), checks
# what the installation set up (the access service and its units, the group
# kova, no setuid bit or file capability anywhere), starts each installed
# program on a virtual display of its own, waits for its window, ends it
# with Ctrl+Q and checks the exit code; then, end to end, has a user of the
# group kova read and write a process of root's through the access service,
# and a user outside the group fail to (with the service started by systemd
# where systemd runs; elsewhere run as root, and again set up as its unit
# has systemd run it); then removes the package again.
#
# Needs root: it installs a package, adds two test users and runs the
# service; started as another user it runs itself again through sudo. Needs
# no display and no window manager. Whatever it starts or adds it ends or
# removes, on every path.
#
# KOVA_PKG_BUILD_DIR picks the build directory (default build-pkg).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KOVA_PKG_BUILD_DIR:-build-pkg}
if [[ $(id -u) -ne 0 ]]; then
    exec sudo -- env KOVA_PKG_BUILD_DIR="$build" "$0" "$@"
fi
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

apt_get() {
    env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 "$@"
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
    /lib/systemd/system/kova-accessd.service
    /lib/systemd/system/kova-accessd.socket
    /usr/bin/kova
    /usr/bin/kova-ja
    /usr/libexec/kova/kova-accessd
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
required_depends=(qt6-qpa-plugins fonts-urw-base35 fonts-ipafont-gothic adduser libqt6widgets6 libc6)

# The access service as the package installs it: where it listens, the
# capabilities it keeps (CAP_DAC_OVERRIDE, bit 1, and CAP_SYS_PTRACE, bit
# 19, as /proc/PID/status writes a set), and the two test users of its
# end-to-end check, one in the group kova and one not.
service=/usr/libexec/kova/kova-accessd
socket=/run/kova/access.socket
unit_dir=/lib/systemd/system
service_caps=0000000000080002
member=kova-check-member
outsider=kova-check-other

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
test_users=()
group_existed=0
getent group kova >/dev/null && group_existed=1
run_dir_existed=0
[[ -e /run/kova ]] && run_dir_existed=1

# Test users left by an earlier run that was killed before its clean-up.
for user in "$member" "$outsider"; do
    if getent passwd "$user" >/dev/null; then
        echo "  removing the test user $user an earlier run left"
        userdel "$user" >/dev/null
    fi
done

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

# The group kova stays after a purge (see packaging/postrm); what this run
# brought onto the machine goes again, /run/kova too when a failed run left
# it.
forget_group_and_run_dir() {
    if ((!group_existed)) && ! package_installed && getent group kova >/dev/null; then
        groupdel kova || echo "NOTE: could not remove the group kova this run's installation created"
    fi
    if ((!run_dir_existed)) && [[ -d /run/kova ]]; then
        rmdir /run/kova 2>/dev/null || echo "NOTE: /run/kova is not empty; left in place"
    fi
}

cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    for user in "${test_users[@]}"; do
        userdel "$user" >/dev/null 2>&1 || echo "FAIL: could not remove the test user $user; remove it by hand"
    done
    if ((we_installed)); then
        remove_package || echo "FAIL: could not remove the package kova; remove it by hand"
    fi
    forget_group_and_run_dir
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

# What the installation set up for reading other users' processes: the
# service and its units in place and the package's, the units as
# systemd-analyze reads them, the socket enabled, the group kova, and
# nothing that raises rights when it runs.
failures_before=$failures
for path in "$service" "$unit_dir/kova-accessd.socket" "$unit_dir/kova-accessd.service"; do
    [[ -f $path ]] || fail "$path is not there"
    [[ $(dpkg-query -S "$path" 2>/dev/null) == "kova: $path" ]] || fail "$path does not belong to the package kova"
done
desc=$(file -b "$service")
[[ -x $service && $desc == ELF* ]] || fail "$service is not an executable ELF file: $desc"
[[ $(stat -c '%U:%G %a' "$service") == "root:root 755" ]] ||
    fail "$service is $(stat -c '%U:%G %a' "$service"), not root:root 755"
((failures > failures_before)) || pass "the access service in $service and its units in $unit_dir, all the package's"

if systemd-analyze verify "$unit_dir/kova-accessd.socket" "$unit_dir/kova-accessd.service" \
    >"$logs/units-verify.log" 2>&1 && [[ ! -s $logs/units-verify.log ]]; then
    pass "systemd-analyze verify: the installed units are clean"
else
    fail "systemd-analyze verify finds fault with the installed units:"
    sed 's/^/    /' "$logs/units-verify.log"
fi
# The service's exposure as systemd rates it, and each item still open: any
# item beyond these is a hardening option lost. The reasons for the open
# items are in packaging/systemd/kova-accessd.service.
accepted_exposure=(
    'SystemCallFilter=~@privileged'           # capset: the service drops its own rights
    'RootDirectory=/RootImage='               # it runs the host's installed program
    'AmbientCapabilities='                    # how its user gets its two capabilities
    'CapabilityBoundingSet=~CAP_(DAC_*|FOWNER|IPC_OWNER)' # another user's /proc/PID/mem
    'CapabilityBoundingSet=~CAP_SYS_PTRACE'   # the kernel's ptrace access check
    'RestrictAddressFamilies=~AF_UNIX'        # its socket
    'ProcSubset='                             # it reads /proc/sys/kernel/pid_max
    'PrivateUsers='                           # it must act on every user's processes
    'DeviceAllow='                            # the clock's read-only rtc that ProtectClock= adds
)
systemd-analyze security --offline=yes --no-pager "$unit_dir/kova-accessd.service" \
    >"$logs/units-security.log" 2>&1 || true
exposure=$(sed -n 's/^→ Overall exposure level for kova-accessd.service: \([0-9.]*\) .*/\1/p' "$logs/units-security.log")
open_items=$(sed -n 's/^✗ \([^ ]*\) .*/\1/p' "$logs/units-security.log" | sort)
unexpected=$(comm -23 <(echo "$open_items") <(printf '%s\n' "${accepted_exposure[@]}" | sort))
if [[ -n $exposure && -n $open_items && -z $unexpected ]]; then
    pass "systemd-analyze security: exposure $exposure, open only where the service's job needs it"
else
    fail "systemd-analyze security: exposure '${exposure:-?}'; open beyond the accepted items:"
    while IFS= read -r item; do
        echo "    $item"
    done <<<"${unexpected:-(no report; see $logs/units-security.log)}"
fi

wants=/etc/systemd/system/sockets.target.wants/kova-accessd.socket
if [[ $(readlink "$wants" 2>/dev/null) == "$unit_dir/kova-accessd.socket" ]]; then
    pass "the socket is enabled ($wants)"
else
    fail "the postinst did not enable kova-accessd.socket ($wants)"
fi

if kova_group=$(getent group kova); then
    kova_gid=$(cut -d: -f3 <<<"$kova_group")
    system_gid_max=$(awk '$1 == "SYS_GID_MAX" { print $2 }' /etc/login.defs)
    if ((kova_gid <= ${system_gid_max:-999})); then
        pass "group kova exists, a system group (gid $kova_gid)$( ((group_existed)) && echo '; it was there before the installation')"
    else
        fail "group kova (gid $kova_gid) is not a system group"
    fi
else
    fail "there is no group kova after the installation"
fi

# No setuid or setgid bit and no file capability on any file of the package:
# the programs run with the rights of whoever starts them, the service with
# those systemd (or root) gives it.
raised=()
while IFS= read -r path; do
    [[ -f $path && ! -L $path ]] || continue
    [[ -z $(find "$path" -maxdepth 0 -perm /6000) ]] || raised+=("$path (setuid/setgid)")
    [[ -z $(getcap "$path") ]] || raised+=("$path ($(getcap "$path"))")
done < <(dpkg-query -L kova)
if ((${#raised[@]} == 0)); then
    pass "no file of the package has a setuid or setgid bit or a file capability"
else
    fail "files of the package that raise rights: ${raised[*]}"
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

# 6. The access service, end to end. The demo target runs as root from the
# build tree; the installed kova runs as a test user on a virtual display
# that only holders of its cookie reach. With the service running, a member
# of the group kova opens the demo target through it, jumps to its
# read-write page and writes a byte there, which root then reads from
# /proc/PID/mem; a user outside the group finds no such process.
#
# Where systemd runs, systemd starts the service from its units. Where it
# does not (a container), the service runs twice: directly as root, which
# is how it runs without systemd, and then as the service unit has systemd
# run it, rebuilt by hand: the socket made by root and passed on, a user of
# its own holding the two capabilities as ambient ones and nothing else,
# no_new_privs, /proc mounted with hidepid=invisible.

service_pid=''
service_log=''
# A user id no account has, for the service's own user.
unit_uid=61184
while getent passwd "$unit_uid" >/dev/null; do
    unit_uid=$((unit_uid + 1))
done

# The capabilities and no_new_privs of the service's process, as the kernel
# reports them: exactly the two, in no set it could hand on.
check_service_rights() {
    local pid=$1 when=$2 status
    status=$(cat "/proc/$pid/status") || {
        fail "the service (pid $pid) has no /proc/$pid/status"
        return
    }
    local got want
    got=$(awk '/^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):/ { printf "%s%s ", $1, $2 }' <<<"$status")
    want="CapInh:0000000000000000 CapPrm:$service_caps CapEff:$service_caps CapBnd:$service_caps CapAmb:0000000000000000 NoNewPrivs:1 "
    if [[ $got == "$want" ]]; then
        pass "the service (pid $pid, uid $(awk '/^Uid:/ { print $2 }' <<<"$status")) $when: CAP_SYS_PTRACE and CAP_DAC_OVERRIDE alone, no_new_privs"
    else
        fail "the service's rights $when: $got, not $want"
    fi
}

# Waits, a bounded while, for a command to succeed.
wait_for() {
    local tries=$1 i
    shift
    for ((i = 0; i < tries; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
# Run directly, the service makes its socket and then drops all but its two
# capabilities: listening once both are done.
service_listening() {
    [[ -S $socket ]] && { [[ -z $service_pid ]] ||
        [[ $(awk '/^CapEff:/ { print $2 }' "/proc/$service_pid/status" 2>/dev/null) == "$service_caps" ]]; }
}
socket_ready() {
    [[ $(stat -c '%U:%G %a' "$socket" 2>/dev/null) == "root:kova 660" ]]
}

read_demo_byte() {
    dd if="/proc/$1/mem" bs=1 skip=$(($2)) count=1 status=none | od -An -tx1 | tr -d ' \n'
}
demo_byte_is() {
    [[ $(read_demo_byte "$1" "$2") == "$3" ]]
}

# The installed kova as a test user: its own ids and groups (kova for the
# member), no capability, a clean environment, its home for a working folder.
start_as() {
    local user=$1 home="$work/users/$1"
    setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all -- \
        env -i -C "$home" PATH=/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" \
        LANG=C.UTF-8 DISPLAY="$DISPLAY" XAUTHORITY="$home/.Xauthority" QT_QPA_PLATFORM=xcb \
        /usr/bin/kova >"$logs/e2e.$user.log" 2>&1 9>&- &
    app_pid=$!
    app_user=$user
    pids+=("$app_pid")
    # X reuses a finished client's window ids for the next one.
    answered=(none)
    window=$(timeout 30 xdotool search --all --sync --pid "$app_pid" --name '^KOVA' 2>/dev/null |
        head -n 1) || true
    if [[ -z $window ]]; then
        fail "$user: no window titled KOVA within 30 s; its output:"
        sed 's/^/    /' "$logs/e2e.$user.log"
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
        return 1
    fi
}
caption() {
    xdotool getwindowname "$window" 2>/dev/null || true
}
caption_is() {
    [[ $(caption) == "$1" ]]
}
# Without a window manager nobody gives the window back the focus when a
# prompt closes, so this does, before each key.
press() {
    timeout 10 xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key "$1"
}
# A prompt of the program, titled as asked, that has not been answered yet.
prompt_window() {
    local id i
    for ((i = 0; i < 150; i++)); do
        id=$(xdotool search --all --onlyvisible --pid "$app_pid" --name "$1" 2>/dev/null |
            grep -vxF -f <(printf '%s\n' "${answered[@]}") | head -n 1) || true
        if [[ -n $id ]]; then
            echo "$id"
            return 0
        fi
        sleep 0.1
    done
    return 1
}
# Types the text into that prompt (none: takes what it offers) and confirms.
type_into() {
    local prompt
    prompt=$(prompt_window "$1") || return 1
    answered+=("$prompt")
    timeout 10 xdotool windowfocus --sync "$prompt" 2>/dev/null || true
    [[ -z $2 ]] || xdotool type --delay 50 "$2"
    xdotool key Return
}
quit_app() {
    press ctrl+q
    if timeout 15 tail --pid="$app_pid" -s 0.1 -f /dev/null; then
        wait "$app_pid" 2>/dev/null || true
    else
        fail "$app_user: still running 15 s after Ctrl+Q; ending it"
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
}

# The demo target, root's, kept alive while its input stays open; a
# display; the two test users, each with a home of its own holding the
# display's cookie.
e2e_setup() {
    coproc DEMO { exec "$build/tools/kova-demo-target" 9>&-; }
    pids+=("$DEMO_PID")
    if ! read -r -t 30 demo_pid <&"${DEMO[0]}" || [[ ! $demo_pid =~ ^[0-9]+$ ]]; then
        fail "the demo target did not give its pid"
        return 1
    fi

    local cookie dfile="$work/e2e.display" xvfb_pid
    cookie=$(mcookie)
    # For any display number (family ffff): the server picks its own when
    # it starts.
    {
        xauth -f "$work/xauth.one" add :0 . "$cookie"
        xauth -f "$work/xauth.one" nlist | sed 's/^..../ffff/' | xauth -f "$work/xauth" nmerge -
    } 2>>"$logs/e2e.xauth.log"
    Xvfb -displayfd 3 -auth "$work/xauth" -screen 0 1024x768x24 -nolisten tcp \
        3>"$dfile" 2>"$logs/e2e.xvfb.log" 9>&- &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
    if ! wait_for 100 test -s "$dfile"; then
        fail "Xvfb did not start (see $logs/e2e.xvfb.log)"
        return 1
    fi
    DISPLAY=":$(head -n 1 "$dfile")"
    export DISPLAY XAUTHORITY=$work/xauth

    chmod 0711 "$work"
    mkdir -p "$work/users"
    chmod 0711 "$work/users"
    local user groups
    for user in "$member" "$outsider"; do
        groups=()
        [[ $user == "$member" ]] && groups=(--groups kova)
        useradd --no-create-home --home-dir "$work/users/$user" --shell /usr/sbin/nologin \
            --user-group "${groups[@]}" "$user"
        test_users+=("$user")
        install -d -o "$user" -g "$user" -m 0700 "$work/users/$user"
        install -o "$user" -g "$user" -m 0600 "$work/xauth" "$work/users/$user/.Xauthority"
    done
}

# Starts the service one way (systemd, root or unit) and waits until it
# listens.
start_service() {
    service_pid=''
    service_log=''
    case $1 in
    systemd)
        systemctl start kova-accessd.socket || return 1
        ;;
    root)
        service_log=$logs/accessd.log
        "$service" 2>"$service_log" 9>&- &
        service_pid=$!
        pids+=("$service_pid")
        ;;
    unit)
        # systemd-socket-activate makes the socket as root and starts the
        # service on the first connection, with the socket passed on the
        # way systemd passes it.
        service_log=$logs/accessd-unit.log
        [[ -d ${socket%/*} ]] || mkdir -m 0755 "${socket%/*}"
        unshare --mount --propagation private \
            sh -c 'mount -t proc -o hidepid=invisible proc /proc && exec "$@"' sh \
            systemd-socket-activate -l "$socket" \
            setpriv --reuid="$unit_uid" --regid="$unit_uid" --clear-groups \
            --inh-caps=+sys_ptrace,+dac_override --ambient-caps=+sys_ptrace,+dac_override \
            --bounding-set=-all,+sys_ptrace,+dac_override --no-new-privs \
            "$service" 2>"$service_log" 9>&- &
        service_pid=$!
        pids+=("$service_pid")
        # The socket's group and mode, as the socket unit gives them.
        wait_for 100 test -S "$socket" && chgrp kova "$socket" && chmod 0660 "$socket"
        ;;
    esac
    if [[ $1 == unit ]]; then
        wait_for 100 socket_ready
    else
        wait_for 100 service_listening
    fi
}

# One run of the two users against the service, started the given way; the
# member types the given byte.
e2e_run() {
    local how=$1 typed=$2 by failures_before=$failures
    local byte=${typed,,}
    case $how in
    systemd) by="started by systemd" ;;
    root) by="run directly as root" ;;
    unit) by="run as its unit would have it: uid $unit_uid, two ambient capabilities, /proc hidepid=invisible" ;;
    esac
    echo "  the access service, $by"
    if ! start_service "$how"; then
        fail "the access service ($by) is not listening at $socket after 10 s; its output:"
        [[ -n $service_log ]] && sed 's/^/    /' "$service_log"
        return
    fi
    local got
    got="$(stat -c '%U:%G %a' "$socket") $(stat -c '%a' "${socket%/*}")"
    if [[ $got == "root:kova 660 755" ]]; then
        pass "the service listens at $socket, root:kova 0660, in a folder of mode 0755"
    else
        fail "$socket and its folder: $got, not root:kova 660 and 755"
    fi
    [[ $how == root ]] && check_service_rights "$service_pid" "once listening"

    # The demo target's read-write page; its first byte is 4B ('K' of its
    # marker) until written.
    local demo_hex caption_chosen original page=0x10001000
    demo_hex=$(printf '%X' "$demo_pid")
    caption_chosen="KOVA System($(printf '%08X' "$demo_pid"))"
    original=$(read_demo_byte "$demo_pid" "$page") || true

    # The member: the demo target chosen, its read-write page shown, a byte
    # written there.
    if start_as "$member"; then
        press ctrl+n
        if type_into 'NT$' "$demo_hex"; then
            press End
            if wait_for 300 caption_is "$caption_chosen"; then
                pass "$member (group kova): Open Process NT lists root's demo target; caption '$(caption)'"
                press ctrl+j
                press End
                press ctrl+e
                if type_into 'Edit Hex' '' && type_into 'Edit Hex' "$typed"; then
                    if wait_for 100 demo_byte_is "$demo_pid" "$page" "$byte"; then
                        pass "$member: Edit Hex wrote $byte at $page; root reads $byte from /proc/$demo_pid/mem (was $original)"
                    else
                        fail "$member: the byte at $page of the demo target is $(read_demo_byte "$demo_pid" "$page"), not $byte"
                    fi
                else
                    fail "$member: no Edit Hex prompt"
                fi
            else
                fail "$member: caption '$(caption)', not '$caption_chosen': the demo target was not chosen"
            fi
        else
            fail "$member: no Open Process NT prompt"
        fi
        quit_app
    fi
    if [[ $how == systemd ]]; then
        service_pid=$(systemctl show -P MainPID kova-accessd.service)
        [[ $service_pid != 0 ]] || service_pid=''
    fi
    if [[ -n $service_pid ]]; then
        check_service_rights "$service_pid" "after serving the member"
    else
        fail "no service process after the member's requests"
    fi

    # The outsider: the same keys find no process. A second Ctrl+N whose
    # prompt appears shows the window has handled every key before it.
    local before_outsider
    before_outsider=$(read_demo_byte "$demo_pid" "$page") || true
    if start_as "$outsider"; then
        press ctrl+n
        if type_into 'NT$' "$demo_hex"; then
            press End
            press ctrl+n
            if prompt_window 'NT$' >/dev/null; then
                if [[ $(caption) == KOVA ]]; then
                    pass "$outsider (not in group kova): no connection, the demo target is not listed; caption stays 'KOVA'"
                else
                    fail "$outsider: caption '$(caption)': a user outside the group reached the demo target"
                fi
                timeout 10 xdotool windowfocus --sync "$(prompt_window 'NT$')" 2>/dev/null || true
                xdotool key Escape
            else
                fail "$outsider: the second Open Process NT prompt did not appear"
            fi
        else
            fail "$outsider: no Open Process NT prompt"
        fi
        quit_app
    fi
    [[ $(read_demo_byte "$demo_pid" "$page") == "$before_outsider" ]] ||
        fail "the demo target's byte at $page changed during the outsider's run"

    if ((failures > failures_before)) && [[ -n $service_log ]]; then
        echo "  the end of the service's log ($service_log, refusals only):"
        tail -n 20 "$service_log" | sed 's/^/    /'
    fi
    stop_service "$how"
}

stop_service() {
    if [[ $1 == systemd ]]; then
        systemctl stop kova-accessd.socket kova-accessd.service || fail "systemctl stop the access service"
        if [[ -e $socket ]]; then
            fail "$socket is still there after systemctl stop"
        else
            pass "systemctl stop: the socket unit takes $socket away (RemoveOnStop=)"
        fi
        return
    fi
    local rc
    kill -TERM "$service_pid" 2>/dev/null || true
    if timeout 15 tail --pid="$service_pid" -s 0.1 -f /dev/null; then
        wait "$service_pid" && rc=0 || rc=$?
        if [[ $1 == unit ]]; then
            # The socket was made for it, as systemd makes it; it goes with
            # the stop, as RemoveOnStop= has it.
            rm -f "$socket"
            ((rc == 0)) || fail "the service ended on SIGTERM with exit code $rc"
        elif ((rc == 0)) && [[ ! -e $socket ]]; then
            pass "the service ends on SIGTERM with exit code 0 and takes its socket away"
        else
            fail "the service ended on SIGTERM with exit code $rc; $socket $([[ -e $socket ]] && echo 'is still there' || echo 'is gone')"
        fi
    else
        fail "the service still runs 15 s after SIGTERM; ending it"
        kill -KILL "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
}

if e2e_setup; then
    if [[ -d /run/systemd/system ]]; then
        e2e_run systemd A7
    else
        e2e_run root A7
        e2e_run unit 5C
    fi
fi
unset DISPLAY XAUTHORITY

# 7. Remove it again, with the service listening as it would be on a user's
# machine: the programs, the service and its units go, the purge takes the
# socket's enablement with it, the running service stops and nothing of it
# stays in /run.
running_before_removal=''
if [[ -d /run/systemd/system ]]; then
    start_service systemd || fail "the access service did not listen again before the removal"
else
    if start_service root; then
        running_before_removal=$service_pid
    else
        fail "the access service did not listen again before the removal"
    fi
fi
remove_package || fail "apt-get remove kova"
if [[ -n $running_before_removal ]]; then
    if wait_for 100 eval "[[ ! -e /proc/$running_before_removal/exe ]]"; then
        pass "apt-get remove kova: the service root started by hand was stopped"
    else
        fail "the service (pid $running_before_removal) still runs after apt-get remove kova"
    fi
fi
if [[ -d /run/systemd/system ]] &&
    systemctl is-active --quiet kova-accessd.socket kova-accessd.service; then
    fail "kova-accessd's units are still active after apt-get remove kova"
fi
if [[ -e $socket || -L $socket ]]; then
    fail "$socket is still there after apt-get remove kova: $(stat -c '%U:%G %a %F' "$socket")"
elif ((!run_dir_existed)) && [[ -e /run/kova ]]; then
    fail "/run/kova is still there after apt-get remove kova: $(ls -A /run/kova | tr '\n' ' ')"
else
    pass "apt-get remove kova: nothing of the service left in /run"
fi
if package_installed || [[ -e /usr/bin/kova || -e /usr/bin/kova-ja ]]; then
    fail "the package or its programs are still there after apt-get remove"
else
    pass "apt-get remove kova: package and programs gone"
fi
left=()
for path in "$service" "$unit_dir/kova-accessd.socket" "$unit_dir/kova-accessd.service" \
    /etc/systemd/system/sockets.target.wants/kova-accessd.socket \
    /etc/systemd/system/kova-accessd.socket /etc/systemd/system/kova-accessd.service; do
    [[ -e $path || -L $path ]] && left+=("$path")
done
if ((${#left[@]} == 0)); then
    pass "apt-get remove --purge kova: the service, its units, their enablement and masks gone"
else
    fail "left after apt-get remove --purge kova: ${left[*]}"
fi

elapsed=$((SECONDS - started))
if ((failures == 0)); then
    echo "PASS: package check ($(basename "$deb"), ${elapsed} s)"
else
    echo "FAIL: package check: $failures failure(s) (${elapsed} s)"
    exit 1
fi
