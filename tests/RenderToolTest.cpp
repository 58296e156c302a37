// The command-line contract of ombrix-render, run as a user would run it.

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

namespace
{
    struct ToolResult
    {
        int exitCode = -1;
        juce::String output;    // stdout and stderr together
    };

    ToolResult runTool (const juce::StringArray& args)
    {
        juce::StringArray command { OMBRIX_RENDER_TOOL };
        command.addArray (args);

        juce::ChildProcess process;

        if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return {};

        ToolResult result;
        result.output = process.readAllProcessOutput();
        process.waitForProcessToFinish (120000);
        result.exitCode = (int) process.getExitCode();
        return result;
    }

    juce::MemoryBlock fileBytes (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return bytes;
    }

    juce::AudioBuffer<float> readWav (const juce::File& file, juce::AudioFormatReader** details = nullptr)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

        if (reader == nullptr)
            return {};

        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);

        if (details != nullptr)
            *details = reader.release();

        return buffer;
    }

    void writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, int bits)
    {
        file.deleteFile();
        juce::WavAudioFormat wav;
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate,
                                                                              (unsigned int) audio.getNumChannels(), bits, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    // Small fixtures cut from the real recordings: speech over machine noise.
    class RenderTool : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            folder = juce::File::createTempFile ("ombrix-render-test");
            folder.createDirectory();

            const auto speech = readWav (juce::File (OMBRIX_TEST_DATA_DIR "/speech/allison_demo-abouttotry.wav"));
            const auto noise = readWav (juce::File (OMBRIX_TEST_DATA_DIR "/noise/machine_sonicpi_loop_3d_printer.wav"));
            const auto length = 72000;

            juce::AudioBuffer<float> stereo (2, length);

            for (int i = 0; i < length; ++i)
            {
                const auto voice = speech.getSample (0, i + 24000);
                stereo.setSample (0, i, 0.8f * voice + 0.1f * noise.getSample (0, i));
                stereo.setSample (1, i, 0.3f * voice + 0.2f * noise.getSample (0, i + 5000));
            }

            juce::AudioBuffer<float> mono (1, length - 1234);
            mono.copyFrom (0, 0, stereo, 0, 0, mono.getNumSamples());

            writeWav (folder.getChildFile ("stereo24.wav"), stereo, 48000.0, 24);
            writeWav (folder.getChildFile ("mono16.wav"), mono, 44100.0, 16);
            writeWav (folder.getChildFile ("float32.wav"), mono, 96000.0, 32);

            juce::AudioBuffer<float> threeChannels (3, 4800);
            threeChannels.clear();
            writeWav (folder.getChildFile ("three.wav"), threeChannels, 48000.0, 16);
            folder.getChildFile ("bad.wav").replaceWithText ("this is not a WAV file");
        }

        static void TearDownTestSuite()
        {
            folder.deleteRecursively();
        }

        static juce::String path (const char* name)       { return folder.getChildFile (name).getFullPathName(); }

        static inline juce::File folder;
    };
}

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
        { { in },                          "IN.wav OUT.wav" },
        { { in, in, "-o", path ("x"), "--plot", path ("p.png") }, "--plot" },
    };

    for (const auto& c : cases)
    {
        const auto result = runTool (c.args);
        EXPECT_EQ (result.exitCode, 2) << c.args.joinIntoString (" ");
        EXPECT_TRUE (result.output.contains (c.named)) << result.output;
        EXPECT_EQ (result.output.trim().indexOf ("\n"), -1) << "one line: " << result.output;
    }

    EXPECT_FALSE (juce::File (out).exists());
}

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
        const auto input = readWav (folder.getChildFile (name), &inDetails);
        const auto output = readWav (out, &outDetails);
        std::unique_ptr<juce::AudioFormatReader> ownIn (inDetails), ownOut (outDetails);
        ASSERT_NE (outDetails, nullptr);

        EXPECT_EQ (outDetails->sampleRate, inDetails->sampleRate);
        EXPECT_EQ (outDetails->numChannels, inDetails->numChannels);
        EXPECT_EQ (outDetails->bitsPerSample, inDetails->bitsPerSample);
        EXPECT_EQ (outDetails->usesFloatingPointData, inDetails->usesFloatingPointData);
        EXPECT_EQ (outDetails->lengthInSamples, inDetails->lengthInSamples);
        EXPECT_GT (output.getRMSLevel (0, 0, output.getNumSamples()), 0.01f) << "speech comes through";
    }
}

