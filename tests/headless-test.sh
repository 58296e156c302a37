#!/usr/bin/env bash
# Hosts that show no window never touch the X server, and one that does show the window outlives
# it. Each row runs a real host on a two-minute recording (or a live stream) while a private Xvfb
# is named by DISPLAY, watches the X server's clients while the host runs (neither the host nor
# anything it starts may be one), stops the X server mid-file, and checks that the host finishes with the same output as a
# run with no X server at all. One row leaves DISPLAY unset while an X server runs on :0, the
# display JUCE used to guess; one shows the plug-in's window with audio running, then stops X.
#
#   headless-test.sh SOURCE_DIR LV2_BUNDLE RENDER_TOOL WINDOW_TOOL PIPEWIRE_CHECK_TOOL WORK_DIR
set -euo pipefail

sourceDir="$1"
lv2Bundle="$2"
renderTool="$3"
windowTool="$4"
pipewireCheckTool="$5"
work="$6"

say() { echo "+ $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/lv2" "$work/out"
cp -r "$lv2Bundle" "$work/lv2/ombrix.lv2"
export LV2_PATH="$work/lv2"
unset DISPLAY XAUTHORITY

xvfbPid=""
hostPid=""
cleanup()
{
    [ -n "$hostPid" ] && kill "$hostPid" 2>/dev/null || true
    [ -n "$xvfbPid" ] && kill "$xvfbPid" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT

# Starts Xvfb on the given display number, or on a free one when none is given; sets xvfbPid and
# xDisplay.
startX()
{
    rm -f "$work/display"
    if [ -n "${1:-}" ]; then
        [ ! -e "/tmp/.X11-unix/X$1" ] || fail "display :$1 is taken; this test runs alone"
        Xvfb ":$1" -screen 0 1024x600x24 -nolisten tcp -noreset -displayfd 3 3>"$work/display" 2>"$work/xvfb.log" &
    else
        Xvfb -displayfd 3 -screen 0 1024x600x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
    fi
    xvfbPid=$!
    for _ in $(seq 100); do
        [ -s "$work/display" ] && break
        kill -0 "$xvfbPid" 2>/dev/null || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
        sleep 0.1
    done
    xDisplay=":$(head -n 1 "$work/display")"
}

stopX()
{
    say "stop the X server $xDisplay"
    kill "$xvfbPid"
    wait "$xvfbPid" 2>/dev/null || true
    xvfbPid=""
}

# The processes connected to the X server of xDisplay right now: the peers of the server's sockets.
xClientPids()
{
    ss -xpH state connected | awk -v server="X11-unix/X${xDisplay#:}" '
        { pid = ""; if (match ($0, /pid=[0-9]+/)) pid = substr ($0, RSTART + 4, RLENGTH - 4) }
        index ($5, server) { serverPeers[$8] = 1; next }
        { pidOfSocket[$6] = pid }
        END { for (peer in serverPeers) if (peer in pidOfSocket) print pidOfSocket[peer] }'
}

# Whether a process is hostPid or one of its descendants.
inHostTree()
{
    local pid="$1"
    while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
        [ "$pid" = "$hostPid" ] && return 0
        pid=$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null || true)
    done
    return 1
}

# Waits for hostPid while watching the X server's clients, and stops the X server after the given
# seconds (if any) provided the host is still running then. Fails when the host or a process it
# started connects to the X server, or when the host fails.
watchHost()
{
    local stopAfter="${1:-}" ticks=0 pid
    while kill -0 "$hostPid" 2>/dev/null; do
        if [ -n "$xvfbPid" ]; then
            for pid in $(xClientPids); do
                ! inHostTree "$pid" || fail "the host connected to the X server (process $pid, $(cat "/proc/$pid/comm" 2>/dev/null))"
            done
            if [ -n "$stopAfter" ] && [ $ticks -ge $((stopAfter * 5)) ]; then
                stopX
            fi
        fi
        ticks=$((ticks + 1))
        sleep 0.2
    done
    [ -z "$stopAfter" ] || [ -z "$xvfbPid" ] || fail "the host finished before the X server was stopped: make the input longer"
    wait "$hostPid" || { hostPid=""; fail "the host failed"; }
    hostPid=""
}

# Two minutes of noisy speech, so that every host is mid-file when the X server stops.
longInput="$work/long.wav"
ffmpeg -nostdin -loglevel error -stream_loop 7 -i "$sourceDir/examples/noisy-voice.wav" -c:a pcm_s16le "$longInput"

startRender() { "$renderTool" "$longInput" "$1" --force --quiet & hostPid=$!; }
startFfmpeg() { ffmpeg -nostdin -loglevel error -y -i "$longInput" -af 'lv2=p=urn\\:tessaly\\:ombrix-noise-suppressor' "$1" & hostPid=$!; }

# host | what the X server does while the host runs
rows=(
    "render  stopped"
    "ffmpeg  stopped"
    "render  unset-display-with-:0"
    "ffmpeg  unset-display-with-:0"
)

for row in "${rows[@]}"; do
    read -r host mode <<<"$row"
    echo "== $host, X server $mode"
    reference="$work/out/$host-no-x.wav"
    output="$work/out/$host-$mode.wav"

    if [ ! -f "$reference" ]; then
        say "$host with no X server"
        "start${host^}" "$reference"
        watchHost ""
    fi

    case "$mode" in
        stopped)
            startX
            say "DISPLAY=$xDisplay $host, X server stopped after 1 s"
            DISPLAY="$xDisplay" "start${host^}" "$output"
            watchHost 1
            ;;
        unset-display-with-:0)
            startX 0
            say "DISPLAY unset, X server on :0, $host"
            "start${host^}" "$output"
            watchHost ""
            stopX
            ;;
    esac

    cmp "$reference" "$output" || fail "$host wrote other audio than with no X server"
    echo "$host: finished, no X connection, output identical"
