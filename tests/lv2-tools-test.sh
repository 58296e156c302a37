#!/usr/bin/env bash
# Debian's LV2 tools on the built bundle: lv2_validate finds no error, lv2ls lists both plug-ins
# (stereo and mono) and lv2info shows their ports; GStreamer's lv2 element starts the enabled
# port and the Mono switch at their defaults (on), as every other host does. lv2_validate silently
# skips paths with spaces, so the bundle is copied into a private folder without any, which
# LV2_PATH then points at.
#   lv2-tools-test.sh BUNDLE WORK_DIR
set -euo pipefail

bundle="$1"
work="$2"
uri="urn:tessaly:ombrix-noise-suppressor"

rm -rf "$work"
mkdir -p "$work/lv2"
cp -r "$bundle" "$work/lv2/ombrix.lv2"
export LV2_PATH="$work/lv2" GST_REGISTRY="$work/gstreamer-registry.bin"

fail() { echo "FAIL: $*" >&2; exit 1; }

validation=$(lv2_validate "$work"/lv2/ombrix.lv2/*.ttl 2>&1) || true
echo "$validation"
grep -q "Skipping file $work" <<<"$validation" && fail "lv2_validate skipped the bundle's files"
grep -Eq "^Found 0 errors" <<<"$validation" || fail "lv2_validate reported errors"
grep -qi "warning" <<<"$validation" && fail "lv2_validate reported warnings"

# The plug-in, its name, the audio ports it must and must not have.
check()
{
    local pluginUri="$1" name="$2" present="$3" absent="$4" info symbol
    lv2ls | grep -qx "$pluginUri" || fail "lv2ls does not list $pluginUri"

    info=$(lv2info "$pluginUri")
    echo "$info"
    grep -q "^	*Name: *$name\$" <<<"$info" || fail "lv2info shows no name '$name' for $pluginUri"

    for symbol in $present enabled latency clean speed filter mono; do
        grep -q "Symbol: *$symbol\$" <<<"$info" || fail "lv2info shows no port '$symbol' in $pluginUri"
    done

    for symbol in $absent; do
        grep -q "Symbol: *$symbol\$" <<<"$info" && fail "lv2info shows a port '$symbol' in $pluginUri"
    done

    # gst-inspect-1.0 prints a property's default on the line after its type.
    local element="${pluginUri//:/-}" properties
    properties=$(gst-inspect-1.0 "$element" 2>&1) || fail "gst-inspect-1.0 does not know $element: $properties"
    grep -A2 "^  enabled " <<<"$properties" | grep -q "Default: 1" || fail "GStreamer starts $element bypassed"
    grep -A2 "^  mono " <<<"$properties" | grep -q 'Default: 1, "On"' || fail "GStreamer starts $element with Mono off"
}

check "$uri" "Ombrix Noise Suppressor" "audio_in_1 audio_in_2 audio_out_1 audio_out_2" ""
check "$uri-mono" "Ombrix Noise Suppressor Mono" "audio_in_1 audio_out_1" "audio_in_2 audio_out_2"

echo "LV2 tools: both plug-ins validated, listed, ports shown; GStreamer starts them enabled"
