#!/usr/bin/env bash
# The setup on a machine that cannot get the pinned JUCE and RNNoise: no local folder of
# downloads and a Debian mirror that serves nothing. It must stop, name every missing file and
# say how to provide them, without leaving a half-unpacked JUCE or RNNoise behind. A recorded
# fallback revision whose files were tampered with, or whose record holds anything but data, must
# be refused the same way.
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

# A fallback revision recorded on an earlier run: the record names the files' sums, and a file that
# no longer matches is not used.
fallbackFiles=(juce_8.0.6+ds-3.dsc juce_8.0.6+ds.orig.tar.xz juce_8.0.6+ds-3.debian.tar.xz librnnoise-dev_0.2+ds-2_amd64.deb)
for record in tampered injected; do
    rm -rf "$work/tree/deps"
    downloads="$work/tree/deps/downloads"
    mkdir -p "$downloads"
    {
        printf 'version juce 8.0.6+ds-3\nversion rnnoise 0.2+ds-2\n'
        for file in "${fallbackFiles[@]}"; do
            echo "as fetched" > "$downloads/$file"
            printf 'sha256 %s %s\n' "$(sha256sum < "$downloads/$file" | cut -d' ' -f1)" "$file"
        done
        [ "$record" = tampered ] || printf 'version juce 8.0.6+ds-3$(touch %s)\n' "$work/ran"
    } > "$downloads/fallback-revisions"
    echo "changed since" >> "$downloads/${fallbackFiles[0]}"

    if env -u OMBRIX_DEPS_DIR OMBRIX_DEBIAN_MIRROR="file://$work/empty-mirror" \
           bash "$work/tree/scripts/setup-deps.sh" > "$work/log" 2>&1; then
        cat "$work/log" >&2
        die "the setup accepted a $record fallback record"
    fi

    [ ! -e "$work/ran" ] || die "the setup ran what the record holds"
    [ ! -e "$work/tree/deps/juce" ] || die "the setup unpacked JUCE from a $record fallback record"
    if [ "$record" = tampered ]; then
        grep -qF "${fallbackFiles[0]}" "$work/log" || die "the message does not name the tampered file"
    else
        grep -qF "unreadable line" "$work/log" || die "the message does not name the unreadable record"
    fi
done
echo "[setup-test] a tampered or non-data fallback record is refused"
