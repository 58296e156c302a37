#!/usr/bin/env bash
# Installs and unpacks everything the build needs. Idempotent: a second run checks, finds
# everything in place and downloads nothing.
#
#   OMBRIX_DEPS_DIR=/path/to/downloads  use pinned files from this folder before the network
#   OMBRIX_EXTRA_PACKAGES="a b"         further Debian packages to install (the fuzzer's clang, say)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="$root/deps"
downloads="$deps/downloads"
juceDir="$deps/juce"
rnnoiseDir="$deps/rnnoise"

jucePackageVersion="8.0.6+ds-2"
rnnoisePackageVersion="0.2+ds-1"

declare -A pinnedSha256=(
    [juce_8.0.6+ds-2.dsc]=875f60aa9810331de2b41dcc3b2d3af86dbcb8bbb4571b30d26e34cc3f96db58
    [juce_8.0.6+ds.orig.tar.xz]=4126ec8066866a1ccbc9cdd2beac712fd51e55ac7f24d8fdc45077b187a358ef
    [juce_8.0.6+ds-2.debian.tar.xz]=98f781365d85d35639b5c47416b769c3d68ad9858c8559fc6c80bb95710976a1
    [librnnoise-dev_0.2+ds-1_amd64.deb]=3f7d0a65ddbf4586f45a80192cbb9d2332bb0b961b259e91bd8958fa728925bc
)

say() { printf '[setup] %s\n' "$*"; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

asRoot()
{
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

#==============================================================================
# Debian 12 packages, only the missing ones
packages=(cmake ninja-build pkg-config g++ dpkg-dev xz-utils patch
          libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev libxrandr-dev libxinerama-dev
          libxcursor-dev libxrender-dev libxcomposite-dev libpng-dev libjpeg-dev zlib1g-dev
          libgtest-dev libbenchmark-dev xvfb xauth x11-utils imagemagick
          python3 liblilv-dev lilv-utils lv2-dev sordi pipewire pipewire-bin ffmpeg
          gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
          audacity
          libsndfile1-dev lintian man-db
          slurmctld slurmd slurm-client munge iproute2 time)
# shellcheck disable=SC2206
packages+=(${OMBRIX_EXTRA_PACKAGES:-})

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    asRoot apt-get update -qq
    DEBIAN_FRONTEND=noninteractive asRoot apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

#==============================================================================
# Pinned downloads: a local folder first, then the machine's own Debian mirror. A mirror that no
# longer has a pinned revision can give the same upstream version under another Debian revision
# (apt checks it against the archive's signature, the unpacking below that our patches apply).
mkdir -p "$downloads"

pinnedJuceVersion="$jucePackageVersion"
pinnedRnnoiseVersion="$rnnoisePackageVersion"

# Revisions taken in place of the pinned ones, kept so that a second run downloads nothing.
fallbackVersions="$downloads/fallback-versions"
if [ -f "$fallbackVersions" ]; then
    # shellcheck disable=SC1090
    source "$fallbackVersions"
fi

neededFiles()
{
    printf '%s\n' "juce_$jucePackageVersion.dsc" "juce_${jucePackageVersion%-*}.orig.tar.xz" \
                  "juce_$jucePackageVersion.debian.tar.xz" "librnnoise-dev_${rnnoisePackageVersion}_amd64.deb"
}

# A pinned file must match its sha256; another revision's was checked by apt as it came.
present()
{
    local file="$1"
    [ -f "$downloads/$file" ] || return 1
    [ -n "${pinnedSha256[$file]:-}" ] || return 0
    echo "${pinnedSha256[$file]}  $downloads/$file" | sha256sum --check --status
}

missingFiles()
{
    local file
    while IFS= read -r file; do
        present "$file" || printf '%s\n' "$file"
    done < <(neededFiles)
}

# Stops the setup, saying what is missing and how to provide it.
missingDependencies()
{
    local reason="$1"
    {
        printf '[setup] error: %s.\n' "$reason"
        printf '[setup] missing:'
        printf ' %s' $(jucePackageVersion="$pinnedJuceVersion" rnnoisePackageVersion="$pinnedRnnoiseVersion" missingFiles)
        printf '\n[setup] Copy these files (their sha256 are pinned in scripts/setup-deps.sh; any machine that\n'
        printf '[setup] ran this setup has them in deps/downloads/) into a folder, and run again with\n'
        printf '[setup]   OMBRIX_DEPS_DIR=/that/folder\n'
    } >&2
    exit 1
}

mirrorAddress()
{
    local uri="${OMBRIX_DEBIAN_MIRROR:-}"
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
        uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; ++i) if ($i !~ /security/) { print $i; exit } }' \
                  /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; ++i) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
                  /etc/apt/sources.list)
    fi
    [ -n "$uri" ] || missingDependencies "no Debian mirror found in the machine's apt sources"
    printf '%s\n' "${uri%/}"
}

