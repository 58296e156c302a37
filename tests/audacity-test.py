#!/usr/bin/env python3
"""The LV2 bundle in Audacity (Debian 12's 3.2.4, which has LV2 but no VST3), as the README has a
user clean a mono and a stereo voice track: the bundle in ~/.lv2, the plug-in that matches the
track applied to all of it, then the plug-in's delay deleted from the front of the track.

Audacity runs headless on a private Xvfb display with its own home folder, and is driven through
its scripting pipe (mod-script-pipe). It registers new plug-ins at its next start in a checking
child that also loads the scripting module and replaces the pipes, so it is started once with the
module off to register the bundle, then again with it on. The mono track is cleaned at the
plug-in's defaults, the stereo one with other settings from a user preset (Audacity ignores LV2
parameter values given in a script, but applies a preset named there). The cleaned tracks must
come out at the level of the VST3 module's output (ombrix-render with the same settings) and as
clean, measured as SI-SDR against the voice in the input, each within 0.1 dB; and lined up as the
README says, they must be the VST3's output itself but for Audacity's dither (SI-SDR against it
of 40 dB or more).

    audacity-test.py SOURCE_DIR LV2_BUNDLE RENDER_TOOL WORK_DIR
"""
import array
import base64
import math
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import wave

RATE = 48000
SECONDS = 8
TOLERANCE_DB = 0.1
SAME_AUDIO_DB = 40.0
PIPE_TO = "/tmp/audacity_script_pipe.to.%d" % os.getuid()
PIPE_FROM = "/tmp/audacity_script_pipe.from.%d" % os.getuid()
SCRIPT_MODULE = "/usr/lib/audacity/modules/mod-script-pipe.so"

source_dir, bundle, render_tool, work = sys.argv[1:5]
home = os.path.join(work, "home")
config_dir = os.path.join(home, ".config", "audacity")
audio_dir = os.path.join(work, "audio")
temp_dir = os.path.join(work, "audacity-temp")
processes = []


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def read_wav(path):
    with wave.open(path, "rb") as f:
        assert f.getsampwidth() == 2 and f.getframerate() == RATE, path
        channels = f.getnchannels()
        samples = array.array("h", f.readframes(f.getnframes()))
    return [[s / 32768.0 for s in samples[c::channels]] for c in range(channels)]


def write_wav(path, channels):
    interleaved = array.array("h", (max(-32768, min(32767, round(v * 32768.0)))
                                    for frame in zip(*channels) for v in frame))
    with wave.open(path, "wb") as f:
        f.setnchannels(len(channels))
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(interleaved.tobytes())


def level_db(channels, length):
    energy = sum(v * v for channel in channels for v in channel[:length])
    return 10.0 * math.log10(energy / (length * len(channels)))


def si_sdr_db(estimate, target):
    scale = sum(e * t for e, t in zip(estimate, target)) / sum(t * t for t in target)
    signal_energy = sum((scale * t) ** 2 for t in target)
    error_energy = sum((e - scale * t) ** 2 for e, t in zip(estimate, target))
    return 10.0 * math.log10(signal_energy / error_energy)


def channel_mean(channels, length):
    return [sum(frame) / len(channels) for frame in zip(*(c[:length] for c in channels))]


def readme_latency():
    """The delay the README's Latency table gives for 48 kHz: what a user deletes."""
    with open(os.path.join(source_dir, "README.md")) as f:
        found = re.search(r"^\| 48 kHz \| (\d+) samples", f.read(), re.MULTILINE)
    if not found:
        fail("the README's Latency table has no row for 48 kHz")
    return int(found.group(1))


def start_xvfb():
    """A display of our own, well above the ones other tests and desktops use."""
    for number in range(93, 200):
        if os.path.exists("/tmp/.X%d-lock" % number):
            continue
        xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if xvfb.poll() is not None:
                break
            if os.path.exists("/tmp/.X11-unix/X%d" % number):
                processes.append(xvfb)
                return ":%d" % number
            time.sleep(0.05)
        if xvfb.poll() is None:
            xvfb.kill()
        xvfb.wait()
    fail("no Xvfb display could be started")


