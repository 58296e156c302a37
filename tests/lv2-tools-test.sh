#!/usr/bin/env bash
# Debian's LV2 tools on the built bundle: lv2_validate finds no error, lv2ls lists the plug-in
# and lv2info shows its ports. lv2_validate silently skips paths with spaces, so the bundle is
# copied into a private folder without any, which LV2_PATH then points at.
#   lv2-tools-test.sh BUNDLE WORK_DIR
set -euo pipefail

bundle="$1"
work="$2"
uri="urn:tessaly:ombrix-noise-suppressor"

rm -rf "$work"
mkdir -p "$work/lv2"
cp -r "$bundle" "$work/lv2/ombrix.lv2"
export LV2_PATH="$work/lv2"

fail() { echo "FAIL: $*" >&2; exit 1; }

validation=$(lv2_validate "$work"/lv2/ombrix.lv2/*.ttl 2>&1) || true
echo "$validation"
grep -q "Skipping file $work" <<<"$validation" && fail "lv2_validate skipped the bundle's files"
grep -Eq "^Found 0 errors" <<<"$validation" || fail "lv2_validate reported errors"
grep -qi "warning" <<<"$validation" && fail "lv2_validate reported warnings"

lv2ls | grep -qx "$uri" || fail "lv2ls does not list $uri"

info=$(lv2info "$uri")
echo "$info"
grep -q "Name: *Ombrix Noise Suppressor" <<<"$info" || fail "lv2info shows no name"

for symbol in audio_in_1 audio_in_2 audio_out_1 audio_out_2 enabled latency clean speed filter mono; do
    grep -q "Symbol: *$symbol\$" <<<"$info" || fail "lv2info shows no port '$symbol'"
done

echo "LV2 tools: validated, listed, ports shown"
