// The command-line contract of ombrix-render, run as a user would run it.

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_graphics/juce_graphics.h>

#include <sndfile.h>

#include <map>

#include "ParameterTable.h"
#include "WavFile.h"

namespace
{
    // The result of one run of a child process. The defaults remain when the process could not be
    // started.
    struct ToolResult
    {
        // Stays -1 if the process never started, so every test that expects 0, 1 or 2 fails
        // visibly.
        int exitCode = -1;
        juce::String output;    // stdout and stderr together
    };

    // Runs a command without a shell and returns its exit code and everything it printed. All
    // output is read before waiting for the exit, and the wait is capped at two minutes. A failed
    // start returns an empty result with exit code -1.
    ToolResult runProcess (const juce::StringArray& command)
    {
        juce::ChildProcess process;

        if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return {};

        ToolResult result;
        result.output = process.readAllProcessOutput();
        process.waitForProcessToFinish (120000);
        result.exitCode = (int) process.getExitCode();
        return result;
    }

    // The tool's path comes first and each argument is passed as its own argv entry, so paths with
    // spaces need no quoting.
    ToolResult runTool (const juce::StringArray& args)
    {
        juce::StringArray command { OMBRIX_RENDER_TOOL };
        command.addArray (args);
        return runProcess (command);
    }

    // A shell command line, for pipelines; TOOL in it stands for the tool's path.
    ToolResult runShell (const juce::String& commandLine)
    {
        // pipefail gives a pipeline the status of its last failing command, not just that of its
        // final one, so a failure of the tool in the middle of a pipe is seen. Every occurrence of
        // TOOL is replaced, so that word must not appear anywhere else in the line.
        return runProcess ({ "/bin/bash", "-o", "pipefail", "-c", commandLine.replace ("TOOL", juce::String (OMBRIX_RENDER_TOOL).quoted ('\'')) });
    }

    // The whole file, for comparing outputs bit for bit. A missing file gives an empty block.
    juce::MemoryBlock fileBytes (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return bytes;
    }

    // Writes a WAV with JUCE's own writer at the given bit depth. The writer flushes and closes
    // the file when it is destroyed at the end of the function.
    void writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, int bits)
    {
        // Deleted first, so that the new file does not keep bytes from an earlier one.
        file.deleteFile();
        juce::WavAudioFormat wav;
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate,
                                                                              (unsigned int) audio.getNumChannels(), bits, {}, 0));
        // On failure the function returns here, and the unique_ptr still frees the stream. On
        // success the writer owns the stream, which is why the pointer is released next.
        ASSERT_NE (writer, nullptr);
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    // Any format libsndfile knows, written and read as its own tools would.
    void writeSound (const juce::File& file, const juce::AudioBuffer<float>& audio, int sampleRate, int format)
    {
        // The format word picks both the container and the sample encoding, for example
        // SF_FORMAT_FLAC | SF_FORMAT_PCM_16.
        SF_INFO info {};
        info.samplerate = sampleRate;
        info.channels = audio.getNumChannels();
        info.format = format;
        auto* sound = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
        // sf_strerror with a null handle reports why the last sf_open failed.
        ASSERT_NE (sound, nullptr) << file.getFileName() << ": " << sf_strerror (nullptr);

        // libsndfile takes frames interleaved: sample c of frame i goes to i * channels + c, so in
        // stereo the right sample of frame 3 sits at index 7.
        std::vector<float> interleaved ((size_t) (audio.getNumSamples() * audio.getNumChannels()));

        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int c = 0; c < audio.getNumChannels(); ++c)
                interleaved[(size_t) (i * audio.getNumChannels() + c)] = audio.getSample (c, i);

        // libsndfile counts in frames, not in samples, so the whole buffer must be accepted.
        EXPECT_EQ (sf_writef_float (sound, interleaved.data(), audio.getNumSamples()), audio.getNumSamples());
        // Closing finishes the header with the final length.
        sf_close (sound);
    }

    // A decoded file: libsndfile's description of it (format, rate, channels, declared frames) and
    // its samples.
    struct Sound
    {
        SF_INFO info {};
        juce::AudioBuffer<float> audio;
    };

    // Reads any file libsndfile can open and turns it back into channels. If the file cannot be
    // opened, the buffer stays empty.
    Sound readSound (const juce::File& file)
    {
        Sound result;
        auto* sound = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &result.info);

        if (sound == nullptr)
            return result;

        std::vector<float> interleaved ((size_t) (result.info.frames * result.info.channels));
        // This may be fewer frames than the header declares, so the buffer is sized by what was
        // actually read.
        const auto frames = (int) sf_readf_float (sound, interleaved.data(), result.info.frames);
        sf_close (sound);

        result.audio.setSize (result.info.channels, frames);

        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < result.info.channels; ++c)
                result.audio.setSample (c, i, interleaved[(size_t) (i * result.info.channels + c)]);

        return result;
    }

    // Small fixtures cut from the real recordings: speech over machine noise.
    class RenderTool : public ::testing::Test
    {
    protected:
        // Writes the shared fixtures once for the whole suite, into a fresh temporary folder. The
        // stereo file mixes speech with noise at different weights per channel, and uses a
        // 5000-sample noise offset on the right, so the two channels differ.
        static void SetUpTestSuite()
        {
            // A unique path that does not yet exist, which is then made a folder.
            folder = juce::File::createTempFile ("ombrix-render-test");
            folder.createDirectory();

            const auto speech = wavfile::read (juce::File (OMBRIX_TEST_DATA_DIR "/speech/allison_demo-abouttotry.wav"));
            const auto noise = wavfile::read (juce::File (OMBRIX_TEST_DATA_DIR "/noise/machine_sonicpi_loop_3d_printer.wav"));
            // 72000 frames: 1.5 s at 48 kHz. The speech is read from 24000 samples in.
            const auto length = 72000;

            juce::AudioBuffer<float> stereo (2, length);

            for (int i = 0; i < length; ++i)
            {
                const auto voice = speech.getSample (0, i + 24000);
                stereo.setSample (0, i, 0.8f * voice + 0.1f * noise.getSample (0, i));
                stereo.setSample (1, i, 0.3f * voice + 0.2f * noise.getSample (0, i + 5000));
            }

            // 70766 frames: not a multiple of any block size, so the tool's handling of a last
            // partial block is exercised. The same mono audio is written at two different rates.
            juce::AudioBuffer<float> mono (1, length - 1234);
            mono.copyFrom (0, 0, stereo, 0, 0, mono.getNumSamples());

            writeWav (folder.getChildFile ("stereo24.wav"), stereo, 48000.0, 24);
            writeWav (folder.getChildFile ("mono16.wav"), mono, 44100.0, 16);
            writeWav (folder.getChildFile ("float32.wav"), mono, 96000.0, 32);

            // Silent three-channel audio, for the tool's refusal of channel counts it cannot
            // process.
            juce::AudioBuffer<float> threeChannels (3, 4800);
            threeChannels.clear();
            writeWav (folder.getChildFile ("three.wav"), threeChannels, 48000.0, 16);
            folder.getChildFile ("bad.wav").replaceWithText ("this is not a WAV file");
            // FLAC is written with libsndfile, since JUCE's WAV writer cannot make it.
            writeSound (folder.getChildFile ("mono16.flac"), mono, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        }

        static void TearDownTestSuite()
        {
            folder.deleteRecursively();
        }

        // The full path of a fixture or output in the suite's folder.
        static juce::String path (const char* name)       { return folder.getChildFile (name).getFullPathName(); }

        // Shared by every test in the suite. Tests write outputs under names of their own, so that
        // they do not disturb each other's files.
        static inline juce::File folder;
    };
}

