#!/usr/bin/env bash
# The setup on a machine that cannot get the pinned JUCE and RNNoise: no local folder of
# downloads and a Debian mirror that serves nothing. It must stop, name every missing file and
# say how to provide them, without leaving a half-unpacked JUCE or RNNoise behind.
#
#   tests/setup-test.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() { printf '[setup-test] FAILED: %s\n' "$*" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A copy of the script sets up into its own tree, never into this checkout's deps/.
mkdir -p "$work/tree/scripts" "$work/empty-mirror"
cp "$root/scripts/setup-deps.sh" "$work/tree/scripts/"

if env -u OMBRIX_DEPS_DIR OMBRIX_DEBIAN_MIRROR="file://$work/empty-mirror" \
       bash "$work/tree/scripts/setup-deps.sh" > "$work/log" 2>&1; then
    cat "$work/log" >&2
    die "the setup succeeded without its downloads"
fi

cat "$work/log"
grep -qF "error: the machine's Debian mirror could not be read" "$work/log" || die "the message gives no reason"
grep -qF "OMBRIX_DEPS_DIR=/that/folder" "$work/log" || die "the message does not say how to provide the files"

# Every pinned file is named.
missing="$(sed -n 's/.*missing://p' "$work/log")"
while IFS= read -r file; do
    [[ " $missing " == *" $file "* ]] || die "the message does not name $file"
done < <(sed -n 's/^ *\[\([^]]*\)\]=[0-9a-f]\{64\}$/\1/p' "$root/scripts/setup-deps.sh")
[ "$(wc -w <<<"$missing")" = 4 ] || die "expected four missing files: $missing"

for unpacked in juce rnnoise; do
    [ ! -e "$work/tree/deps/$unpacked" ] || die "deps/$unpacked was left behind"
done
echo "[setup-test] the setup stops and names what is missing and how to provide it"
