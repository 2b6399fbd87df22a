#!/usr/bin/env bash
# Installs the Debian 12 packages KOVA needs to build, test and show itself,
# skipping those already present. Needs root, or sudo for apt-get.
#
#   --peers   also the tools the benchmarks compare KOVA with (GDB, scanmem)
#             and strace, which counts a bench's system calls; a bench
#             leaves out a tool that is not installed
set -euo pipefail

peers=false
for argument in "$@"; do
    case "$argument" in
        --peers) peers=true ;;
        *)
            echo "usage: $0 [--peers]" >&2
            exit 2
            ;;
    esac
done

packages=(
    # build
    g++ cmake ninja-build pkg-config qt6-base-dev qt6-qpa-plugins
    # Capstone, the x86 disassembler that names the instructions a watch catches
    libcapstone-dev
    # tests and benchmarks; clang for the fuzzers and the sanitizer runtime
    googletest libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
    # the Debian package and its checks
    dpkg-dev file desktop-file-utils lintian
    # the installed access service's checks: its units (systemd-analyze), file
    # capabilities (getcap), test users (useradd) and a display only they reach
    systemd libcap2-bin passwd xauth
    # a real Windows program under Wine for the tests: its compiler and Wine
    gcc-mingw-w64-x86-64 wine64
    # fonts of the two builds
    fonts-urw-base35 fonts-ipafont-gothic
    # a virtual display for the demo run and its screenshot
    xvfb xdotool imagemagick
)
if $peers; then
    packages+=(gdb scanmem strace)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
    as_root=(sudo)
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