// The help text must name each option with its range and its default. Its exit code is 0, as for
// any successful run.
TEST_F (RenderTool, HelpListsEveryOptionWithRangeAndDefault)
{
    const auto result = runTool ({ "--help" });
    EXPECT_EQ (result.exitCode, 0);

    for (const auto* expected : { "--clean 0..100", "(default 60)", "--speed 0..100", "(default 100)",
                                  "--filter 20..500", "(default 120)", "--mono on|off", "(default on)",
                                  "--block 1..8192", "(default 512)", "--jobs", "--force", "--plot", "--quiet",
                                  "-o, --output-dir" })
        EXPECT_TRUE (result.output.contains (expected)) << expected;
}

// Every usage error exits with 2, on one line, naming the offending option or the missing
// operands. For example, "--shard 2/2" fails because the index must be below the count, and a
// plain "1" lacks the count.
TEST_F (RenderTool, BadOptionsAreRefusedByName)
{
    const auto in = path ("mono16.wav");
    const auto out = path ("never-written.wav");

    struct Case
    {
        juce::StringArray args;
        const char* named;
    };

    const Case cases[] {
        { { in, out, "--clean", "101" },   "--clean" },
        { { in, out, "--speed", "-1" },    "--speed" },
        { { in, out, "--filter", "10" },   "--filter" },
        { { in, out, "--filter", "abc" },  "--filter" },
        { { in, out, "--mono", "maybe" },  "--mono" },
        { { in, out, "--block", "0" },     "--block" },
        { { in, out, "--block", "1.5" },   "--block" },
        { { in, out, "--jobs", "0" },      "--jobs" },
        { { in, out, "--bogus", "1" },     "--bogus" },
        { { in, out, "--clean" },          "--clean" },
        { { in },                          "IN OUT" },
        { { in, "-o", path ("x"), "--shard", "2/2" },  "--shard" },
        { { in, "-o", path ("x"), "--shard", "1" },    "--shard" },
        { { in, out, "--shard", "0/2" },               "--shard needs -o" },
        { { "-o", path ("x"), "--from", path ("no-such-list") }, "--from" },
        { { in, "-o", path ("x"), "--root", path ("elsewhere") }, "is not below --root" },
        { { in, in, "-o", path ("x"), "--plot", path ("p.png") }, "--plot" },
    };

    for (const auto& c : cases)
    {
        const auto result = runTool (c.args);
        EXPECT_EQ (result.exitCode, 2) << c.args.joinIntoString (" ");
        EXPECT_TRUE (result.output.contains (c.named)) << result.output;
        // Trimmed output without a newline means exactly one line of message.
        EXPECT_EQ (result.output.trim().indexOf ("\n"), -1) << "one line: " << result.output;
    }

    // The output named in most cases must never have been created by any of the refused runs.
    EXPECT_FALSE (juce::File (out).exists());
}

// For each fixture, a run with the default settings except --mono off must keep the rate, channel
// count, bit depth, float-or-integer encoding and exact length. --quiet must print nothing at all.
TEST_F (RenderTool, OutputKeepsLengthRateChannelsAndFormat)
{
    for (const auto* name : { "stereo24.wav", "mono16.wav", "float32.wav" })
    {
        SCOPED_TRACE (name);
        const auto out = folder.getChildFile (juce::String ("clean-") + name);
        const auto result = runTool ({ path (name), out.getFullPathName(), "--mono", "off", "--quiet" });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        EXPECT_TRUE (result.output.isEmpty()) << "--quiet prints nothing: " << result.output;

        juce::AudioFormatReader* inDetails = nullptr;
        juce::AudioFormatReader* outDetails = nullptr;
        const auto input = wavfile::read (folder.getChildFile (name), &inDetails);
        const auto output = wavfile::read (out, &outDetails);
        // The readers are owned before the first ASSERT, so that they are freed even if it returns
        // early.
        std::unique_ptr<juce::AudioFormatReader> ownIn (inDetails), ownOut (outDetails);
        ASSERT_NE (outDetails, nullptr);

        EXPECT_EQ (outDetails->sampleRate, inDetails->sampleRate);
        EXPECT_EQ (outDetails->numChannels, inDetails->numChannels);
        EXPECT_EQ (outDetails->bitsPerSample, inDetails->bitsPerSample);
        EXPECT_EQ (outDetails->usesFloatingPointData, inDetails->usesFloatingPointData);
        EXPECT_EQ (outDetails->lengthInSamples, inDetails->lengthInSamples);
        // An RMS above 0.01 on channel 0 shows that the output is not silence.
        EXPECT_GT (output.getRMSLevel (0, 0, output.getNumSamples()), 0.01f) << "speech comes through";
    }
}

