#!/usr/bin/env bash
# The shipped PipeWire filter-chain configuration (the bundle's mono plug-in on the microphone's
# one channel) in a real, private PipeWire daemon: its own runtime and configuration folders, no
# sound card, no session manager, a dummy driver as the clock. A noisy recording is played into the filter with pw-cat, the clean source is recorded
# with pw-cat, and the result is compared with the VST3 module's output on the same input, for a
# mono and a stereo microphone. The links and port settings that a session manager would make
# are made here with pw-cli and pw-link.
#
#   pipewire-test.sh SOURCE_DIR LV2_BUNDLE RENDER_TOOL CHECK_TOOL WORK_DIR
#
# With OMBRIX_TEST_STOP_X_PID set (tests/headless-test.sh), that process, the X server named by
# DISPLAY, is stopped a second into the first stream, and the daemon must carry on.
set -euo pipefail

sourceDir="$1"
bundle="$2"
renderTool="$3"
checkTool="$4"
work="$5"

config="$sourceDir/examples/pipewire/ombrix-clean-microphone.conf"
filterCapture="ombrix_clean_microphone.capture"
filterSource="ombrix_clean_microphone"

rm -rf "$work"
mkdir -p "$work/run" "$work/config/pipewire.conf.d" "$work/home-config" "$work/lv2" "$work/audio"
cp -r "$bundle" "$work/lv2/ombrix.lv2"

# The drop-in, unchanged, beside a daemon configuration of our own.
cp "$config" "$work/config/pipewire.conf.d/"
cat > "$work/config/pipewire.conf" <<'EOF'
context.properties = {
    core.daemon = true
    core.name   = pipewire-0
    # Long cycles, so that a busy machine seldom makes a client miss one.
    default.clock.rate        = 48000
    default.clock.quantum     = 4096
    default.clock.min-quantum = 4096
    default.clock.max-quantum = 4096
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    # Real-time scheduling where the user may have it (root, or rtkit's limits), as on a desktop;
    # without it a busy machine makes the clients miss cycles.
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-access }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Dummy-Driver
            priority.driver = 20000
        }
    }
]
EOF

export XDG_RUNTIME_DIR="$work/run" PIPEWIRE_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home-config"
export LV2_PATH="$work/lv2"
unset PIPEWIRE_REMOTE PULSE_SERVER

fail() { echo "FAIL: $*" >&2; exit 1; }
say() { echo "+ $*"; }

