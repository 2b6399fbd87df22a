#!/usr/bin/env bash
# Package check, stage 6: removes the package with the access service
# listening, as it would be on a user's machine: the programs, the service
# and its units go, the purge takes the socket's enablement with it, the
# running service stops and nothing of it stays in /run. Uses the
# installation install.sh made under tools/check-package.sh, or else
# installs the package itself first.
# shellcheck source=tools/package/lib.sh
source "$(dirname "$0")/lib.sh"
need_installation
run_dir_existed=$(recorded run_dir_existed)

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
# Run by root, the service makes its socket and then drops all but its three
# capabilities (CAP_DAC_OVERRIDE, bit 1, CAP_SYS_PTRACE, bit 19, and
# CAP_PERFMON, bit 38): listening once both are done.
service_listening() {
    [[ -S $socket ]] &&
        [[ $(awk '/^CapEff:/ { print $2 }' "/proc/$service_pid/status" 2>/dev/null || true) == 0000004000080002 ]]
}

# The service listening as it runs here: systemd starts it from its socket;
# without systemd root runs it by hand, and the removal must stop that too.
service_pid=''
stop_service() {
    if [[ -n $service_pid ]]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
}
on_exit stop_service
running_before_removal=''
if [[ -d /run/systemd/system ]]; then
    { systemctl start kova-accessd.socket && wait_for 100 test -S "$socket"; } ||
        fail "the access service did not listen again before the removal"
else
    "$service" 2>"$logs/accessd-removal.log" 9>&- &
    service_pid=$!
    if wait_for 100 service_listening; then
        running_before_removal=$service_pid
    else
        fail "the access service did not listen again before the removal"
    fi
fi

remove_kova || fail "apt-get remove kova"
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

# What came in with the package, and the group and folder it made.
remove_installation || fail "could not remove what the installation brought in"
finish "removal"