def write_config(script_module_on):
    """A fresh configuration: no welcome dialog, no question when quitting, a private temporary
    folder (so that no project of an earlier run is offered for recovery), and the scripting
    module on or off."""
    shutil.rmtree(temp_dir, ignore_errors=True)
    os.makedirs(temp_dir)
    module_time = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(os.path.getmtime(SCRIPT_MODULE)))
    with open(os.path.join(config_dir, "audacity.cfg"), "w") as f:
        f.write("PrefsVersion=1.1.1r1\n"
                "[GUI]\nShowSplashScreen=0\nEmptyCanBeDirty=0\n"
                "[Version]\nMajor=3\nMinor=2\nMicro=4\n"
                "[Directories]\nTempDir=%s\n"
                "[Module]\nmod-script-pipe=%d\n"
                "[ModulePath]\nmod-script-pipe=%s\n"
                "[ModuleDateTime]\nmod-script-pipe=%s\n"
                % (temp_dir, 1 if script_module_on else 0, SCRIPT_MODULE, module_time))


def start_audacity(display, log_name):
    environment = dict(os.environ, HOME=home, DISPLAY=display,
                       XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local", "share"))
    environment.pop("LV2_PATH", None)
    log = open(os.path.join(work, log_name), "w")
    audacity = subprocess.Popen(["audacity"], env=environment, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
    processes.append(audacity)
    return audacity


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class ScriptPipe:
    def __init__(self, audacity):
        for _ in range(600):
            if os.path.exists(PIPE_TO) and os.path.exists(PIPE_FROM):
                break
            if audacity.poll() is not None:
                fail("Audacity ended before it opened its scripting pipe")
            time.sleep(0.1)
        else:
            fail("Audacity opened no scripting pipe in 60 s")
        self.to = open(PIPE_TO, "w")
        self.reply_fd = os.open(PIPE_FROM, os.O_RDONLY)
        self.pending = b""

    def __call__(self, command, timeout=120):
        print("> " + command, flush=True)
        self.to.write(command + "\n")
        self.to.flush()
        deadline = time.time() + timeout
        while b"BatchCommand finished:" not in self.pending:
            ready, _, _ = select.select([self.reply_fd], [], [], max(0.0, deadline - time.time()))
            if not ready:
                fail("Audacity did not answer '%s' in %d s (a dialog may be open)" % (command, timeout))
            chunk = os.read(self.reply_fd, 65536)
            if not chunk:
                fail("Audacity closed its scripting pipe during '%s'" % command)
            self.pending += chunk
        reply, _, rest = self.pending.partition(b"BatchCommand finished:")
        status, _, self.pending = rest.partition(b"\n")
        if status.strip() != b"OK":
            fail("'%s' failed: %s" % (command, (reply + status).decode(errors="replace")))
        return reply.decode(errors="replace")


def register_plugins(display):
    write_config(script_module_on=False)
    audacity = start_audacity(display, "audacity-register.log")
    registry = os.path.join(config_dir, "pluginregistry.cfg")
    for _ in range(1200):
        if os.path.exists(registry):
            with open(registry, errors="replace") as f:
                text = f.read()
            if "Ombrix Noise Suppressor Mono" in text and re.search(r"Ombrix Noise Suppressor\b(?! Mono)", text):
                break
        if audacity.poll() is not None:
            fail("Audacity ended while registering the plug-ins")
        time.sleep(0.1)
    else:
        fail("Audacity did not register both plug-ins in 120 s (log: %s)" % os.path.join(work, "audacity-register.log"))
    time.sleep(1)
    stop(audacity)


def add_user_preset(plugin_name, preset, parameters):
    """A user preset of the effect, as Audacity saves one: every input port by its name, in range."""
    group = base64.b64encode(("Effect_LV2_Tessaly_" + plugin_name).encode()).decode().replace("=", "\\=")
    values = " ".join('%s="%s"' % item for item in sorted(parameters.items()))
    with open(os.path.join(config_dir, "pluginsettings.cfg"), "a") as f:
        f.write("[pluginsettings/base64\\:%s/private/UserPresets/%s]\nParameters=%s\n" % (group, preset, values))


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(config_dir)
    os.makedirs(audio_dir)
    # Where the README puts the bundle for Audacity: ~/.lv2, as `cmake --install` does.
    shutil.copytree(bundle, os.path.join(home, ".lv2", os.path.basename(bundle.rstrip("/"))))
    latency = readme_latency()

    voice = read_wav(os.path.join(source_dir, "tests/data/speech/allison_demo-abouttotry.wav"))[0][: SECONDS * RATE]
    noise = read_wav(os.path.join(source_dir, "tests/data/noise/machine_sonicpi_loop_3d_printer.wav"))[0]
    noise_at = lambda i: noise[i % len(noise)]
    # The effect's name in the menu and in scripts, the preset (None for the defaults) and the
    # same settings for ombrix-render, and the track.
    tracks = {
        "mono": ("Ombrix Noise Suppressor Mono", "OmbrixNoiseSuppressorMono", None, [],
                 [[0.8 * v + 0.3 * noise_at(i) for i, v in enumerate(voice)]]),
        "stereo": ("Ombrix Noise Suppressor", "OmbrixNoiseSuppressor", "Harder",
                   ["--clean", "80", "--speed", "50", "--filter", "150"],
                   [[0.8 * v + 0.3 * noise_at(i) for i, v in enumerate(voice)],
                    [0.6 * v + 0.3 * noise_at(i + 50000) for i, v in enumerate(voice)]]),
    }

    display = start_xvfb()
    register_plugins(display)
    add_user_preset("Ombrix Noise Suppressor", "Harder", {"Clean": 80, "Speed": 50, "Filter": 150, "Mono": 1,
                                                          "Enabled": 1, "Free_Wheeling": 0})

    for stale in (PIPE_TO, PIPE_FROM):
        if os.path.exists(stale):
            os.unlink(stale)
    write_config(script_module_on=True)
    audacity = start_audacity(display, "audacity.log")
    script = ScriptPipe(audacity)

    failed = False
    for name, (plugin_name, effect, preset, render_options, channels) in tracks.items():
        noisy = os.path.join(audio_dir, name + ".wav")
        cleaned = os.path.join(audio_dir, name + "-audacity.wav")
        reference = os.path.join(audio_dir, name + "-vst3.wav")
        write_wav(noisy, channels)
        # On our display too: JUCE connects to one in every process, to :0 when DISPLAY is unset.
        subprocess.run([render_tool, noisy, reference, "--quiet"] + render_options, check=True,
                       env=dict(os.environ, DISPLAY=display))

        script("Import2: Filename=" + noisy)
        script("SelectAll:")
        script(effect + (': Use_Preset="User Preset:%s"' % preset if preset else ":"))
        # The README's lining up: delete the delay from the front of the cleaned track.
        script("SelectTime: Start=0 End=%r RelativeTo=ProjectStart" % (latency / RATE))
        script("Delete:")
        script("SelectAll:")
        script("Export2: Filename=%s NumChannels=%d" % (cleaned, len(channels)))
        script("SelectAll:")
        script("RemoveTracks:")

        output = read_wav(cleaned)
        expected = read_wav(reference)
        length = len(output[0])
        if len(output) != len(channels) or length != len(voice) - latency:
            fail("%s: Audacity wrote %d channel(s) of %d samples, not %d of %d"
                 % (name, len(output), length, len(channels), len(voice) - latency))

        level_difference = level_db(output, length) - level_db(expected, length)
        target = voice[:length]
        sdr_difference = si_sdr_db(channel_mean(output, length), target) - si_sdr_db(channel_mean(expected, length), target)
        sameness = min(si_sdr_db(output[c], expected[c][:length]) for c in range(len(output)))
        print("[ figures  ] Audacity, %s track, %s at %s: level %.2f dB (VST3 %.2f dB), SI-SDR against the voice "
              "%.2f dB (VST3 %.2f dB), against the VST3's output %.1f dB"
              % (name, plugin_name, "preset " + preset if preset else "its defaults", level_db(output, length),
                 level_db(expected, length), si_sdr_db(channel_mean(output, length), target),
                 si_sdr_db(channel_mean(expected, length), target), sameness), flush=True)
        if abs(level_difference) > TOLERANCE_DB or abs(sdr_difference) > TOLERANCE_DB or sameness < SAME_AUDIO_DB:
            print("FAIL: %s track: level differs by %.2f dB, SI-SDR by %.2f dB, SI-SDR against the VST3's output "
                  "is %.1f dB" % (name, level_difference, sdr_difference, sameness), file=sys.stderr)
            failed = True

    script("Exit:")
    audacity.wait(30)
    if failed:
        sys.exit(1)
    print("Audacity: mono and stereo tracks cleaned at the VST3's level and sound")


try:
    main()
finally:
    for process in reversed(processes):
        stop(process)
