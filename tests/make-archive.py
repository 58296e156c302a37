#!/usr/bin/env python3
"""Writes a small archive of noisy speech recordings, as people keep one: nested folders, the
same file names in many of them, mono and stereo, 44.1 and 48 kHz, and two damaged files (one
that is not audio at all, one cut short of the length its header declares).

    make-archive.py DATA_DIR ROOT COUNT SECONDS [LONG_SECONDS]

Cut from the recordings in DATA_DIR (tests/data, see its SOURCES.md): speech over machine noise,
hiss or a crowd, each file from another place. With LONG_SECONDS, the first file is that long.
Prints the damaged files' paths below ROOT."""

import os
import struct
import sys
import wave


def read_mono16(path):
    with wave.open(path, "rb") as f:
        assert f.getsampwidth() == 2 and f.getnchannels() == 1
        frames = f.readframes(f.getnframes())
    return struct.unpack("<%dh" % (len(frames) // 2), frames)


def write_wav(path, channels, rate, samples):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as f:
        f.setnchannels(channels)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(struct.pack("<%dh" % len(samples), *samples))


def stretch(samples, start, length):
    """length samples from start on, going round to the beginning when they run out."""
    out = []
    position = start % len(samples)
    while len(out) < length:
        out.extend(samples[position:position + length - len(out)])
        position = 0
    return out


def main():
    data, root, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    long_seconds = float(sys.argv[5]) if len(sys.argv) > 5 else seconds
    speech = read_mono16(os.path.join(data, "speech/allison_demo-abouttotry.wav"))
    noises = [read_mono16(os.path.join(data, "noise", name)) for name in
              ("machine_sonicpi_loop_3d_printer.wav", "hiss_sonicpi_vinyl_hiss.wav", "crowd_0ad_amb_trade_12.wav")]

    folders = ["2019/ep%02d" % i for i in range(1, 6)] + ["2020/ep%02d" % i for i in range(1, 6)] + ["calls/2021/q1", "calls/2021/q2", "."]
    names = ["voice.wav", "guest.wav", "voice.wav"]
    paths = []
    for i in range(count):
        folder = folders[i % len(folders)]
        name = names[(i // len(folders)) % len(names)]
        if (i // len(folders)) >= 2:
            name = "take%d-%s" % (i // len(folders), name)
        paths.append(os.path.normpath(os.path.join(folder, name)))
    assert len(set(paths)) == len(paths)

    for i, path in enumerate(paths):
        channels = 1 + i % 2
        rate = 44100 if i % 3 == 0 else 48000
        length = int((long_seconds if i == 0 else seconds) * rate)
        noise = noises[i % len(noises)]
        start = 7919 * i
        voice = stretch(speech, start, length)
        mixes = [[int(0.7 * v + 0.3 * h) for v, h in zip(voice, stretch(noise, start + 3001 * c, length))] for c in range(channels)]
        write_wav(os.path.join(root, path), channels, rate, [s for frame in zip(*mixes) for s in frame])

    not_audio = os.path.join(root, "2020/ep03/notes.wav")
    with open(not_audio, "w") as f:
        f.write("minutes of the meeting, not a recording\n")

    cut_short = os.path.join(root, "calls/2021/q2/dropped.wav")
    write_wav(cut_short, 1, 48000, list(speech[:48000]))
    with open(cut_short, "r+b") as f:
        f.truncate(44 + 30000)

    print(os.path.relpath(not_audio, root))
    print(os.path.relpath(cut_short, root))


main()
