#!/usr/bin/env python3
"""Mixes the bundled demo recording: studio speech over a market crowd at about 5 dB SNR.

    python3 scripts/make-demo-recording.py SPEECH.wav NOISE.wav OUT.wav

Both inputs are 48 kHz mono 16-bit WAV files. Only the standard library is used.
"""
import array
import math
import sys
import wave

SNR_DB = 5.0
MAX_SECONDS = 15.0


def read(path):
    with wave.open(path, "rb") as f:
        assert f.getnchannels() == 1 and f.getsampwidth() == 2 and f.getframerate() == 48000, path
        samples = array.array("h", f.readframes(f.getnframes()))
    return [s / 32768.0 for s in samples]


def rms(values):
    return math.sqrt(sum(v * v for v in values) / len(values))


def main(speech_path, noise_path, out_path):
    speech = read(speech_path)[: int(48000 * MAX_SECONDS)]
    noise = read(noise_path)
    noise = [noise[i % len(noise)] for i in range(len(speech))]

    gain = rms(speech) / (rms(noise) * 10 ** (SNR_DB / 20.0))
    mix = [s + gain * n for s, n in zip(speech, noise)]
    peak = max(abs(v) for v in mix)
    scale = min(1.0, 0.89 / peak)

    out = array.array("h", (int(round(max(-1.0, min(1.0, v * scale)) * 32767)) for v in mix))
    with wave.open(out_path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(48000)
        f.writeframes(out.tobytes())

    print(f"{out_path}: {len(mix) / 48000:.1f} s, SNR {SNR_DB} dB")


if __name__ == "__main__":
    main(*sys.argv[1:4])
