#!/usr/bin/env bash
# Builds the Debian package ombrix-noise-suppressor_<version>_<arch>.deb with Debian's own tools
# (dpkg-shlibdeps, dpkg-gencontrol, dpkg-deb): the VST3 bundle in /usr/lib/vst3, the LV2 bundle in
# /usr/lib/lv2 when the build makes one, /usr/bin/ombrix-render and its manual page.
#
#   OMBRIX_BUILD_DIR   build directory (build-deb; configured as a release build when new)
#   OMBRIX_DEB_DIR     where the .deb goes (out)
# Prints the path of the package as its last line.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
buildDir="${OMBRIX_BUILD_DIR:-$root/build-deb}"
debDir="${OMBRIX_DEB_DIR:-$root/out}"
packaging="$root/packaging"
package=ombrix-noise-suppressor

say() { printf '[make-deb] %s\n' "$*" >&2; }
die() { printf '[make-deb] error: %s\n' "$*" >&2; exit 1; }

version="$(sed -n 's/^project *([^)]*VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
changelogVersion="$(dpkg-parsechangelog -l "$packaging/deb/changelog" -S Version)"
[ -n "$version" ] || die "no project version in CMakeLists.txt"
[ "$version" = "$changelogVersion" ] \
    || die "CMakeLists.txt says $version, packaging/deb/changelog says $changelogVersion: add a changelog entry"

bash "$root/scripts/setup-deps.sh" >&2

# A new build directory gets Debian's hardening flags (stack protector, fortified functions,
# read-only relocations, immediate binding); CMake's release flags keep the optimisation.
hardened()
{
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" | sed -e 's/-g\b//; s/-O2\b//'
}

if [ ! -f "$buildDir/build.ninja" ]; then
    CFLAGS="$(hardened CPPFLAGS) $(hardened CFLAGS)" CXXFLAGS="$(hardened CPPFLAGS) $(hardened CXXFLAGS)" \
    LDFLAGS="$(hardened LDFLAGS)" \
        cmake -S "$root" -B "$buildDir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_LTO="${OMBRIX_LTO:-OFF}" \
              -DOMBRIX_BUILD_TESTS=OFF -DOMBRIX_BUILD_BENCHMARKS=OFF >&2
fi

# The LV2 bundle goes in whenever the project builds one.
targets=(OmbrixNoiseSuppressor_VST3 ombrix-render)
if ninja -C "$buildDir" -t targets all | grep -q '^OmbrixNoiseSuppressor_LV2:'; then
    targets+=(OmbrixNoiseSuppressor_LV2)
fi
cmake --build "$buildDir" --parallel "$(nproc)" --target "${targets[@]}" >&2

artefacts="$buildDir/OmbrixNoiseSuppressor_artefacts/Release"
vst3Bundle="$artefacts/VST3/Ombrix Noise Suppressor.vst3"
[ -d "$vst3Bundle" ] || die "no VST3 bundle at $vst3Bundle"

#==============================================================================
# The installed tree
work="$buildDir/deb"
stage="$work/$package"
rm -rf "$work"
mkdir -p "$stage/usr/bin" "$stage/usr/lib/vst3" "$stage/usr/share/man/man1" "$stage/usr/share/doc/$package" \
         "$stage/DEBIAN" "$work/debian"

cp -R "$vst3Bundle" "$stage/usr/lib/vst3/"
formats="VST3"

if [ -d "$artefacts/LV2" ] && compgen -G "$artefacts/LV2/*.lv2" >/dev/null; then
    mkdir -p "$stage/usr/lib/lv2"
    cp -R "$artefacts"/LV2/*.lv2 "$stage/usr/lib/lv2/"
    formats="VST3 and LV2"
fi

cp "$buildDir/tools/ombrix-render" "$stage/usr/bin/"
gzip -9n < "$packaging/man/ombrix-render.1" > "$stage/usr/share/man/man1/ombrix-render.1.gz"
gzip -9n < "$packaging/deb/changelog" > "$stage/usr/share/doc/$package/changelog.gz"
cp "$packaging/deb/copyright" "$stage/usr/share/doc/$package/copyright"

binaries=("$stage/usr/bin/ombrix-render")
while IFS= read -r -d '' library; do
    binaries+=("$library")
done < <(find "$stage/usr/lib" -name '*.so' -type f -print0)

strip --strip-unneeded --remove-section=.comment --remove-section=.note "${binaries[@]}"

find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/ombrix-render"

#==============================================================================
# Control data: Depends from the binaries' own library needs, sizes and checksums
cp "$packaging/deb/control" "$packaging/deb/changelog" "$work/debian/"
(
    cd "$work"
    dpkg-shlibdeps -Tdebian/substvars "${binaries[@]/#$work\//}"
    hosts=""
    [ "$formats" = "VST3" ] || hosts=", and PipeWire filter chains (LV2)"
    dpkg-gencontrol -p"$package" -P"$package" -Tdebian/substvars \
        -V"plugin:Formats=$formats" -V"plugin:Hosts=$hosts"
)
rm -f "$stage/DEBIAN/md5sums"
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum > DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

architecture="$(dpkg-architecture -qDEB_HOST_ARCH)"
mkdir -p "$debDir"
deb="$debDir/${package}_${version}_${architecture}.deb"
SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$packaging/deb/changelog" -S Timestamp)" \
    dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >&2

say "installed size $(dpkg-deb -f "$deb" Installed-Size) KiB, formats: $formats"
echo "$deb"
