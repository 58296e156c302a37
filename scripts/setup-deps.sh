#!/usr/bin/env bash
# Installs and unpacks everything the build needs. Idempotent: a second run checks, finds
# everything in place and downloads nothing.
#
#   OMBRIX_DEPS_DIR=/path/to/downloads  use pinned files from this folder before the network
#   OMBRIX_EXTRA_PACKAGES="a b"         further Debian packages to install (the fuzzer's clang, say)
#   OMBRIX_ALLOW_FALLBACK_REVISION=1    when the mirror no longer has a pinned Debian revision, take
#                                       the newest revision of the same upstream version instead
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
# Pinned downloads: a local folder first, then the machine's own Debian mirror. Every file must
# match a sha256 known before it is used: the pinned ones below, or those recorded when a
# fallback revision was fetched with OMBRIX_ALLOW_FALLBACK_REVISION=1. Anything else is refused.
mkdir -p "$downloads"

pinnedJuceVersion="$jucePackageVersion"
pinnedRnnoiseVersion="$rnnoisePackageVersion"

# The record of a fallback revision, read as data, never run: "version juce|rnnoise <version>"
# and "sha256 <hash> <file>" lines.
fallbackRecord="$downloads/fallback-revisions"
declare -A recordedSha256=()

# True when $2 is a Debian revision of the same upstream version as $1.
isRevisionOf() { [[ "$2" == "${1%-*}-"* && "$2" =~ ^[0-9A-Za-z.+~-]+$ ]]; }

readFallbackRecord()
{
    local kind name value
    while read -r kind name value; do
        case "$kind $name" in
            "version juce")    isRevisionOf "$pinnedJuceVersion" "$value" && jucePackageVersion="$value" ;;
            "version rnnoise") isRevisionOf "$pinnedRnnoiseVersion" "$value" && rnnoisePackageVersion="$value" ;;
            sha256\ *)         [[ "$name" =~ ^[0-9a-f]{64}$ && "$value" =~ ^[A-Za-z0-9.+~_-]+$ ]] && recordedSha256[$value]="$name" ;;
            *)                 false ;;
        esac || die "$fallbackRecord: unreadable line: $kind $name $value"
    done < "$fallbackRecord"
}

if [ -f "$fallbackRecord" ]; then
    readFallbackRecord
    say "using the fallback revisions recorded in $fallbackRecord: JUCE $jucePackageVersion, RNNoise $rnnoisePackageVersion"
fi

neededFiles()
{
    printf '%s\n' "juce_$jucePackageVersion.dsc" "juce_${jucePackageVersion%-*}.orig.tar.xz" \
                  "juce_$jucePackageVersion.debian.tar.xz" "librnnoise-dev_${rnnoisePackageVersion}_amd64.deb"
}

# A file is present when it matches its pinned or recorded sha256; a file without one is not.
present()
{
    local file="$1" hash="${pinnedSha256[$file]:-${recordedSha256[$file]:-}}"
    [ -f "$downloads/$file" ] && [ -n "$hash" ] || return 1
    echo "$hash  $downloads/$file" | sha256sum --check --status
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
        printf ' %s' $(missingFiles)
        printf '\n[setup] Copy these files (their sha256 are pinned in scripts/setup-deps.sh, or recorded in\n'
        printf '[setup] deps/downloads/fallback-revisions; any machine that ran this setup has them in\n'
        printf '[setup] deps/downloads/) into a folder, and run again with\n'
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
        [ "${OMBRIX_ALLOW_FALLBACK_REVISION:-0}" = 1 ] \
            || missingDependencies "the Debian mirror offers JUCE $juceVersion and RNNoise $rnnoiseVersion, not the pinned revisions (OMBRIX_ALLOW_FALLBACK_REVISION=1 takes those)"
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

    # apt checked the fallback files against the archive's signature as they came; their sums are
    # recorded now and checked on every later run.
    if [ ! -f "$fallbackRecord" ] && { [ "$jucePackageVersion" != "$pinnedJuceVersion" ] || [ "$rnnoisePackageVersion" != "$pinnedRnnoiseVersion" ]; }; then
        local file
        {
            printf 'version juce %s\nversion rnnoise %s\n' "$jucePackageVersion" "$rnnoisePackageVersion"
            while IFS= read -r file; do
                [ -n "${pinnedSha256[$file]:-}" ] \
                    || printf 'sha256 %s %s\n' "$(sha256sum < "$downloads/$file" | cut -d' ' -f1)" "$file"
            done < <(neededFiles)
        } > "$fallbackRecord"
        readFallbackRecord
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
