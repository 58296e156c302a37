#!/usr/bin/env bash
# Opens the plug-in's window through the built VST3 module on a private Xvfb display, takes a
# screenshot of the X screen and compares the window in it with the headless rendering that
# the unit tests make.
#
#   scripts/screenshot-editor.sh [BUILD_DIR] [--docs]
#
# Needs the build's ombrix_unit_tests and ombrix-editor-window, and Xvfb, xprop (x11-utils) and
# ImageMagick's import and compare. Writes into BUILD_DIR/test-artefacts/window/ the headless
# snapshot (editor.png), the screenshot (editor-window.png) and their difference
# (editor-window-diff.png); --docs also copies the screenshot to docs/editor-screenshot.png.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
buildDir="${OMBRIX_BUILD_DIR:-$root/build}"
updateDocs=0

for arg in "$@"; do
    case "$arg" in
        --docs) updateDocs=1 ;;
        *) buildDir="$arg" ;;
    esac
done

# Largest allowed differences between screenshot and snapshot: the mean over all pixels and
# channels (0 to 1), and the share of pixels off by more than a fifth of full scale.
maxMeanDifference=0.002
maxDifferingShare=0.001

say() { printf '[screenshot] %s\n' "$*"; }
die() { printf '[screenshot] error: %s\n' "$*" >&2; exit 1; }

for tool in Xvfb xprop import compare; do
    command -v "$tool" >/dev/null || die "$tool is missing (Debian: xvfb, x11-utils, imagemagick)"
done

unitTests="$buildDir/tests/ombrix_unit_tests"
windowTool="$buildDir/tests/ombrix-editor-window"
[ -x "$unitTests" ] && [ -x "$windowTool" ] || die "build ombrix_unit_tests and ombrix-editor-window in $buildDir first"

artefacts="$buildDir/test-artefacts/window"
snapshot="$artefacts/editor.png"
screenshot="$artefacts/editor-window.png"
diffImage="$artefacts/editor-window-diff.png"
work="$(mktemp -d)"
xvfbPid=""
windowPid=""

cleanUp()
{
    [ -n "$windowPid" ] && kill "$windowPid" 2>/dev/null || true
    [ -n "$xvfbPid" ] && kill "$xvfbPid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanUp EXIT

# The headless rendering, fresh from the same build.
mkdir -p "$artefacts"
rm -f "$snapshot"
OMBRIX_TEST_ARTEFACT_DIR="$artefacts" "$unitTests" --gtest_filter='EditorTest.DefaultWindowShowsGroundValuesAndGreenSwitch' >"$work/unit.log" 2>&1 \
    || { cat "$work/unit.log" >&2; die "the headless editor test failed"; }
[ -f "$snapshot" ] || die "the unit test wrote no $snapshot"

# A display of our own; Xvfb picks a free number and writes it to fd 3 once it accepts clients.
# -noreset keeps the atoms below alive when their client disconnects.
Xvfb -displayfd 3 -screen 0 1024x600x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfbPid=$!

for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfbPid" 2>/dev/null || { cat "$work/xvfb.log" >&2; die "Xvfb did not start"; }
    sleep 0.1
done
[ -s "$work/display" ] || die "Xvfb gave no display number"
export DISPLAY=":$(head -n 1 "$work/display")"
unset XAUTHORITY

# JUCE only looks the window-manager atoms up and fails with BadAtom when no window manager has
# created them, so create them here.
for atom in WM_PROTOCOLS WM_DELETE_WINDOW WM_TAKE_FOCUS WM_STATE WM_CHANGE_STATE \
            _NET_WM_PING _NET_WM_WINDOW_TYPE _NET_WM_STATE _NET_WM_STATE_HIDDEN; do
    xprop -root -f _PRE 32a -set _PRE "$atom"
done
xprop -root -remove _PRE

: >"$work/window.log"
"$windowTool" --quit-file "$work/quit" --seconds 120 >"$work/window.log" 2>&1 &
windowPid=$!

geometry=""
for _ in $(seq 300); do
    geometry="$(awk '$1 == "editor" { print $2, $3, $4, $5 }' "$work/window.log")"
    [ -n "$geometry" ] && break
    kill -0 "$windowPid" 2>/dev/null || { cat "$work/window.log" >&2; die "ombrix-editor-window ended early"; }
    sleep 0.1
done
[ -n "$geometry" ] || { cat "$work/window.log" >&2; die "the window did not open"; }
read -r x y width height <<<"$geometry"
[ "$width" = 800 ] && [ "$height" = 400 ] || die "the editor is ${width}x${height}, not 800x400"
say "editor window at $x,$y on display $DISPLAY"

# Compares the screenshot with the snapshot: sets mean (0 to 1) and share (of pixels off by more
# than a fifth of full scale). compare exits 1 whenever the images differ at all.
measure()
{
    local meanOutput differingOutput differing
    meanOutput="$(compare -metric MAE "$screenshot" "$snapshot" "$diffImage" 2>&1 || true)"
    differingOutput="$(compare -metric AE -fuzz 20% "$screenshot" "$snapshot" null: 2>&1 || true)"
    mean="$(sed -n 's/.*(\([0-9.e-]*\)).*/\1/p' <<<"$meanOutput")"
    differing="$(sed -n 's/^\([0-9.e+]*\).*/\1/p' <<<"$differingOutput")"
    [ -n "$mean" ] && [ -n "$differing" ] || die "compare failed: $meanOutput $differingOutput"
    share="$(awk -v n="$differing" -v w="$width" -v h="$height" 'BEGIN { printf "%.6f", n / (w * h) }')"
}

withinLimits()
{
    awk -v m="$mean" -v s="$share" -v mm="$maxMeanDifference" -v ms="$maxDifferingShare" \
        'BEGIN { exit !(m <= mm && s <= ms) }'
}

# The plug-in's view paints on its own schedule; on a busy machine give it a few more seconds.
matched=0
for _ in $(seq 20); do
    import -window root -crop "${width}x${height}+${x}+${y}" +repage "$screenshot"
    measure
    if withinLimits; then
        matched=1
        break
    fi
    sleep 0.5
done

touch "$work/quit"
wait "$windowPid" || die "ombrix-editor-window failed on closing"
windowPid=""

say "screenshot $screenshot"
say "snapshot   $snapshot"
say "mean absolute difference $mean (at most $maxMeanDifference), pixels off by more than 20%: share $share (at most $maxDifferingShare)"
[ $matched = 1 ] || die "the real window differs from the headless rendering (see $diffImage)"
say "the real window matches the headless rendering"

if [ $updateDocs = 1 ]; then
    mkdir -p "$root/docs"
    cp "$screenshot" "$root/docs/editor-screenshot.png"
    say "copied to docs/editor-screenshot.png"
fi
