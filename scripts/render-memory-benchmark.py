#!/usr/bin/env python3
"""Peak resident memory of ombrix-render on long files: a 10-minute and a 60-minute stereo 48 kHz
recording of noisy speech, cleaned with a before/after plot. The renderer streams, so the two
peaks must be close (within 20 %) and small (under 300 MB).

Usage: render-memory-benchmark.py OMBRIX_RENDER TEST_DATA_DIR [MINUTES...]   (default 10 60)
The recordings are made in a temporary folder and deleted afterwards.
"""

import array
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

RATE = 48000
PATTERN_SECONDS = 10


def read_mono(path):
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2
        samples = array.array("h")
        samples.frombytes(w.readframes(w.getnframes()))
        return samples


def noisy_speech_pattern(data_dir):
    """Ten seconds of stereo speech over machine noise, 16-bit, interleaved."""
    speech = read_mono(os.path.join(data_dir, "speech", "allison_demo-abouttotry.wav"))
    noise = read_mono(os.path.join(data_dir, "noise", "machine_sonicpi_loop_3d_printer.wav"))
    frames = RATE * PATTERN_SECONDS
    pattern = array.array("h", bytes(4 * frames))

    for i in range(frames):
        voice = speech[i % len(speech)]
        pattern[2 * i] = int(0.7 * voice + 0.25 * noise[i % len(noise)])
        pattern[2 * i + 1] = int(0.5 * voice + 0.25 * noise[(i + 12345) % len(noise)])

    return pattern.tobytes()


def write_recording(path, pattern, minutes):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)

        for _ in range(minutes * 60 // PATTERN_SECONDS):
            w.writeframes(pattern)


def peak_rss_of(command):
    """Runs command; returns (exit status, peak resident memory in MB, wall seconds)."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, usage.ru_maxrss / 1024.0, time.monotonic() - started


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2

    tool, data_dir = sys.argv[1], sys.argv[2]
    minutes_list = [int(m) for m in sys.argv[3:]] or [10, 60]
    folder = tempfile.mkdtemp(prefix="ombrix-render-memory-")
    peaks = {}

    try:
        pattern = noisy_speech_pattern(data_dir)

        for minutes in minutes_list:
            recording = os.path.join(folder, "noisy-%d-min.wav" % minutes)
            write_recording(recording, pattern, minutes)
            cleaned = os.path.join(folder, "cleaned.wav")
            plot = os.path.join(folder, "plot.png")

            status, peak, seconds = peak_rss_of([tool, recording, cleaned, "--plot", plot, "--quiet", "--force"])

            if status != 0:
                print("ombrix-render failed on the %d-minute recording (status %d)" % (minutes, status))
                return 1

            peaks[minutes] = peak
            print("ombrix-render, %2d min stereo 48 kHz with --plot: peak RSS %6.1f MB, %6.1f s (%.1fx real time)"
                  % (minutes, peak, seconds, minutes * 60.0 / seconds))

            for path in (recording, cleaned):
                os.remove(path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    failed = False

    if 10 in peaks and 60 in peaks:
        ratio = peaks[60] / peaks[10]
        print("peak RSS, 60 min / 10 min: %.3f (at most 1.20)" % ratio)
        failed = ratio > 1.2

    for minutes, peak in peaks.items():
        if peak >= 300.0:
            print("the %d-minute run used %.1f MB (limit 300 MB)" % (minutes, peak))
            failed = True

    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
