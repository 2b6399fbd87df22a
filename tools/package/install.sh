#!/usr/bin/env bash
# Package check, stage 4: installs the package deb.sh made with apt (so its
# declared dependencies must resolve) and checks what the installation set
# up: the programs and their libraries and fonts, the access service and its
# units in place and the package's, the units as systemd-analyze reads and
# rates them, the socket enabled, the group kova, and nothing that raises
# rights when it runs. Run alone it removes the package again on its way
# out; under tools/check-package.sh the installation stays for the stages
# after it.
# shellcheck source=tools/package/lib.sh
source "$(dirname "$0")/lib.sh"
deb=$(package_file)

install_package "$deb"
for program in kova kova-ja; do
    [[ $(dpkg-query -S "/usr/bin/$program" 2>/dev/null || true) == "kova: /usr/bin/$program" ]] ||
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

# What the installation set up for reading other users' processes.
failures_before=$failures
for path in "$service" "$unit_dir/kova-accessd.socket" "$unit_dir/kova-accessd.service"; do
    [[ -f $path ]] || fail "$path is not there"
    [[ $(dpkg-query -S "$path" 2>/dev/null || true) == "kova: $path" ]] || fail "$path does not belong to the package kova"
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
    'SystemCallFilter=~@debug'                # perf_event_open: a watch's breakpoints
    'RootDirectory=/RootImage='               # it runs the host's installed program
    'AmbientCapabilities='                    # how its user gets its three capabilities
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
if [[ $(readlink "$wants" 2>/dev/null || true) == "$unit_dir/kova-accessd.socket" ]]; then
    pass "the socket is enabled ($wants)"
else
    fail "the postinst did not enable kova-accessd.socket ($wants)"
fi

if kova_group=$(getent group kova); then
    kova_gid=$(cut -d: -f3 <<<"$kova_group")
    system_gid_max=$(awk '$1 == "SYS_GID_MAX" { print $2 }' /etc/login.defs)
    if ((kova_gid <= ${system_gid_max:-999})); then
        pass "group kova exists, a system group (gid $kova_gid)$( (($(recorded group_existed))) && echo '; it was there before the installation')"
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

finish "installation"
