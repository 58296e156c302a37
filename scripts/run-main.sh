#!/usr/bin/env bash
# The main job: builds the plug-in and cleans the bundled noisy voice recording with it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
buildDir="${OMBRIX_BUILD_DIR:-$root/build}"

bash "$root/scripts/build.sh" OmbrixNoiseSuppressor_VST3 OmbrixNoiseSuppressor_LV2 ombrix-render

mkdir -p "$root/out"
"$buildDir/tools/ombrix-render" "$root/examples/noisy-voice.wav" "$root/out/cleaned-voice.wav" \
    --plot "$root/out/cleaned-voice.png" --force

echo
echo "Plug-in:      $buildDir/OmbrixNoiseSuppressor_artefacts/Release/VST3/Ombrix Noise Suppressor.vst3"
echo "LV2 plug-in:  $buildDir/OmbrixNoiseSuppressor_artefacts/Release/LV2/Ombrix Noise Suppressor.lv2"
echo "Cleaned file: $root/out/cleaned-voice.wav (from examples/noisy-voice.wav)"
echo "Before/after: $root/out/cleaned-voice.png"