// Converts between container formats, following the output's extension, and checks that rate,
// channels and length survive. The expected formats show the depth rules: depth is kept where the
// container allows it, 32-bit PCM becomes 24-bit in FLAC, and lossy inputs (Vorbis, MP3) become
// 24-bit PCM.
TEST_F (RenderTool, FormatPairsKeepRateChannelsLengthAndDepth)
{
    // The first 36000 frames of the stereo fixture.
    juce::AudioBuffer<float> voice (2, 36000);
    const auto source = wavfile::read (folder.getChildFile ("stereo24.wav"));

    for (int c = 0; c < 2; ++c)
        voice.copyFrom (c, 0, source, c, 0, voice.getNumSamples());

    // 777 frames shorter, so that mono inputs have a length of their own.
    juce::AudioBuffer<float> monoVoice (1, voice.getNumSamples() - 777);
    monoVoice.copyFrom (0, 0, voice, 0, 0, monoVoice.getNumSamples());

    // How the tool gets its input: the file's name, a shell's process substitution, a named FIFO.
    enum class Feed { file, pipe, fifo };

    struct Case
    {
        const char* in;
        int inFormat;
        bool stereo;
        int rate;
        const char* out;
        int expectedOutFormat;
        // Cases that omit it feed the tool by file name.
        Feed feed = Feed::file;
    };

    const Case cases[] {
        { "in16.wav",    SF_FORMAT_WAV | SF_FORMAT_PCM_16,    false, 44100, "out16.flac",    SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        { "in24.wav",    SF_FORMAT_WAV | SF_FORMAT_PCM_24,    true,  48000, "out24.aiff",    SF_FORMAT_AIFF | SF_FORMAT_PCM_24 },
        { "in32.wav",    SF_FORMAT_WAV | SF_FORMAT_PCM_32,    true,  48000, "out32.wav",     SF_FORMAT_WAV | SF_FORMAT_PCM_32 },
        { "in32.wav",    SF_FORMAT_WAV | SF_FORMAT_PCM_32,    true,  48000, "out32.flac",    SF_FORMAT_FLAC | SF_FORMAT_PCM_24 },
        { "inf.wav",     SF_FORMAT_WAV | SF_FORMAT_FLOAT,     false, 96000, "outf.aiff",     SF_FORMAT_AIFF | SF_FORMAT_FLOAT },
        { "in16.aiff",   SF_FORMAT_AIFF | SF_FORMAT_PCM_16,   true,  22050, "outa.wav",      SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "in24.flac",   SF_FORMAT_FLAC | SF_FORMAT_PCM_24,   true,  48000, "outf24.flac",   SF_FORMAT_FLAC | SF_FORMAT_PCM_24 },
        { "in16.flac",   SF_FORMAT_FLAC | SF_FORMAT_PCM_16,   false, 32000, "outv.ogg",      SF_FORMAT_OGG | SF_FORMAT_VORBIS },
        { "inv.ogg",     SF_FORMAT_OGG | SF_FORMAT_VORBIS,    true,  44100, "outv.wav",      SF_FORMAT_WAV | SF_FORMAT_PCM_24 },
        { "in.mp3",      SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true, 44100, "outm.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24 },
        { "in24.wav",    SF_FORMAT_WAV | SF_FORMAT_PCM_24,    true,  48000, "out24-pipe.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, Feed::pipe },
        { "in16.aiff",   SF_FORMAT_AIFF | SF_FORMAT_PCM_16,   true,  22050, "outa-fifo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, Feed::fifo },
        { "inv.ogg",     SF_FORMAT_OGG | SF_FORMAT_VORBIS,    true,  44100, "outv-pipe.wav",  SF_FORMAT_WAV | SF_FORMAT_PCM_24, Feed::pipe },
        { "in.mp3",      SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true, 44100, "outm-fifo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, Feed::fifo },
    };

    for (const auto& c : cases)
    {
        const auto in = folder.getChildFile (c.in);
        const auto out = folder.getChildFile (c.out);
        SCOPED_TRACE (juce::String (c.in) + " -> " + c.out);

        // Inputs are written only the first time, since several cases share one input file.
        if (! in.existsAsFile())
            writeSound (in, c.stereo ? voice : monoVoice, c.rate, c.inFormat);

        // The decoded input, not the audio written into it, is the reference, so the length of a
        // lossy file is compared as the decoder reads it.
        const auto input = readSound (in);
        ASSERT_GT (input.info.frames, 0);

        const auto quotedIn = in.getFullPathName().quoted ('\'');
        const auto fifo = folder.getChildFile ("feed-fifo").getFullPathName().quoted ('\'');
        const auto tool = " " + out.getFullPathName().quoted ('\'') + " --mono off --quiet --force";
        // A process substitution hands the tool a /dev/fd path. For a FIFO, the feeder runs in the
        // background, and the tool's status is saved so that the FIFO is removed and that status
        // still becomes the shell's exit code.
        const auto result = c.feed == Feed::pipe ? runShell ("TOOL <(cat " + quotedIn + ")" + tool)
                          : c.feed == Feed::fifo ? runShell ("rm -f " + fifo + " && mkfifo " + fifo + " && { cat " + quotedIn + " > " + fifo
                                                             + " & } && TOOL " + fifo + tool + "; status=$?; rm " + fifo + "; exit $status")
                                                 : runTool ({ in.getFullPathName(), out.getFullPathName(), "--mono", "off", "--quiet", "--force" });
        ASSERT_EQ (result.exitCode, 0) << result.output;

        const auto output = readSound (out);
        // Printed in hex on failure, since the format word combines container and encoding bits.
        EXPECT_EQ (output.info.format, c.expectedOutFormat) << std::hex << output.info.format;
        EXPECT_EQ (output.info.samplerate, input.info.samplerate);
        EXPECT_EQ (output.info.channels, input.info.channels);
        EXPECT_EQ (output.audio.getNumSamples(), input.audio.getNumSamples());
        EXPECT_GT (output.audio.getRMSLevel (0, 0, output.audio.getNumSamples()), 0.01f) << "speech comes through";
    }
}

// Each refusal prints one line naming the problem. Exit code 2 means a misuse, 1 a bad input or a
// failed write. No output file and no hidden *.partial file may remain in the folder.
TEST_F (RenderTool, RefusalsNameTheProblemAndLeaveNoOutput)
{
    // Paths are single-quoted for the shell.
    const auto quoted = [] (const char* name) { return path (name).quoted ('\''); };

    struct Case
    {
        juce::String commandLine, output;
        int exitCode;
        const char* named;
    };

    // "-" is stdin or stdout. Cases cover an output format that cannot be written, an input that
    // is not audio, input cut short both on a pipe and in a file, a reader that stops after 1000
    // bytes, stdin combined with -o, FLAC through a pipe, and a stop signal.
    const Case cases[] {
        { "TOOL " + quoted ("mono16.wav") + " " + quoted ("out.mp3"), "out.mp3", 2, "cannot write MP3 files (out.mp3)" },
        { "TOOL " + quoted ("mono16.wav") + " " + quoted ("out.xyz"), "out.xyz", 2, "cannot write .xyz files (out.xyz)" },
        { "TOOL " + quoted ("bad.wav") + " " + quoted ("out-bad.wav"), "out-bad.wav", 1, "bad.wav: not a readable audio file" },
        { "head -c 30000 " + quoted ("stereo24.wav") + " | TOOL - " + quoted ("out-cut.flac"), "out-cut.flac", 1,
          "truncated: the audio ends after 4982 of the 72000 frames its header declares" },
        { "head -c 30000 " + quoted ("stereo24.wav") + " > " + quoted ("cut.wav") + " && TOOL " + quoted ("cut.wav") + " " + quoted ("out-cut.wav"),
          "out-cut.wav", 1, "cut.wav: truncated: the audio ends after 4982 of the 72000 frames its header declares" },
        { "TOOL " + quoted ("stereo24.wav") + " - | head -c 1000 > /dev/null", "-", 1, "the reading end of the pipe was closed" },
        { "TOOL - - < " + quoted ("stereo24.wav") + " -o " + quoted ("dir"), "dir", 2, "standard input (-)" },
        { "TOOL <(cat " + quoted ("mono16.flac") + ") " + quoted ("out-flac.wav"), "out-flac.wav", 1,
          "): a pipe or FIFO can carry WAV, AIFF, Ogg Vorbis, Ogg Opus and MP3 (FLAC only from a file)" },
        // Stopped while the output is half written: the feeder pauses until the tool is killed.
        { "cd " + folder.getFullPathName().quoted ('\'') + " && mkfifo feed && "
          "{ { head -c 100000 stereo24.wav; exec sleep 60; } > feed 2> /dev/null & feeder=$!; "
          "TOOL - out-killed.wav < feed 2> killed.txt & tool=$!; "
          "for i in $(seq 300); do [ -f .out-killed.wav.partial ] && break; sleep 0.1; done; "
          "kill -TERM $tool; wait $tool; echo \"killed: $? $(cat killed.txt)\"; kill $feeder; rm feed killed.txt; }",
          "out-killed.wav", 0, "killed: 75 ombrix-render: interrupted" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.commandLine);
        const auto result = runShell (c.commandLine);
        EXPECT_EQ (result.exitCode, c.exitCode) << result.output;
        EXPECT_EQ (result.output.trim().indexOf ("\n"), -1) << "one line: " << result.output;
        EXPECT_TRUE (result.output.contains (c.named)) << result.output;
        // For the case writing to "-" this checks that no file named "-" was made.
        EXPECT_FALSE (folder.getChildFile (c.output).exists());
        // A hidden "*.partial" file is where an output is written before it is complete. None may
        // be left after any refusal.
        EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, "*.partial").size(), 0);
    }
}

// Streams stdin to stdout, and the result must match, sample for sample, a file-to-file run of the
// same input with the same settings.
TEST_F (RenderTool, CleansInTheMiddleOfAShellPipeline)
{
    // The first second goes in, then the feeder waits until cleaned audio has come out the
    // other end: the tool streams rather than waiting for the end of its input.
    const auto in = folder.getChildFile ("stereo24.wav");
    const auto piped = folder.getChildFile ("piped.wav");
    const auto fileToFile = folder.getChildFile ("file-to-file.wav");
    const auto flag = folder.getChildFile ("output-started");
    // 44 bytes counted for the header plus one second of 48 kHz stereo at 3 bytes per sample:
    // 288044 bytes.
    const auto firstPart = 44 + 48000 * 2 * 3;
    // The same count for a tenth of a second: 28844 bytes. The flag file is touched once that much
    // output has been received.
    const auto outputBeforeRest = 44 + 4800 * 2 * 3;

    // The reference run, with the default settings, the same as those of the pipeline.
    ASSERT_EQ (runTool ({ in.getFullPathName(), fileToFile.getFullPathName(), "--quiet", "--force" }).exitCode, 0);

    const auto q = [] (const juce::File& f) { return f.getFullPathName().quoted ('\'') + " "; };
    // The feeder waits up to 1200 × 0.1 s for the flag. tail -c + counts from 1, so firstPart + 1
    // resumes at exactly the byte where head stopped. dd with bs=1 takes exactly the counted bytes
    // from the pipe before cat appends the rest. q adds a trailing space, which the "[ -f ... ]"
    // tests rely on.
    const auto result = runShell ("{ head -c " + juce::String (firstPart) + " " + q (in) + "; "
                                  "for i in $(seq 1200); do [ -f " + q (flag) + "] && break; sleep 0.1; done; "
                                  "[ -f " + q (flag) + "] || echo 'no output while the input paused' >&2; "
                                  "tail -c +" + juce::String (firstPart + 1) + " " + q (in) + "; } "
                                  "| TOOL - - "
                                  "| { dd bs=1 count=" + juce::String (outputBeforeRest) + " of=" + q (piped) + "2>/dev/null; touch " + q (flag) + "; cat >> " + q (piped) + "; }");

    EXPECT_EQ (result.exitCode, 0) << result.output;
    EXPECT_FALSE (result.output.contains ("no output while the input paused")) << result.output;
    // Standard output carries the audio, so the summary must go to standard error.
    EXPECT_TRUE (result.output.contains ("dBFS RMS")) << "the summary goes to standard error: " << result.output;

    const auto expected = readSound (fileToFile);
    const auto got = readSound (piped);
    // The piped output keeps the input's 24-bit WAV format and 48 kHz rate.
    EXPECT_EQ (got.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ (got.info.samplerate, 48000);
    ASSERT_EQ (got.audio.getNumSamples(), expected.audio.getNumSamples());
    ASSERT_EQ (got.audio.getNumChannels(), expected.audio.getNumChannels());

    for (int c = 0; c < got.audio.getNumChannels(); ++c)
        for (int i = 0; i < got.audio.getNumSamples(); ++i)
            ASSERT_EQ (got.audio.getSample (c, i), expected.audio.getSample (c, i)) << c << ", " << i;
}

// With --mono on, a stereo input must come out as two exactly equal channels.
TEST_F (RenderTool, MonoOnGivesIdenticalChannels)
{
    const auto out = folder.getChildFile ("mono-on.wav");
    ASSERT_EQ (runTool ({ path ("stereo24.wav"), out.getFullPathName(), "--mono", "on", "--quiet" }).exitCode, 0);
    const auto output = wavfile::read (out);
    ASSERT_EQ (output.getNumChannels(), 2);

    for (int i = 0; i < output.getNumSamples(); ++i)
        ASSERT_EQ (output.getSample (0, i), output.getSample (1, i)) << i;
}

// A batch with bad, unsupported and missing inputs among good ones. The good ones are still
// written, each failure is named on its own line, and the run exits with 1.
TEST_F (RenderTool, ManyFilesOneBad)
{
    const auto outDir = folder.getChildFile ("batch");
    const auto result = runTool ({ path ("mono16.wav"), path ("bad.wav"), path ("three.wav"), path ("stereo24.wav"),
                                   path ("missing.wav"), "-o", outDir.getFullPathName(), "--jobs", "2" });

    EXPECT_EQ (result.exitCode, 1);
    EXPECT_TRUE (outDir.getChildFile ("mono16.wav").existsAsFile());
    EXPECT_TRUE (outDir.getChildFile ("stereo24.wav").existsAsFile());
    EXPECT_FALSE (outDir.getChildFile ("bad.wav").exists());
    EXPECT_TRUE (result.output.contains ("bad.wav: not a readable audio file")) << result.output;
    EXPECT_TRUE (result.output.contains ("three.wav: 3 channels")) << result.output;
    EXPECT_TRUE (result.output.contains ("missing.wav: no such file")) << result.output;

    // One summary line per cleaned file: levels, gate share and speed.
    for (const auto* name : { "mono16.wav ->", "stereo24.wav ->" })
    {
        // The summary line for that input. If the name is not printed, the line is empty and all
        // three checks fail.
        const auto line = result.output.fromFirstOccurrenceOf (name, true, false).upToFirstOccurrenceOf ("\n", false, false);
        EXPECT_TRUE (line.contains ("dBFS RMS, out")) << line;
        EXPECT_TRUE (line.contains ("% of frames passed")) << line;
        EXPECT_TRUE (line.contains ("x real time")) << line;
    }
}

// An existing output is kept, with exit 1 and a hint to use --force, unless --force is given. An
// output that is an input is refused even with --force, whether it is named directly or reached
// through -o pointing at the input's folder.
TEST_F (RenderTool, NeverOverwritesWithoutForceAndNeverAnInput)
{
    const auto out = folder.getChildFile ("once.wav");
    out.replaceWithText ("keep me");

    auto result = runTool ({ path ("mono16.wav"), out.getFullPathName() });
    EXPECT_EQ (result.exitCode, 1);
    EXPECT_TRUE (result.output.contains ("--force")) << result.output;
    EXPECT_EQ (out.loadFileAsString(), "keep me");

    result = runTool ({ path ("mono16.wav"), out.getFullPathName(), "--force", "--quiet" });
    EXPECT_EQ (result.exitCode, 0) << result.output;
    EXPECT_NE (out.loadFileAsString(), "keep me");

    const auto inputBefore = fileBytes (folder.getChildFile ("mono16.wav"));

    for (const auto& args : { juce::StringArray { path ("mono16.wav"), path ("mono16.wav"), "--force" },
                              juce::StringArray { path ("mono16.wav"), "-o", folder.getFullPathName(), "--force" } })
    {
        result = runTool (args);
        EXPECT_EQ (result.exitCode, 1);
        EXPECT_TRUE (result.output.contains ("refusing to overwrite an input")) << result.output;
    }

    // The input's bytes must be unchanged after both refused runs.
    EXPECT_EQ (fileBytes (folder.getChildFile ("mono16.wav")), inputBefore);
}

namespace
{
    // The JSON lines of report files, by input.
    std::map<juce::String, std::vector<juce::var>> reportLines (const juce::Array<juce::File>& reports)
    {
        std::map<juce::String, std::vector<juce::var>> lines;

        for (const auto& report : reports)
        {
            juce::StringArray text;
            report.readLines (text);
            text.removeEmptyStrings();

            for (const auto& line : text)
            {
                const auto parsed = juce::JSON::parse (line);
                EXPECT_TRUE (parsed.isObject()) << line;
                lines[parsed["input"].toString()].push_back (parsed);
            }
        }

        return lines;
    }

    // An archive as people keep one: nested folders, the same names in many of them, mono and
    // stereo, 44.1 and 48 kHz, cut from the fixtures at different places.
    juce::StringArray writeArchive (const juce::File& root, const juce::File& fixtures, int seconds)
    {
        // The name voice.wav repeats in many folders, so that a flat output would collide. Even i
        // gives mono and odd i stereo; i divisible by 3 gives 44.1 kHz. So i = 3,
        // "2020/ep01/guest.wav", is stereo at 44.1 kHz.
        const juce::StringArray names { "2019/ep01/voice.wav", "2019/ep02/voice.wav", "2020/ep01/voice.wav", "2020/ep01/guest.wav",
                                        "2020/ep02/voice.flac", "misc/voice.wav", "intro.wav", "2021/a/b/c/voice.wav",
                                        "2021/voice.wav", "2021/ep01/voice.aiff" };
        const auto stereo = readSound (fixtures.getChildFile ("stereo24.wav")).audio;

        for (int i = 0; i < names.size(); ++i)
        {
            const auto channels = i % 2 == 0 ? 1 : 2;
            const auto rate = i % 3 == 0 ? 44100 : 48000;
            juce::AudioBuffer<float> audio (channels, seconds * rate);

            for (int c = 0; c < channels; ++c)
                for (int n = 0; n < audio.getNumSamples(); ++n)
                    audio.setSample (c, n, stereo.getSample (c, (n + 1000 * i) % stereo.getNumSamples()));

            const auto file = root.getChildFile (names[i]);
            file.getParentDirectory().createDirectory();
            // The format follows the extension, always as 16-bit PCM.
            const auto type = file.hasFileExtension ("flac") ? SF_FORMAT_FLAC : file.hasFileExtension ("aiff") ? SF_FORMAT_AIFF : SF_FORMAT_WAV;
            writeSound (file, audio, rate, type | SF_FORMAT_PCM_16);
        }

        return names;
    }

    // Every file below the folder, searched recursively, hidden temporary files included, except
    // reports and lists.
    juce::Array<juce::File> audioFilesIn (const juce::File& folder)
    {
        auto files = folder.findChildFiles (juce::File::findFiles, true, "*");
        files.removeIf ([] (const juce::File& f) { return f.getFileName().endsWith (".jsonl") || f.getFileName().endsWith (".txt"); });
        return files;
    }
}

// One archive, many batch runs: collisions and duplicates refused, the tree mirrored, shards
// stable, and a run killed with SIGKILL resumed.
TEST_F (RenderTool, ListTreeCollisionShardAndResumeRules)
{
    const auto work = folder.getChildFile ("batch-rules");
    // Emptied first, so that outputs from an earlier run cannot be mistaken for skipped work.
    work.deleteRecursively();
    const auto archive = work.getChildFile ("archive");
    const auto names = writeArchive (archive, folder, 2);
    const auto q = [] (const juce::File& f) { return f.getFullPathName().quoted ('\''); };

    juce::StringArray paths;

    for (const auto& name : names)
        paths.add (archive.getChildFile (name).getFullPathName());

    const auto list = work.getChildFile ("list.txt");
    // Ends with blank lines, which the tool must ignore.
    list.replaceWithText (paths.joinIntoString ("\n") + "\n\n");
    // The common command, ending in -o so that each run appends its own output folder.
    const auto batch = "TOOL --from " + q (list) + " --root " + q (archive) + " --jobs 1 --quiet -o ";

    // Inputs that would write one output are refused before any work, naming both.
    {
        const auto out = work.getChildFile ("flat");
        // Without --root, outputs are flattened to their file names, so paths[0] and paths[1],
        // both voice.wav, collide. The run exits with 2 before writing anything.
        const auto result = runShell ("TOOL --from " + q (list) + " -o " + q (out));
        EXPECT_EQ (result.exitCode, 2);
        EXPECT_TRUE (result.output.contains (paths[0] + " and " + paths[1] + " would both write " + out.getChildFile ("voice.wav").getFullPathName()))
            << result.output;
        // Feeding the list twice must be refused with this one line and nothing else, naming the
        // first path repeated.
        EXPECT_EQ (runShell ("cat " + q (list) + " " + q (list) + " | TOOL --from - --root " + q (archive) + " -o " + q (out)).output.trim(),
                   "ombrix-render: " + paths[0] + " is listed twice (see --help)");
        EXPECT_TRUE (audioFilesIn (out).isEmpty());
    }

    // The tree below the root is mirrored below the output folder, a list from standard input.
    const auto whole = work.getChildFile ("whole");
    {
        // Relative paths from find, against a root of ".", sorted so that the list's order is
        // fixed.
        const auto result = runShell ("cd " + q (archive) + " && find . -type f | sort | TOOL --from - --root . --quiet -o " + q (whole));
        ASSERT_EQ (result.exitCode, 0) << result.output;

        for (const auto& name : names)
            EXPECT_TRUE (whole.getChildFile (name).existsAsFile()) << name;

        // Exactly one output per input and no extra files.
        EXPECT_EQ (audioFilesIn (whole).size(), names.size());
    }

    // Shares are disjoint and cover the list, and files added later never move the others:
    // rerun over finished outputs, each share's report names its members without cleaning them.
    juce::StringArray longerList (paths);

    // Thirty paths that do not exist: they fail, and so each run over the longer list exits with
    // 1.
    for (int i = 0; i < 30; ++i)
        longerList.add (archive.getChildFile ("2022/new-" + juce::String (i) + "/voice.wav").getFullPathName());

    const auto longer = work.getChildFile ("longer.txt");
    longer.replaceWithText (longerList.joinIntoString ("\n"));

    // For each share count, over the short list and then the longer one. shareOf records the share
    // of each input of the short list. Outputs already exist in whole, so existing inputs must be
    // reported "skipped" and the added ones "failed".
    for (const int count : { 1, 2, 3, 7 })
    {
        std::map<juce::String, int> shareOf;

        for (const auto* listFile : { &list, &longer })
        {
            for (int index = 0; index < count; ++index)
            {
                const auto share = juce::String (index) + "/" + juce::String (count);
                const auto report = work.getChildFile ("share-" + juce::String (index) + "-of-" + juce::String (count) + ".jsonl");
                report.deleteFile();
                SCOPED_TRACE (share + (listFile == &longer ? " of the longer list" : ""));

                const auto result = runShell ("TOOL --from " + q (*listFile) + " --root " + q (archive) + " --jobs 1 --quiet -o " + q (whole)
                                              + " --shard " + share + " --report " + q (report));
                EXPECT_EQ (result.exitCode, listFile == &longer ? 1 : 0) << result.output;

                for (const auto& [input, lines] : reportLines ({ report }))
                {
                    ASSERT_EQ (lines.size(), 1u) << input;
                    EXPECT_EQ (lines[0]["status"].toString(), paths.contains (input) ? "skipped" : "failed") << input;

                    if (listFile == &list)
                        EXPECT_TRUE (shareOf.emplace (input, index).second) << input << " is in two shares";
                    else if (paths.contains (input))
                        EXPECT_EQ (shareOf[input], index) << input << " moved to another share";
                }
            }
        }

        // Every input of the short list was reported by some share.
        EXPECT_EQ ((int) shareOf.size(), paths.size()) << "the shares cover the list";
    }

    // Killed at the worst moment (SIGKILL, no chance to tidy up) after some outputs were
    // written; the same command again cleans only the missing ones, bit for bit as one run.
    const auto resumed = work.getChildFile ("resumed");
    const auto report = work.getChildFile ("resumed.jsonl");
    // The batch runs in the background until at least two finished .wav outputs exist, or until it
    // has exited. It is then killed. The shell's wait reports 128 + 9 = 137.
    const auto killed = runShell (batch + q (resumed) + " --report " + q (report) + " & tool=$!; "
                                  "until [ $(find " + q (resumed) + " -name '*.wav' 2>/dev/null | wc -l) -ge 2 ] || ! kill -0 $tool; do sleep 0.01; done; "
                                  "kill -KILL $tool; wait $tool; echo \"status $?\"");
    EXPECT_TRUE (killed.output.contains ("status 137")) << killed.output;

    auto doneBeforeKill = 0;

    // Hidden files are temporary outputs, which SIGKILL may leave behind. Only the others are
    // finished files.
    for (const auto& file : audioFilesIn (resumed))
        doneBeforeKill += file.getFileName().startsWith (".") ? 0 : 1;

    const auto reportedBeforeKill = reportLines ({ report });
    // A count below the total proves that the kill came while work remained.
    ASSERT_LT (doneBeforeKill, names.size()) << "the run ended before it was killed";
    // A file is reported only after its output is complete.
    EXPECT_LE ((int) reportedBeforeKill.size(), doneBeforeKill) << "only whole files are reported";

    // Without --quiet, so that the skip notice and the per-file summaries are printed.
    const auto rerun = runShell (batch.replace (" --quiet", "") + q (resumed) + " --report " + q (report));
    EXPECT_EQ (rerun.exitCode, 0) << rerun.output;
    EXPECT_TRUE (rerun.output.contains ("skipped " + juce::String (doneBeforeKill) + " of " + juce::String (names.size())
                                        + " files whose output was already there")) << rerun.output;

    int cleanedByRerun = 0;

    for (const auto& line : juce::StringArray::fromLines (rerun.output))
        cleanedByRerun += line.contains (" -> ") && line.contains ("dBFS RMS") ? 1 : 0;

    // Each summary line stands for one file cleaned by this run, so the count must equal the files
    // missing after the kill.
    EXPECT_EQ (cleanedByRerun, names.size() - doneBeforeKill);

    const auto lines = reportLines ({ report });
    EXPECT_EQ ((int) lines.size(), names.size());

    for (const auto& [input, inputLines] : lines)
    {
        ASSERT_EQ (inputLines.size(), 1u) << input;
        EXPECT_EQ (inputLines[0]["status"].toString(), "cleaned") << input;
        // Archive files are 2 s long.
        EXPECT_GT ((double) inputLines[0]["audio_seconds"], 1.99) << input;
    }

    for (const auto& name : names)
        EXPECT_EQ (fileBytes (resumed.getChildFile (name)), fileBytes (whole.getChildFile (name))) << name;

    // Any temporary file left by SIGKILL must be gone after the rerun.
    EXPECT_EQ (audioFilesIn (resumed).size(), names.size()) << "no temporary file left";
}

// Workers running at once create overlapping new folders (a/b1, a/b2 under a new a): a folder that
// another worker has just made is made, not a failure. Failed about one run in three before.
TEST_F (RenderTool, ParallelWorkersCreateOverlappingFoldersOfATree)
{
    // 24 copies of the mono fixture, under a0..a5/b0..b3.
    const auto root = folder.getChildFile ("folders-in");
    const auto tone = folder.getChildFile ("mono16.wav");
    juce::StringArray inputs;

    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 4; ++b)
        {
            const auto file = root.getChildFile ("a" + juce::String (a) + "/b" + juce::String (b) + "/voice.wav");
            file.getParentDirectory().createDirectory();
            ASSERT_TRUE (tone.copyFileTo (file));
            inputs.add (file.getFullPathName());
        }

    const auto list = folder.getChildFile ("folders-list.txt");
    list.replaceWithText (inputs.joinIntoString ("\n"));

    // Six runs, each into an empty output folder, so that the folders are new in every run while
    // eight workers create them.
    for (int run = 0; run < 6; ++run)
    {
        const auto out = folder.getChildFile ("folders-out");
        out.deleteRecursively();
        const auto result = runTool ({ "--from", list.getFullPathName(), "--root", root.getFullPathName(),
                                       "-o", out.getFullPathName(), "--jobs", "8", "--quiet" });
        ASSERT_EQ (result.exitCode, 0) << "run " << run << ": " << result.output;
    }
}

// A stop signal during a batch must exit with 75, keep the finished output and report entry, and
// leave no partial file. The same command run again finishes the rest and succeeds.
TEST_F (RenderTool, StopSignalLeavesNoPartialOutputAndTheSameCommandFinishes)
{
    // A long file, so that the signal comes while it is half written.
    const auto work = folder.getChildFile ("stopped");
    work.deleteRecursively();
    const auto stereo = readSound (folder.getChildFile ("stereo24.wav")).audio;
    // 60 s of stereo at 48 kHz, tiled from the 72000-frame fixture.
    juce::AudioBuffer<float> longAudio (2, 48000 * 60);

    for (int c = 0; c < 2; ++c)
        for (int n = 0; n < longAudio.getNumSamples(); ++n)
            longAudio.setSample (c, n, stereo.getSample (c, n % stereo.getNumSamples()));

    const auto input = work.getChildFile ("in/long.wav");
    input.getParentDirectory().createDirectory();
    writeSound (input, longAudio, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto q = [] (const juce::File& f) { return f.getFullPathName().quoted ('\''); };

    for (const auto* signalName : { "TERM", "INT" })
    {
        SCOPED_TRACE (signalName);
        const auto out = work.getChildFile (juce::String ("out-") + signalName);
        const auto report = out.getChildFile ("report.jsonl");
        // --jobs 1 with the short file first, so that it is finished before the long one starts.
        const auto command = "TOOL " + q (folder.getChildFile ("mono16.wav")) + " " + q (input) + " -o " + q (out) + " --jobs 1 --report " + q (report);
        // Waits for the long file's hidden partial output, then 0.3 s more so that writing is
        // under way, and then sends the signal. 2>&1 inside the braces puts the tool's message in
        // the captured output.
        const auto stopped = runShell ("{ " + command + " 2>&1 & tool=$!; "
                                       "until [ -f " + q (out.getChildFile (".long.wav.partial")) + " ] || ! kill -0 $tool; do sleep 0.01; done; sleep 0.3; "
                                       "kill -" + signalName + " $tool; wait $tool; echo \"status $?\"; }");

        EXPECT_TRUE (stopped.output.contains ("status 75")) << stopped.output;
        EXPECT_TRUE (stopped.output.contains ("ombrix-render: interrupted with 1 of 2 files not done; run the same command again to finish them"))
            << stopped.output;
        EXPECT_FALSE (out.getChildFile ("long.wav").exists());
        EXPECT_TRUE (out.getChildFile ("mono16.wav").existsAsFile());
        // ".*" finds hidden temporary files.
        EXPECT_TRUE (out.findChildFiles (juce::File::findFiles, false, ".*").isEmpty()) << "no temporary file left";

        const auto recorded = reportLines ({ report });
        ASSERT_EQ (recorded.size(), 1u) << "the finished file only";
        EXPECT_EQ (recorded.begin()->second[0]["status"].toString(), "cleaned");

        // An existing output is skipped rather than refused, so this rerun exits with 0 without
        // --force.
        const auto finished = runShell (command);
        EXPECT_EQ (finished.exitCode, 0) << finished.output;
        EXPECT_TRUE (out.getChildFile ("long.wav").existsAsFile());
        // The report now holds the earlier entry and the newly finished file.
        EXPECT_EQ (reportLines ({ report }).size(), 2u);
    }
}

// --plot writes a PNG image of 1200 × 720 pixels.
TEST_F (RenderTool, PlotIsAPngOfTheExpectedSize)
{
    const auto plot = folder.getChildFile ("plot.png");
    const auto result = runTool ({ path ("stereo24.wav"), path ("plotted.wav"), "--plot", plot.getFullPathName(), "--quiet" });
    ASSERT_EQ (result.exitCode, 0) << result.output;

    const auto image = juce::ImageFileFormat::loadFrom (plot);
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), 1200);
    EXPECT_EQ (image.getHeight(), 720);
}

// A mostly gated file must still line up with its input to within one sample.
TEST_F (RenderTool, OutputLinesUpWithTheInputWhenTheGateSilencesMostOfIt)
{
    // A quiet voice under a loud machine at 44.1 kHz: with Clean at 95 % the gate silences more
    // than half of it, which leaves little for a cross-correlation guess to hold on to.
    const auto speech = wavfile::read (juce::File (OMBRIX_TEST_DATA_DIR "/speech/allison_demo-abouttotry.wav"));
    const auto machine = wavfile::read (juce::File (OMBRIX_TEST_DATA_DIR "/noise/machine_sonicpi_loop_3d_printer.wav"));
    // 176523 samples: four seconds at 44.1 kHz plus 123 more, so that the length is not a whole
    // number of blocks.
    const auto length = 4 * 44100 + 123;
    ASSERT_GT (speech.getNumSamples(), length);

    juce::AudioBuffer<float> input (1, length);

    for (int i = 0; i < length; ++i)
        input.setSample (0, i, 0.2f * speech.getSample (0, i) + 0.6f * machine.getSample (0, i % machine.getNumSamples()));

    const auto in = folder.getChildFile ("mostly-gated.wav");
    const auto out = folder.getChildFile ("mostly-gated-clean.wav");
    writeWav (in, input, 44100.0, 24);

    // --filter 20 is the bottom of its range.
    const auto result = runTool ({ in.getFullPathName(), out.getFullPathName(), "--clean", "95", "--filter", "20",
                                   "--force", "--quiet" });
    ASSERT_EQ (result.exitCode, 0) << result.output;

    const auto output = wavfile::read (out);
    ASSERT_EQ (output.getNumSamples(), length);

    int silencedFrames = 0;

    // 10 ms blocks of 441 samples: 400 whole blocks. The last 123 samples are not counted.
    for (int start = 0; start + 441 <= length; start += 441)
        silencedFrames += output.getRMSLevel (0, start, 441) < 1.0e-5f ? 1 : 0;

    // length / 441 / 2 is 200 blocks.
    EXPECT_GT (silencedFrames, length / 441 / 2) << "the gate silenced most of the file";

    // What the gate let through lines up with the input to the sample. The correlation is taken
    // of the sample-to-sample differences, which weigh the voice's highs rather than the
    // machine's rumble: on the plain signals the peak is too broad to tell 2 samples apart.
    const auto slope = [] (const juce::AudioBuffer<float>& signal, int i)
    {
        return (double) signal.getSample (0, i) - signal.getSample (0, i - 1);
    };

    const auto correlationAt = [&] (int lag)
    {
        double sum = 0.0;

        // Only the indices where both i and i + lag fall in [1, length) are summed. For lag -5, i
        // starts at 6, so the output index starts at 1.
        for (int i = juce::jmax (1, 1 - lag); i < length && i + lag < length; ++i)
            sum += slope (input, i) * slope (output, i + lag);

        return sum;
    };

    int bestLag = 0;
    // Starting from lag 0, with a strict comparison, lag 0 keeps the place unless another lag
    // correlates better.
    auto best = correlationAt (0);

    for (int lag = -2000; lag <= 2000; ++lag)
        if (const auto c = correlationAt (lag); c > best)
        {
            best = c;
            bestLag = lag;
        }

    // At 44.1 kHz the delay is a fraction of a sample off the whole number the plug-in reports.
    EXPECT_NEAR (bestLag, 0, 1);
}

//==============================================================================
namespace
{
    // A value as the documents write it: "60", "0.5", "on".
    juce::String plain (double value)
    {
        // Whole numbers without a decimal part: 60.0 gives "60" and 0.5 gives "0.5".
        return value == std::floor (value) ? juce::String ((juce::int64) value) : juce::String (value);
    }

    // The text of a file with roff's escaped hyphens and spaces made plain.
    juce::String plainText (const juce::File& file)
    {
        return file.loadFileAsString().replace ("\\-", "-").replace ("\\ ", " ");
    }

    // The lines of text from the first that contains start to the next that contains end (not
    // included), joined by spaces; without end, the one line.
    juce::String section (const juce::String& text, const juce::String& start, const juce::String& end = {})
    {
        // Example: a start of "--clean " and an end of ".TP" collect an option's manual entry. The
        // starting line is taken even if it also contains end. If start is never found, the result
        // is empty.
        juce::StringArray lines;
        lines.addLines (text);
        juce::StringArray found;

        for (const auto& line : lines)
        {
            if (found.isEmpty() && ! line.contains (start))
                continue;

            // With no end, this stops at the second line, so only the starting line is returned.
            if (! found.isEmpty() && (end.isEmpty() || line.contains (end)))
                break;

            found.add (line.trim());
        }

        return found.joinIntoString (" ");
    }
}

// The plug-in's own range and default for each parameter must appear identically in --help, the
// manual page, the README table and the PipeWire example.
TEST_F (RenderTool, HelpManualReadmeAndPipeWireStateTheLoadedPluginsRangesAndDefaults)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, OMBRIX_VST3_BUNDLE);
    // The first type found in the bundle is the one checked.
    ASSERT_FALSE (types.isEmpty());
    juce::String error;
    auto plugin = format.createInstanceFromDescription (*types[0], 48000.0, 512, error);
    ASSERT_NE (plugin, nullptr) << error;

    const auto help = runTool ({ "--help" }).output;
    const auto manual = plainText (juce::File (OMBRIX_SOURCE_DIR "/packaging/man/ombrix-render.1"));
    const auto readme = plainText (juce::File (OMBRIX_SOURCE_DIR "/README.md"));
    const auto pipeWire = juce::File (OMBRIX_SOURCE_DIR "/examples/pipewire/ombrix-clean-microphone.conf").loadFileAsString();

    // Every parameter but the host's Bypass is in the table, in the host's order.
    ASSERT_EQ (plugin->getParameters().size(), (int) std::size (parameterTable) + 1);

    for (size_t i = 0; i < std::size (parameterTable); ++i)
    {
        const juce::String id (parameterTable[i].id);
        SCOPED_TRACE (id);

        // The plug-in's own words for its range and default, through the VST3 interfaces.
        auto* parameter = plugin->getParameters()[(int) i];
        const auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter);
        ASSERT_NE (hosted, nullptr);
        // JUCE's VST3 host turns string IDs into the plug-in's numeric IDs, so the table's ID is
        // compared after the same conversion.
        EXPECT_EQ (hosted->getParameterID(), juce::String (juce::VST3ClientExtensions::convertJuceParameterId (id)));
        EXPECT_EQ (parameter->getName (64), parameterTable[i].name);

        // Two steps are treated as an on/off switch, written "on|off" with a lower-case default.
        const auto isSwitch = parameter->getNumSteps() == 2;
        const auto textAt = [&] (float value) { return parameter->getText (value, 64); };
        // The texts at the ends of the normalised range are parsed for their leading number, so
        // "20 Hz" becomes "20".
        const auto minimum = isSwitch ? juce::String ("0") : plain (textAt (0.0f).getDoubleValue());
        const auto maximum = isSwitch ? juce::String ("1") : plain (textAt (1.0f).getDoubleValue());
        const auto defaultValue = isSwitch ? textAt (parameter->getDefaultValue()).toLowerCase()
                                           : plain (textAt (parameter->getDefaultValue()).getDoubleValue());
        const auto range = isSwitch ? juce::String ("on|off") : minimum + ".." + maximum;

        // Two leading spaces match the option's own line in the help text and not mentions of it
        // elsewhere.
        const auto helpLine = section (help, "  --" + id + " ");
        EXPECT_TRUE (helpLine.contains ("--" + id + " " + range)) << helpLine;
        EXPECT_TRUE (helpLine.contains ("(default " + defaultValue + ")")) << helpLine;

        // The manual entry runs up to the next ".TP".
        const auto manualEntry = section (manual, "--" + id + " ", ".TP");
        EXPECT_TRUE (manualEntry.contains (isSwitch ? juce::String ("on|off") : "from " + minimum + " to " + maximum)) << manualEntry;
        EXPECT_TRUE (manualEntry.contains ("(default " + defaultValue + ")")) << manualEntry;

        // The README row starting with the parameter's name.
        const auto readmeRow = section (readme, "| " + juce::String (parameterTable[i].name) + " |");
        EXPECT_TRUE (readmeRow.contains (isSwitch ? juce::String ("| on, off |") : "| " + minimum + " to " + maximum + " ")) << readmeRow;
        EXPECT_TRUE (readmeRow.contains ("| " + defaultValue + (isSwitch ? " |" : " "))) << readmeRow;

        // The configuration's comment states the range, its control the default (1 for on).
        const auto control = "\"" + id + "\"";
        const auto controlLine = section (pipeWire, control);
        // The text after the last quote that comes before this control, so after the previous
        // entry's quoted text. It is taken from its first line containing "#", up to the control.
        const auto comment = section (pipeWire.upToFirstOccurrenceOf (control, false, false)
                                              .fromLastOccurrenceOf ("\"", false, false), "#", control);
        EXPECT_EQ (plain (controlLine.fromFirstOccurrenceOf ("=", false, false).getDoubleValue()),
                   isSwitch ? (defaultValue == "on" ? "1" : "0") : defaultValue) << controlLine;
        EXPECT_TRUE (comment.contains (isSwitch ? juce::String ("1 =") : minimum + " to " + maximum)) << comment;
    }
}

int main (int argc, char** argv)
{
    // Sets up JUCE's shared state, including the message manager, before any test loads the
    // plug-in or an image.
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