TEST_F (RenderTool, MonoOnGivesIdenticalChannels)
{
    const auto out = folder.getChildFile ("mono-on.wav");
    ASSERT_EQ (runTool ({ path ("stereo24.wav"), out.getFullPathName(), "--mono", "on", "--quiet" }).exitCode, 0);
    const auto output = readWav (out);
    ASSERT_EQ (output.getNumChannels(), 2);

    for (int i = 0; i < output.getNumSamples(); ++i)
        ASSERT_EQ (output.getSample (0, i), output.getSample (1, i)) << i;
}

TEST_F (RenderTool, ManyFilesOneBad)
{
    const auto outDir = folder.getChildFile ("batch");
    const auto result = runTool ({ path ("mono16.wav"), path ("bad.wav"), path ("three.wav"), path ("stereo24.wav"),
                                   path ("missing.wav"), "-o", outDir.getFullPathName(), "--jobs", "2" });

    EXPECT_EQ (result.exitCode, 1);
    EXPECT_TRUE (outDir.getChildFile ("mono16.wav").existsAsFile());
    EXPECT_TRUE (outDir.getChildFile ("stereo24.wav").existsAsFile());
    EXPECT_FALSE (outDir.getChildFile ("bad.wav").exists());
    EXPECT_TRUE (result.output.contains ("bad.wav: not a readable WAV file")) << result.output;
    EXPECT_TRUE (result.output.contains ("three.wav: 3 channels")) << result.output;
    EXPECT_TRUE (result.output.contains ("missing.wav: no such file")) << result.output;

    // One summary line per cleaned file: levels, gate share and speed.
    for (const auto* name : { "mono16.wav ->", "stereo24.wav ->" })
    {
        const auto line = result.output.fromFirstOccurrenceOf (name, true, false).upToFirstOccurrenceOf ("\n", false, false);
        EXPECT_TRUE (line.contains ("dBFS RMS, out")) << line;
        EXPECT_TRUE (line.contains ("% of frames passed")) << line;
        EXPECT_TRUE (line.contains ("x real time")) << line;
    }
}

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

    EXPECT_EQ (fileBytes (folder.getChildFile ("mono16.wav")), inputBefore);
}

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

TEST_F (RenderTool, OutputLinesUpWithTheInputWhenTheGateSilencesMostOfIt)
{
    // A quiet voice under a loud machine at 44.1 kHz: with Clean at 95 % the gate silences more
    // than half of it, which leaves little for a cross-correlation guess to hold on to.
    const auto speech = readWav (juce::File (OMBRIX_TEST_DATA_DIR "/speech/allison_demo-abouttotry.wav"));
    const auto machine = readWav (juce::File (OMBRIX_TEST_DATA_DIR "/noise/machine_sonicpi_loop_3d_printer.wav"));
    const auto length = 4 * 44100 + 123;
    ASSERT_GT (speech.getNumSamples(), length);

    juce::AudioBuffer<float> input (1, length);

    for (int i = 0; i < length; ++i)
        input.setSample (0, i, 0.2f * speech.getSample (0, i) + 0.6f * machine.getSample (0, i % machine.getNumSamples()));

    const auto in = folder.getChildFile ("mostly-gated.wav");
    const auto out = folder.getChildFile ("mostly-gated-clean.wav");
    writeWav (in, input, 44100.0, 24);

    const auto result = runTool ({ in.getFullPathName(), out.getFullPathName(), "--clean", "95", "--filter", "20",
                                   "--force", "--quiet" });
    ASSERT_EQ (result.exitCode, 0) << result.output;

    const auto output = readWav (out);
    ASSERT_EQ (output.getNumSamples(), length);

    int silencedFrames = 0;

    for (int start = 0; start + 441 <= length; start += 441)
        silencedFrames += output.getRMSLevel (0, start, 441) < 1.0e-5f ? 1 : 0;

    EXPECT_GT (silencedFrames, length / 441 / 2) << "the gate silenced most of the file";

    // What the gate let through lines up with the input to the sample.
    const auto correlationAt = [&] (int lag)
    {
        double sum = 0.0;

        for (int i = juce::jmax (0, -lag); i < length && i + lag < length; ++i)
            sum += (double) input.getSample (0, i) * output.getSample (0, i + lag);

        return sum;
    };

    int bestLag = 0;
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

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