pids=()
cleanup()
{
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
trap cleanup EXIT

say "PIPEWIRE_CONFIG_DIR=$work/config PIPEWIRE_DEBUG=3 pipewire"
PIPEWIRE_CONFIG_DIR="$work/config" PIPEWIRE_DEBUG=3 pipewire > "$work/pipewire.log" 2>&1 &
pids+=($!)

nodeId()
{
    timeout 5 pw-cli ls Node </dev/null | awk -v name="$1" '
        $1 == "id" { id = $2; sub (",", "", id) }
        $1 == "node.name" && $3 == "\"" name "\"" { print id; exit }'
}

waitForNode()
{
    local id=""
    for _ in $(seq 100); do
        id=$(nodeId "$1" || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    fail "node $1 did not appear (log: $work/pipewire.log)"
}

# Puts a stream or filter node in DSP mode with the given channel positions, as a session
# manager does before linking; without it a stream shows no ports.
portConfig()
{
    local id="$1" direction="$2" positions="$3" channels
    channels=$(wc -w <<<"${positions//,/ }")
    local format="{ \"direction\": \"$direction\", \"mode\": \"dsp\", \"format\": { \"mediaType\": \"audio\", \"mediaSubtype\": \"raw\", \"format\": \"F32P\", \"rate\": 48000, \"channels\": $channels, \"position\": [ $positions ] } }"
    say "pw-cli set-param $id PortConfig '$format'"
    timeout 5 pw-cli set-param "$id" PortConfig "$format" </dev/null >/dev/null
}

waitForPort()
{
    for _ in $(seq 100); do
        pw-link "$1" 2>/dev/null | grep -qx "$2" && return 0
        sleep 0.1
    done
    fail "port $2 did not appear"
}

link()
{
    say "pw-link $1 $2"
    pw-link "$1" "$2" || fail "could not link $1 to $2"
}

filterCaptureId=$(waitForNode "$filterCapture")
filterSourceId=$(waitForNode "$filterSource")
portConfig "$filterSourceId" Output '"MONO"'
waitForPort -o "$filterSource:capture_MONO"

say "ombrix_pipewire_audio_check inputs examples/noisy-voice.wav tests/data/noise/hiss_sonicpi_vinyl_hiss.wav"
"$checkTool" inputs "$sourceDir/examples/noisy-voice.wav" "$sourceDir/tests/data/noise/hiss_sonicpi_vinyl_hiss.wav" \
    "$work/audio" || fail "could not write the test input"

run()
{
    local name="$1" positions="$2"
    local input="$work/audio/$name.wav" output="$work/audio/$name-pipewire.wav" reference="$work/audio/$name-vst3.wav"
    local playName="ombrix-test-play-$name" recordName="ombrix-test-record-$name"

    echo "== $name microphone"
    say "ombrix-render $input $reference --block 4096 --force --quiet"
    "$renderTool" "$input" "$reference" --block 4096 --force --quiet || fail "ombrix-render failed"

    portConfig "$filterCaptureId" Input "$positions"

    say "pw-cat --record --rate 48000 --channels 1 --format f32 -P '{ node.name = $recordName }' $output"
    pw-cat --record --rate 48000 --channels 1 --format f32 -P "{ node.name = $recordName }" "$output" \
        > "$work/$recordName.log" 2>&1 &
    local recorder=$!
    pids+=("$recorder")
    local recordId
    recordId=$(waitForNode "$recordName") || exit 1
    portConfig "$recordId" Input '"MONO"'
    waitForPort -i "$recordName:input_MONO"
    link "$filterSource:capture_MONO" "$recordName:input_MONO"

    say "pw-cat --playback -P '{ node.name = $playName }' $input"
    pw-cat --playback -P "{ node.name = $playName }" "$input" > "$work/$playName.log" 2>&1 &
    local player=$!
    pids+=("$player")
    local playId
    playId=$(waitForNode "$playName") || exit 1
    portConfig "$playId" Output "$positions"

    for position in ${positions//[\",]/ }; do
        waitForPort -o "$playName:output_$position"
        waitForPort -i "$filterCapture:input_$position"
        link "$playName:output_$position" "$filterCapture:input_$position"
    done

    if [ -n "${OMBRIX_TEST_STOP_X_PID:-}" ]; then
        sleep 1
        say "stop the X server $DISPLAY mid-stream"
        kill "$OMBRIX_TEST_STOP_X_PID"
        OMBRIX_TEST_STOP_X_PID=""
    fi

    wait "$player" || fail "pw-cat --playback failed: $(cat "$work/$playName.log")"
    sleep 0.5
    kill -INT "$recorder"
    wait "$recorder" || true

    "$checkTool" compare "$reference" "$output" 0.9 "$3"
}

mono=0
stereo=0
run mono '"MONO"' 0.5 || mono=1
run stereo '"FL", "FR"' 0.5 || stereo=1

kill -0 "${pids[0]}" 2>/dev/null || fail "the PipeWire daemon died (log: $work/pipewire.log)"
grep -q "successfully opened 'urn:tessaly:ombrix-noise-suppressor-mono'" "$work/pipewire.log" \
    || fail "filter-chain did not load the plug-in (see $work/pipewire.log)"

if grep -E "^\[E\]|can not be set" "$work/pipewire.log"; then
    fail "PipeWire logged errors (see $work/pipewire.log)"
fi

[ $mono = 0 ] && [ $stereo = 0 ] || fail "the clean source does not match the VST3 module"
echo "PipeWire filter-chain: plug-in loaded, mono and stereo microphones cleaned"
