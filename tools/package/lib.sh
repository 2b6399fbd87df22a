# shellcheck shell=bash disable=SC2034
# What the stages of the package check (tools/package/*.sh) and their
# driver, tools/check-package.sh, share. Sourced first thing by each: it
# moves to the source tree's root, runs the script again through sudo when
# not root (the stages install packages, add users and run the service;
# the whole check always ran as root, so its build directory is root's),
# makes sure the tools are there, and takes the machine's lock. It gives
#
#   pass, fail, die   a check's result; die ends the stage at once
#   on_exit FUNC      FUNC runs when the stage ends, however it ends, the
#                     last registered first: what a stage starts or adds,
#                     it ends or removes there
#   finish            the stage's verdict, and its exit status
#   install_package, need_installation, remove_installation
#                     the package installed with apt and removed again
#
# A stage exits with 0 when every check passed, 1 when a check failed but
# what later stages need is in place, 2 when it could not go on (or broke
# on an unexpected error) and 130 when interrupted: the driver stops on
# those two.
#
# KOVA_PKG_BUILD_DIR   the build directory, from the source tree's root
#                      (default build-pkg)
# KOVA_PKG_INSTALLATION  set by the driver: the file where install.sh
#                      records the installation it made, which then stays
#                      for the stages after it (see install_package)

set -Eeuo pipefail
kova_self=$(realpath "$0")
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

build=${KOVA_PKG_BUILD_DIR:-build-pkg}
if [[ $(id -u) -ne 0 ]]; then
    exec sudo -- env KOVA_PKG_BUILD_DIR="$build" "$kova_self" "$@"
fi
# Each stage's logs, beside the build; build.sh makes the folder.
logs=$build/logs
if [[ -d $build ]]; then
    mkdir -p "$logs"
fi

