#!/usr/bin/env bash
# The Debian package as a user meets it: builds it from the given build directory, checks its
# file list, control data and manual page, runs lintian, and, as root, installs it with apt-get,
# cleans a recording with the installed ombrix-render outside the source tree, finds the manual
# page with man, purges the package and checks that nothing of it is left.
#
#   tests/package-test.sh BUILD_DIR
#
# As root this installs and then purges ombrix-noise-suppressor on the machine, unless it was
# installed before: then it leaves that installation alone and says it skipped those steps.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
buildDir="$(cd "${1:?usage: package-test.sh BUILD_DIR}" && pwd)"
package=ombrix-noise-suppressor

say() { printf '[package-test] %s\n' "$*"; }
die() { printf '[package-test] FAILED: %s\n' "$*" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

deb="$(OMBRIX_BUILD_DIR="$buildDir" OMBRIX_DEB_DIR="$work" bash "$root/scripts/make-deb.sh" | tail -n 1)"
[ -f "$deb" ] || die "make-deb.sh made no package"
say "built $(basename "$deb")"

#==============================================================================
# Contents: exactly what a user's system should get, owned by root, with sane permissions
dpkg-deb --contents "$deb" > "$work/contents"
awk '$1 !~ /^d/ { sub(/^\./, "", $6); line = $6; for (i = 7; i <= NF; ++i) line = line " " $i; print line }' \
    "$work/contents" | LC_ALL=C sort > "$work/files"

expected=(
    "/usr/bin/ombrix-render"
    "/usr/lib/vst3/Ombrix Noise Suppressor.vst3/Contents/Resources/moduleinfo.json"
    "/usr/lib/vst3/Ombrix Noise Suppressor.vst3/Contents/x86_64-linux/Ombrix Noise Suppressor.so"
    "/usr/share/doc/$package/changelog.gz"
    "/usr/share/doc/$package/copyright"
    "/usr/share/man/man1/ombrix-render.1.gz"
)
for file in "${expected[@]}"; do
    grep -qxF "$file" "$work/files" || die "the package lacks $file"
done

# The LV2 bundle comes with the build that makes one, and only then.
if ninja -C "$buildDir" -t targets all | grep -q '^OmbrixNoiseSuppressor_LV2:'; then
    grep -q '^/usr/lib/lv2/[^/]*\.lv2/manifest\.ttl$' "$work/files" || die "the LV2 bundle's manifest.ttl is missing"
    grep -q '^/usr/lib/lv2/[^/]*\.lv2/.*\.so$' "$work/files" || die "the LV2 bundle's binary is missing"
    grep -q '^/usr/lib/lv2/[^/]*\.lv2/dsp-mono\.ttl$' "$work/files" || die "the LV2 bundle's mono plug-in is missing"
fi

unexpected="$(grep -vxF -f <(printf '%s\n' "${expected[@]}") "$work/files" | grep -v '^/usr/lib/lv2/[^/]*\.lv2/' || true)"
[ -z "$unexpected" ] || die "unexpected files in the package: $unexpected"

awk '$2 != "root/root" { bad = 1; print "not root/root: " $0 } END { exit bad }' "$work/contents" >&2 \
    || die "files not owned by root"
awk '$1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x)$/ { bad = 1; print "odd mode: " $0 } END { exit bad }' "$work/contents" >&2 \
    || die "files with unusual permissions"

depends="$(dpkg-deb --field "$deb" Depends)"
for library in libc6 libstdc++6 libsndfile1; do
    [[ "$depends" == *"$library"* ]] || die "Depends lacks $library: $depends"
done
say "Depends: $depends"
say "Installed-Size: $(dpkg-deb --field "$deb" Installed-Size) KiB"

# Every option the program knows is in its manual page.
dpkg-deb -x "$deb" "$work/tree"
zcat "$work/tree/usr/share/man/man1/ombrix-render.1.gz" | sed 's/\\-/-/g' > "$work/manual"
options="$(grep -o -- '--[a-z-]*' <("$buildDir/tools/ombrix-render" --help) | sort -u)"
for option in $options; do
    grep -q -- "$option" "$work/manual" || die "the manual page does not describe $option"
done

#==============================================================================
# lintian: no errors and no warnings
lintian --fail-on error,warning --display-level '>=warning' "$deb" | tee "$work/lintian" \
    || die "lintian reports problems"
say "lintian passed"

#==============================================================================
if [ "$(id -u)" != 0 ]; then
    say "not root: install, use and purge skipped"
    exit 0
fi

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    say "$package was installed before this test: install, use and purge skipped, to leave it as it was"
    exit 0
fi

apt() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"; }

apt install "$deb" > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; die "apt-get install failed"; }
say "installed with apt-get"

# An empty home, so the tool finds the system-wide plug-in rather than a developer's ~/.vst3.
mkdir -p "$work/use/home"
cp "$root/tests/data/speech/allison_demo-abouttotry.wav" "$work/use/voice.wav"
(
    cd "$work/use"
    HOME="$work/use/home" /usr/bin/ombrix-render voice.wav voice-clean.flac --quiet
) || die "the installed ombrix-render failed"
[ -s "$work/use/voice-clean.flac" ] || die "the installed ombrix-render wrote nothing"

# A bundle in ~/.vst3 comes before the system's: an empty one is tried, and refused.
mkdir -p "$work/use/home/.vst3/Ombrix Noise Suppressor.vst3"
if (cd "$work/use" && HOME="$work/use/home" /usr/bin/ombrix-render voice.wav again.wav --quiet 2> "$work/use/err"); then
    die "an empty bundle in ~/.vst3 was not the one tried"
fi
grep -q "home/.vst3/Ombrix Noise Suppressor.vst3" "$work/use/err" || die "unexpected error: $(cat "$work/use/err")"

# Both LV2 plug-ins are where every LV2 host looks, with no LV2_PATH.
if grep -q '^/usr/lib/lv2/' "$work/files"; then
    installed="$(env -u LV2_PATH HOME="$work/use/home" lv2ls)"
    for uri in urn:tessaly:ombrix-noise-suppressor urn:tessaly:ombrix-noise-suppressor-mono; do
        grep -qx "$uri" <<<"$installed" || die "lv2ls does not list the installed $uri"
    done
    say "lv2ls lists both installed LV2 plug-ins"
fi

manual="$(man -w ombrix-render)"
[ "$manual" = /usr/share/man/man1/ombrix-render.1.gz ] || die "man -w found '$manual'"
say "cleaned a file with /usr/bin/ombrix-render, man -w found $manual"

apt purge "$package" > "$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; die "apt-get purge failed"; }

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    die "$package is still installed"
fi

while IFS= read -r file; do
    [ ! -e "$file" ] || die "$file is left after purging"
done < "$work/files"
for folder in "/usr/lib/vst3/Ombrix Noise Suppressor.vst3" "/usr/share/doc/$package"; do
    [ ! -e "$folder" ] || die "$folder is left after purging"
done
say "purged, nothing left"
