#!/usr/bin/env bash
# Installs what is missing, builds, and starts KOVA beside the demo target.
#
# With a display, KOVA opens there and the demo target ends when KOVA does.
# Without one (no DISPLAY), KOVA runs on a virtual display: the script shows
# it the demo target with the keys a user would press, saves a screenshot,
# prints where it is, and ends everything it started.
#
# KOVA_PROGRAM=kova-ja picks the Japanese build. KOVA_VIEW=64 makes the
# scripted look one at the demo target's pages above 4 GiB, in the 64-bit
# view the demo target opens in; by default the look switches to the 32-bit
# view. KOVA_VIEW=list adds three of the demo target's places to the
# address list and holds one, in the 64-bit view. KOVA_VIEW=pointer finds
# the demo target's gold on its heap with Range Search Number, as it drops,
# and its chains of pointers with Pointer Scan. KOVA_VIEW=writes finds the
# gold the same way and then the instruction that spends it with Find What
# Writes.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup-deps.sh
build=${KOVA_BUILD_DIR:-build}
program=${KOVA_PROGRAM:-kova}
view=${KOVA_VIEW:-32}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "$program" kova-demo-target

pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# The demo target prints its pid once its pages are in place.
coproc DEMO { exec "$build/tools/kova-demo-target"; }
pids+=("$DEMO_PID")
read -r demo_pid <&"${DEMO[0]}"
echo "demo target running, pid $demo_pid ($(printf '%08X' "$demo_pid") in KOVA's process list)"

if [[ -n "${DISPLAY:-}" ]]; then
    "$build/app/$program"
    exit 0
fi

# No display: a virtual one, a scripted look, a screenshot.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$build/.xvfb-display" 2>/dev/null &
pids+=("$!")
for _ in $(seq 50); do
    [[ -s "$build/.xvfb-display" ]] && break
    sleep 0.1
done
export DISPLAY=":$(cat "$build/.xvfb-display")"

"$build/app/$program" &
kova_pid=$!
pids+=("$kova_pid")
window=$(xdotool search --all --sync --pid "$kova_pid" --name '^KOVA' | head -n 1)
sleep 0.5

# What a user does: Open Process NT (Ctrl+N) up to the demo target's id,
# which puts it last in the list, and End to choose it. It maps pages above
# 4 GiB, so it opens in the 64-bit view: 64-bit View (Ctrl+D) switches to
# the 32-bit one, then Jump (Ctrl+J) and End for its last region there, the
# read-write page; then Watch (Ctrl+W). For the 64-bit view: Jump and "4",
# which picks the first region whose address starts with it, the rw page at
# 4B4F56410000.
# Without a window manager nobody gives the window back the focus when a
# prompt closes, so the script does.
press() {
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    sleep 0.3
    xdotool key "$1"
    sleep 0.5
}
# Types an answer into the prompt that is open, KOVA's one visible window
# besides the main one; with "keep", takes what the prompt offers.
answer() {
    local prompt=""
    for _ in $(seq 50); do
        prompt=$(xdotool search --all --onlyvisible --pid "$kova_pid" --name '' |
            grep -vx "$window" | tail -n 1 || true)
        [[ -n $prompt ]] && break
        sleep 0.1
    done
    xdotool windowfocus --sync "$prompt" 2>/dev/null || true
    sleep 0.3
    if [[ ${2:-} != keep ]]; then
        xdotool key ctrl+a BackSpace
        xdotool type --delay 50 "$1"
    fi
    xdotool key Return
    sleep 0.7
}
press ctrl+n
answer "$(printf '%X' "$demo_pid")"
sleep 0.3
press End
if [[ $view == list ]]; then
    # Add Address (Ctrl+M) asks for the address, then a description; the
    # demo target's image is a module, kept by its name, in quotes as a
    # name with a '-' must be.
    add_address() {
        press ctrl+m
        answer "$1"
        answer "$2"
    }
    add_address 10001800 'Counter'
    add_address '"kova-demo-target"+40' 'In the image'
    add_address 4B4F56410010 'Held at 7'
    # Ctrl+B gives the list the keyboard; End and F2 edit the last Hold.
    press ctrl+b
    press End
    press Right
    press Right
    press Right
    press Right
    press F2
    xdotool type --delay 50 '7'
    xdotool key Return
    sleep 0.5
    press ctrl+j
    press 4
elif [[ $view == pointer || $view == writes ]]; then
    # Range Search Number (F9) for the gold, 250, and "-" once the demo
    # target has spent some (it spends 10 every 10 seconds); End chooses
    # the last result, then Pointer Scan (Ctrl+P) takes the offers.
    press F9
    answer 250
    press Escape
    sleep 11
    press F9
    answer -
    press End
    if [[ $view == pointer ]]; then
        press ctrl+p
        answer "" keep
        answer "" keep
        answer "" keep
        sleep 2
    else
        # Find What Writes (Ctrl+Shift+W) at the gold, as offered; the next
        # spend comes within 10 seconds.
        press ctrl+shift+w
        answer "" keep
        sleep 11
    fi
elif [[ $view == 64 ]]; then
    press ctrl+j
    press 4
else
    press ctrl+d
    press ctrl+j
    press End
fi
if [[ $view != pointer && $view != writes ]]; then
    press ctrl+w
fi
sleep 1.5
echo "window caption: $(xdotool getwindowname "$window")"

mkdir -p "$build/screenshots"
shot="$build/screenshots/$program.png"
if [[ $view != 32 ]]; then
    shot="$build/screenshots/$program-$view.png"
fi
import -window "$window" "$shot"
echo "screenshot: $(realpath "$shot")"