stage_started=$SECONDS
failures=0
pass() { echo "PASS: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
die() {
    echo "FAIL: $*"
    exit 2
}

exit_actions=()
on_exit() { exit_actions+=("$1"); }
run_exit_actions() {
    local status=$? i
    trap - ERR
    set +e
    for ((i = ${#exit_actions[@]} - 1; i >= 0; i--)); do
        "${exit_actions[i]}"
    done
    exit "$status"
}
trap run_exit_actions EXIT
trap 'exit 130' INT TERM
trap 'die "unexpected failure (exit status $?) of: $BASH_COMMAND"' ERR

# The stage's verdict: its name and time, and its exit status.
finish() {
    local elapsed=$((SECONDS - stage_started))
    if ((failures == 0)); then
        echo "PASS: $1 (${elapsed} s)"
        exit 0
    fi
    echo "FAIL: $1: $failures failure(s) (${elapsed} s)"
    exit 1
}

tools/setup-deps.sh

# One check at a time on a machine: the package is installed system-wide.
# A stage the driver runs holds the driver's lock already: the same open
# file, inherited as descriptor 9, which flock finds locked by itself.
kova_lock=${TMPDIR:-/tmp}/kova-check-package.lock
if [[ $(readlink "/proc/$$/fd/9" 2>/dev/null || true) != "$(realpath -m "$kova_lock")" ]]; then
    exec 9>>"$kova_lock"
fi
if ! flock -n 9; then
    echo "another package check is running here; waiting for it"
    flock -w 600 9 || die "the other package check did not end within 10 minutes"
fi

# What the package must hold, and nothing more: cmake --install (contents.sh)
# and the package (deb.sh) alike.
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
# The access service as the package installs it.
service=/usr/libexec/kova/kova-accessd
socket=/run/kova/access.socket
unit_dir=/lib/systemd/system
# The accounts the installed tests add (tests/installed/access_end_to_end_test.cpp).
test_users=(kova-check-member kova-check-other)

# ctest with the arguments given, its output to the log named first; its
# exit status. A Ctrl+C that ctest caught (it ends the running test and
# reports it) ends the stage too: bash leaves a SIGINT that a child handled
# to that child.
run_ctest() {
    local log=$1 status=0
    shift
    ctest "$@" >"$log" 2>&1 9>&- || status=$?
    if grep -q '(INTERRUPT)$' "$log"; then
        echo "FAIL: interrupted (see $log)"
        exit 130
    fi
    return "$status"
}

# The build tree build.sh made, up to date with the sources.
need_build() {
    [[ -f $build/CMakeCache.txt ]] || die "no build in $build: run tools/package/build.sh first"
    [[ $(cmake --build "$build" -- -n 2>&1) == *"no work to do"* ]] ||
        die "the build in $build is not up to date with the sources: run tools/package/build.sh first"
}
project_version() {
    sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt"
}
# The package deb.sh made.
package_file() {
    local debs=("$build"/kova_*.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] ||
        die "no single kova_*.deb in $build: run tools/package/deb.sh first"
    realpath "${debs[0]}"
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

# The installation: install_package records in a file what it brought onto
# the machine, and remove_installation takes exactly that away again. A
# stage run alone that installs removes on its way out; under the driver
# the record is KOVA_PKG_INSTALLATION's, the installation stays for the
# stages after install.sh, and remove.sh removes it (or the driver, on its
# way out, when a stage stopped before).
installation=${KOVA_PKG_INSTALLATION:-}
recorded() { sed -n "s/^$1=//p" "$installation"; }

# Installs the package with apt, which must find every declared dependency.
install_package() {
    local deb=$1 before extras
    if package_installed; then
        die "a package named kova is already installed here; remove it (apt-get remove kova) and run again"
    fi
    if [[ -z $installation ]]; then
        installation=$(mktemp)
        on_exit remove_installation_on_exit
    fi
    # Recorded before apt starts, so that a failed installation goes too.
    {
        echo "group_existed=$(getent group kova >/dev/null && echo 1 || echo 0)"
        echo "run_dir_existed=$([[ -e /run/kova ]] && echo 1 || echo 0)"
        echo "extra="
    } >"$installation"
    before=$(installed_packages)
    if ! apt_get install -y -qq --no-install-recommends "$deb" >"$logs/apt-install.log" 2>&1; then
        echo "  apt-get install failed; updating the package lists and trying again"
        apt_get update -qq >>"$logs/apt-install.log" 2>&1 || true
        apt_get install -y -qq --no-install-recommends "$deb" >>"$logs/apt-install.log" 2>&1 || {
            tail -n 30 "$logs/apt-install.log"
            die "apt-get install $deb (see $logs/apt-install.log)"
        }
    fi
    extras=$(comm -13 <(echo "$before") <(installed_packages) | grep -v '^kova:' | xargs || true)
    sed -i "s/^extra=.*/extra=$extras/" "$installation"
    package_installed || die "apt-get install succeeded but kova is not installed"
    pass "apt-get install ./$(basename "$deb")${extras:+ (brought in: $extras)}"
}

# For a stage that needs the package installed: the installation install.sh
# made under the driver, or else one of its own from the package deb.sh made.
need_installation() {
    if [[ -n $installation && -f $installation ]] && package_installed; then
        return 0
    fi
    echo "  the package is not installed: installing it for this stage (tools/package/install.sh checks the installation itself)"
    install_package "$(package_file)"
}

# apt-get remove --purge kova; fails when apt-get cannot.
remove_kova() {
    package_installed || return 0
    apt_get remove --purge -y -qq kova >"$logs/apt-remove.log" 2>&1 || {
        cat "$logs/apt-remove.log"
        return 1
    }
}

# Removes the recorded installation: the package, then the packages that
# came in with it and nothing else needs (left, with a note, when removing
# them would take more with them); the group kova and /run/kova where it
# made them (the group stays after a purge, see packaging/postrm). Fails
# when apt-get cannot remove kova.
remove_installation() {
    [[ -n $installation && -f $installation ]] || return 0
    local group_existed run_dir_existed names wanted would auto
    group_existed=$(recorded group_existed)
    run_dir_existed=$(recorded run_dir_existed)
    read -ra names <<<"$(recorded extra | sed 's/:[^ ]*//g')"
    remove_kova || return 1
    if ((${#names[@]} > 0)); then
        wanted=$(printf '%s\n' "${names[@]}" | sort -u)
        mapfile -t names <<<"$wanted"
        would=$(apt-get -s remove --purge "${names[@]}" 2>/dev/null |
            awk '/^Purg|^Remv/ { print $2 }' | sed 's/:.*//' | sort -u)
        auto=$(apt-mark showauto | sed "s/:.*//" | sort -u)
        if [[ $would == "$wanted" ]] && [[ -z $(comm -23 <(echo "$wanted") <(echo "$auto")) ]]; then
            if apt_get remove --purge -y -qq "${names[@]}" >>"$logs/apt-remove.log" 2>&1; then
                echo "  removed what the package brought in: ${names[*]}"
            else
                echo "NOTE: could not remove what the package brought in: ${names[*]}"
            fi
        else
            echo "NOTE: left installed what the package brought in (other packages need it): ${names[*]}"
        fi
    fi
    if ((!group_existed)) && getent group kova >/dev/null; then
        groupdel kova || echo "NOTE: could not remove the group kova this run's installation created"
    fi
    if ((!run_dir_existed)) && [[ -d /run/kova ]]; then
        rmdir /run/kova 2>/dev/null || echo "NOTE: /run/kova is not empty; left in place"
    fi
    rm -f "$installation"
}
remove_installation_on_exit() {
    remove_installation || echo "FAIL: could not remove the package kova; remove it by hand"
}

# Test accounts an earlier run left, killed before its clean-up.
remove_test_users() {
    local user
    for user in "${test_users[@]}"; do
        if getent passwd "$user" >/dev/null; then
            echo "  removing the test user $user a run left"
            userdel "$user" >/dev/null || echo "FAIL: could not remove the test user $user; remove it by hand"
        fi
    done
}