# The wanted version if the listed ones include it, else the newest Debian revision of its
# upstream version, else nothing.
availableVersion()
{
    local wanted="$1" versions
    shift
    versions="$("$@" | awk -v upstream="${wanted%-*}" '{ v = $0; sub(/-[^-]*$/, "", v) } v == upstream')"
    if grep -qxF -- "$wanted" <<<"$versions"; then
        printf '%s\n' "$wanted"
    else
        sort -V <<<"$versions" | tail -n 1
    fi
}

fetchFromMirror()
{
    local aptDir="$deps/apt"
    mkdir -p "$aptDir/lists/partial" "$aptDir/cache/archives/partial"
    local mirror
    mirror=$(mirrorAddress)
    cat > "$aptDir/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror forky main
EOF
    local aptOptions=(-o "Dir::Etc::SourceList=$aptDir/sources.list" -o Dir::Etc::SourceParts=/dev/null
                      -o "Dir::State::Lists=$aptDir/lists" -o "Dir::Cache=$aptDir/cache"
                      -o APT::Sandbox::User=root -o Debug::NoLocking=1 -qq)
    say "fetching pinned packages from the machine's Debian mirror"
    apt-get "${aptOptions[@]}" update || missingDependencies "the machine's Debian mirror could not be read"

    local juceVersion rnnoiseVersion
    juceVersion="$(availableVersion "$jucePackageVersion" sourceVersions juce "${aptOptions[@]}")"
    rnnoiseVersion="$(availableVersion "$rnnoisePackageVersion" binaryVersions librnnoise-dev "${aptOptions[@]}")"
    [ -n "$juceVersion" ] || missingDependencies "the Debian mirror has no JUCE ${jucePackageVersion%-*} source package (juce, trixie)"
    [ -n "$rnnoiseVersion" ] || missingDependencies "the Debian mirror has no RNNoise ${rnnoisePackageVersion%-*} (librnnoise-dev, forky)"

    if [ "$juceVersion" != "$jucePackageVersion" ] || [ "$rnnoiseVersion" != "$rnnoisePackageVersion" ]; then
        say "the mirror no longer has JUCE $jucePackageVersion or RNNoise $rnnoisePackageVersion: taking $juceVersion and $rnnoiseVersion"
        jucePackageVersion="$juceVersion"
        rnnoisePackageVersion="$rnnoiseVersion"
    fi

    local missing
    missing="$(missingFiles)"
    (cd "$downloads" \
        && { ! grep -q '^juce_' <<<"$missing" || apt-get "${aptOptions[@]}" source --download-only "juce=$jucePackageVersion"; } \
        && { ! grep -q '^librnnoise' <<<"$missing" || apt-get "${aptOptions[@]}" download "librnnoise-dev=$rnnoisePackageVersion"; }) \
        || missingDependencies "downloading JUCE $jucePackageVersion or RNNoise $rnnoisePackageVersion failed"

    if [ "$jucePackageVersion" != "$pinnedJuceVersion" ] || [ "$rnnoisePackageVersion" != "$pinnedRnnoiseVersion" ]; then
        printf 'jucePackageVersion=%q\nrnnoisePackageVersion=%q\n' "$jucePackageVersion" "$rnnoisePackageVersion" > "$fallbackVersions"
    fi
}