done

echo "== PipeWire daemon with the shipped configuration, X server stopped mid-stream"
startX
say "DISPLAY=$xDisplay pipewire-test.sh, X server stopped 1 s into the first stream"
DISPLAY="$xDisplay" OMBRIX_TEST_STOP_X_PID="$xvfbPid" bash "$sourceDir/tests/pipewire-test.sh" \
    "$sourceDir" "$lv2Bundle" "$renderTool" "$pipewireCheckTool" "$work/pipewire" &
hostPid=$!
watchHost ""
xvfbPid=""
echo "PipeWire: the daemon ran on, no X connection, the clean microphone matches the VST3 module"

echo "== The plug-in's window shown with audio running, X server stopped"
startX
for atom in WM_PROTOCOLS WM_DELETE_WINDOW WM_TAKE_FOCUS WM_STATE WM_CHANGE_STATE \
            _NET_WM_PING _NET_WM_WINDOW_TYPE _NET_WM_STATE _NET_WM_STATE_HIDDEN; do
    DISPLAY="$xDisplay" xprop -root -f _PRE 32a -set _PRE "$atom"
done
DISPLAY="$xDisplay" "$windowTool" --audio --seconds 8 >"$work/window.log" 2>&1 &
hostPid=$!
for _ in $(seq 300); do
    grep -q '^editor ' "$work/window.log" && break
    kill -0 "$hostPid" 2>/dev/null || fail "the window host ended early: $(cat "$work/window.log")"
    sleep 0.1
done
grep -q '^editor ' "$work/window.log" || fail "the window did not open"
sleep 1
blocksAtStop=$(awk '$1 == "audio" { n = $2 } END { print n + 0 }' "$work/window.log")
stopX
wait "$hostPid" || { hostPid=""; fail "the window host died with the X server: $(cat "$work/window.log")"; }
hostPid=""
read -r blocksAtEnd finite < <(awk '$1 == "audio" { n = $2; f = $3 } END { print n + 0, f }' "$work/window.log")
say "audio blocks: $blocksAtStop when X stopped, $blocksAtEnd at the end ($finite)"
[ "$finite" = finite ] || fail "the plug-in put out non-finite audio"
# The host runs about 94 blocks a second and ends 6 s after the window showed.
[ "$blocksAtEnd" -ge $((blocksAtStop + 200)) ] || fail "the audio stopped with the X server"
echo "window host: survived the X server, audio went on"