# The versions of a source or a binary package that the private apt configuration ($2...) lists.
sourceVersions() { local name="$1"; shift; apt-cache "$@" showsrc "$name" 2>/dev/null | awk '/^Version:/ { print $2 }'; }
binaryVersions() { local name="$1"; shift; apt-cache "$@" madison "$name" 2>/dev/null | awk -F '|' '{ gsub(/ /, "", $2); print $2 }'; }

if [ -n "$(missingFiles)" ] && [ -n "${OMBRIX_DEPS_DIR:-}" ]; then
    jucePackageVersion="$pinnedJuceVersion"
    rnnoisePackageVersion="$pinnedRnnoiseVersion"
    for file in $(missingFiles); do
        [ -f "$OMBRIX_DEPS_DIR/$file" ] && cp -f "$OMBRIX_DEPS_DIR/$file" "$downloads/$file"
        present "$file" || rm -f "$downloads/$file"
    done
fi

if [ -n "$(missingFiles)" ]; then
    fetchFromMirror
    [ -z "$(missingFiles)" ] || missingDependencies "the downloaded files do not match their pinned sha256"
fi

#==============================================================================
# Unpack, once per pinned version and set of our own JUCE patches (patches/juce/*.patch, applied
# in name order after Debian's). A changed patch set unpacks JUCE afresh, so no patch is ever
# applied twice or left behind.
jucePatches=()
if compgen -G "$root/patches/juce/*.patch" >/dev/null; then
    jucePatches=("$root"/patches/juce/*.patch)
fi
juceStamp="$juceDir/.ombrix-$jucePackageVersion-$(cat /dev/null "${jucePatches[@]}" | sha256sum | cut -c1-16)"

if [ ! -f "$juceStamp" ]; then
    say "unpacking JUCE $jucePackageVersion with Debian's patches"
    rm -rf "$juceDir"
    (cd "$downloads" && dpkg-source --no-copy -x "juce_$jucePackageVersion.dsc" "$juceDir" >/dev/null 2>&1) \
        || die "dpkg-source could not unpack JUCE"
    for patchFile in "${jucePatches[@]}"; do
        say "applying $(basename "$patchFile")"
        patch -d "$juceDir" -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch --quiet < "$patchFile" \
            || { rm -rf "$juceDir"
                 problem="$(basename "$patchFile") does not apply cleanly to JUCE $jucePackageVersion"
                 [ "$jucePackageVersion" = "$pinnedJuceVersion" ] || missingDependencies "$problem, the mirror's revision in place of $pinnedJuceVersion"
                 die "$problem"; }
    done
    touch "$juceStamp"
fi

if [ ! -f "$rnnoiseDir/.ombrix-$rnnoisePackageVersion" ]; then
    say "unpacking RNNoise $rnnoisePackageVersion"
    rm -rf "$rnnoiseDir"
    mkdir -p "$rnnoiseDir"
    dpkg-deb -x "$downloads/librnnoise-dev_${rnnoisePackageVersion}_amd64.deb" "$rnnoiseDir/root"
    mkdir -p "$rnnoiseDir/include" "$rnnoiseDir/lib"
    cp "$rnnoiseDir/root/usr/include/rnnoise.h" "$rnnoiseDir/include/"
    cp "$(find "$rnnoiseDir/root" -name librnnoise.a | head -n 1)" "$rnnoiseDir/lib/"
    touch "$rnnoiseDir/.ombrix-$rnnoisePackageVersion"
fi

say "dependencies ready in $deps"
