// The built LV2 bundle in a lilv host that connects only audio and control ports, as PipeWire's
// filter-chain does, and in lv2apply and ffmpeg, checked against the VST3 module loaded through
// JUCE's VST3 hosting or run by ombrix-render.

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "AllocationCount.h"
#include "Lv2Host.h"
#include "TestAudio.h"
#include "WavFile.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>

namespace
{
    // The bundle's two plug-ins: the stereo one, and the mono one for mono tracks and microphones.
    struct Lv2Plugin
    {
        const char* uri;
        int channels;
    };

    constexpr Lv2Plugin stereoPlugin { "urn:tessaly:ombrix-noise-suppressor", 2 };
    constexpr Lv2Plugin monoPlugin { "urn:tessaly:ombrix-noise-suppressor-mono", 1 };
    constexpr Lv2Plugin bothPlugins[] { stereoPlugin, monoPlugin };
    constexpr auto pluginUri = stereoPlugin.uri;

    // What the LV2 plug-in prepares for when the host names no maximum block length, and the most
    // it prepares for whatever the host names.
    constexpr auto lengthPreparedWithoutBound = OMBRIX_DEFAULT_BLOCK_SIZE;

    // Eight seconds of speech over a 3D printer, a different stretch of it in each channel.
    juce::AudioBuffer<float> noisyStereoSpeech()
    {
        const auto speech = testaudio::readMonoWav (testaudio::dataPath ("speech/allison_demo-abouttotry.wav"));
        const auto noise = testaudio::readMonoWav (testaudio::dataPath ("noise/machine_sonicpi_loop_3d_printer.wav"));
        const auto length = juce::jmin ((int) speech.size(), 8 * 48000);
        juce::AudioBuffer<float> mix (2, length);

        for (int i = 0; i < length; ++i)
        {
            const auto voice = speech[(size_t) i];
            mix.setSample (0, i, 0.8f * voice + 0.3f * noise[(size_t) i % noise.size()]);
            mix.setSample (1, i, 0.6f * voice + 0.3f * noise[(size_t) (i + 50000) % noise.size()]);
        }

        return mix;
    }

    // The same speech in as many channels as the plug-in has: the first channel for mono.
    juce::AudioBuffer<float> noisySpeech (const Lv2Plugin& plugin)
    {
        auto mix = noisyStereoSpeech();
        mix.setSize (plugin.channels, mix.getNumSamples(), true);
        return mix;
    }

    struct Vst3Module
    {
        /*  On a bus of this many channels, as a host sets it for a mono or a stereo track. */
        Vst3Module (double sampleRate, int blockLength, int channels = 2)
            : preparedLength (blockLength)
        {
            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> types;
            format.findAllTypesForFile (types, OMBRIX_VST3_BUNDLE);

            juce::String error;

            if (! types.isEmpty())
                instance = format.createInstanceFromDescription (*types[0], sampleRate, blockLength, error);

            // Prepared before any parameter is set, as the LV2 wrapper prepares at instantiation.
            if (instance != nullptr)
            {
                juce::AudioProcessor::BusesLayout layout;
                layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (channels));
                layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (channels));

                if (! instance->setBusesLayout (layout))
                    instance.reset();
            }

            if (instance != nullptr)
            {
                instance->setPlayConfigDetails (channels, channels, sampleRate, blockLength);
                instance->prepareToPlay (sampleRate, blockLength);
            }
        }

        void set (const juce::String& name, float normalisedValue)
        {
            for (auto* parameter : instance->getParameters())
                if (parameter->getName (64) == name)
                    parameter->setValueNotifyingHost (normalisedValue);
        }

        juce::AudioBuffer<float> process (const juce::AudioBuffer<float>& input, int blockLength)
        {
            return process (input, std::vector<int> { blockLength });
        }

        /*  The calls an LV2 host makes with runs of these lengths (taken in turn and over again),
            as the LV2 wrapper passes them on: runs longer than the prepared length in slices of it.
        */
        juce::AudioBuffer<float> process (const juce::AudioBuffer<float>& input, const std::vector<int>& runLengths)
        {
            juce::AudioBuffer<float> output;
            output.makeCopyOf (input);
            juce::MidiBuffer midi;
            size_t run = 0;

            for (int runStart = 0; runStart < output.getNumSamples();)
            {
                const auto runEnd = juce::jmin (output.getNumSamples(), runStart + runLengths[run++ % runLengths.size()]);

                for (int start = runStart; start < runEnd; start += preparedLength)
                {
                    juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), output.getNumChannels(), start,
                                                    juce::jmin (preparedLength, runEnd - start));
                    instance->processBlock (block, midi);
                }

                runStart = runEnd;
            }

            return output;
        }

        int preparedLength;
        std::unique_ptr<juce::AudioPluginInstance> instance;
    };

    float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        auto result = 0.0f;

        for (int c = 0; c < juce::jmin (a.getNumChannels(), b.getNumChannels()); ++c)
            for (int i = 0; i < juce::jmin (a.getNumSamples(), b.getNumSamples()); ++i)
                result = juce::jmax (result, std::abs (a.getSample (c, i) - b.getSample (c, i)));

        return result;
    }

    float rms (const juce::AudioBuffer<float>& a)
    {
        return a.getRMSLevel (0, 0, a.getNumSamples());
    }

    // Samples [start, end) of a buffer, without copying.
    juce::AudioBuffer<float> range (const juce::AudioBuffer<float>& a, int start, int end)
    {
        return { const_cast<float* const*> (a.getArrayOfReadPointers()), a.getNumChannels(), start, end - start };
    }

    void writeWav16 (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate)
    {
        file.deleteFile();
        juce::WavAudioFormat wav;
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate,
                                                                              (unsigned int) audio.getNumChannels(), 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    // Runs a program with LV2_PATH pointing at the folder of the built bundle alone; false, with
    // the program's output in the test log, when it fails.
    bool runWithBundle (const juce::StringArray& command)
    {
        juce::StringArray withPath { "env", "LV2_PATH=" + juce::File (OMBRIX_LV2_BUNDLE).getParentDirectory().getFullPathName() };
        withPath.addArray (command);

        juce::ChildProcess process;

        if (! process.start (withPath, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return false;

        const auto output = process.readAllProcessOutput();
        process.waitForProcessToFinish (120000);
        const auto succeeded = process.getExitCode() == 0;
        EXPECT_TRUE (succeeded) << withPath.joinIntoString (" ") << "\n" << output;
        return succeeded;
    }

    // The delay the LV2 plug-in reports on its latency port in a host offering this much.
    int lv2Latency (double sampleRate, Lv2Host::Offer offer)
    {
        Lv2Host host (OMBRIX_LV2_BUNDLE, pluginUri, sampleRate, 0, offer);
        host.process (juce::AudioBuffer<float> (2, 1), std::vector<int> { 1 });
        return (int) host.getControl ("latency");
    }

    // Lengths from 1 to 16384 samples, spread evenly on a log scale so that short runs come as
    // often as long ones, starting with both extremes.
    std::vector<int> randomRunLengths (uint32_t seed)
    {
        std::mt19937 random (seed);
        std::uniform_real_distribution<double> logLength (0.0, std::log (16384.0));
        std::vector<int> lengths { 16384, 1 };

        for (int i = 0; i < 300; ++i)
            lengths.push_back (juce::jlimit (1, 16384, (int) std::lround (std::exp (logLength (random)))));

        return lengths;
    }

    std::unique_ptr<Lv2Host> loadLv2 (double sampleRate, int maxBlockLength, const Lv2Plugin& plugin = stereoPlugin)
    {
        auto host = std::make_unique<Lv2Host> (OMBRIX_LV2_BUNDLE, plugin.uri, sampleRate, maxBlockLength);
        EXPECT_TRUE (host->isLoaded());
        return host->isLoaded() ? std::move (host) : nullptr;
    }

    // An LV2 plug-in of the bundle and the VST3 module on a bus of as many channels, prepared alike.
    struct BothFormats
    {
        BothFormats (double sampleRate, int blockLength, const Lv2Plugin& plugin = stereoPlugin)
            : lv2 (loadLv2 (sampleRate, blockLength, plugin)), vst3 (sampleRate, blockLength, plugin.channels) {}

        bool isLoaded() const { return lv2 != nullptr && vst3.instance != nullptr; }

        std::unique_ptr<Lv2Host> lv2;
        Vst3Module vst3;
    };
}

//==============================================================================
TEST (Lv2Host, OutputEqualsTheVst3ModuleAtTheSameBlockLength)
{
    struct Case { Lv2Plugin plugin; double sampleRate; int blockLength; };

    const Case cases[] {
        { stereoPlugin, 48000.0, 512 }, { stereoPlugin, 44100.0, 160 }, { stereoPlugin, 48000.0, 8192 },
        { monoPlugin,   48000.0, 512 }, { monoPlugin,   44100.0, 441 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.plugin.uri) + ", " + std::to_string (c.sampleRate) + " Hz, blocks of "
                      + std::to_string (c.blockLength));

        const auto input = noisySpeech (c.plugin);
        BothFormats both (c.sampleRate, c.blockLength, c.plugin);
        ASSERT_TRUE (both.isLoaded());
        auto& lv2 = both.lv2;

        const auto lv2Output = lv2->process (input, c.blockLength);
        const auto vst3Output = both.vst3.process (input, c.blockLength);

        EXPECT_EQ (lv2Output.getNumChannels(), c.plugin.channels);
        EXPECT_GT (rms (vst3Output), 0.01f);
        EXPECT_EQ (maxDifference (lv2Output, vst3Output), 0.0f);
        EXPECT_EQ (lv2->getControl ("latency"), (float) both.vst3.instance->getLatencySamples());
        std::cout << "[ figures  ] " << c.plugin.channels << " channel(s), " << c.sampleRate << " Hz, " << c.blockLength
                  << "-sample blocks: output RMS LV2 "
                  << rms (lv2Output) << ", VST3 " << rms (vst3Output) << ", largest sample difference "
                  << maxDifference (lv2Output, vst3Output) << std::endl;
    }
}

TEST (Lv2Host, ControlPortsChangeTheSoundAsTheVst3ParametersDo)
{
    struct Case
    {
        const char* symbol;
        float value;
        const char* vst3Name;
        float vst3Normalised;
        bool changesMono;    // Mono averages channels: one channel stays as it is
    };

    // Every case starts from Clean at 95 %, a gate that closes often, so that Speed shows.
    const Case cases[] {
        { "clean",   20.0f,  "Clean",  0.2f,             true },
        { "speed",   0.0f,   "Speed",  0.0f,             true },
        { "filter",  450.0f, "Filter", 430.0f / 480.0f,  true },
        { "mono",    0.0f,   "Mono",   0.0f,             false },
        { "enabled", 0.0f,   "Bypass", 1.0f,             true },
    };

    constexpr auto blockLength = 480;

    for (const auto& plugin : bothPlugins)
    {
        const auto input = noisySpeech (plugin);
        auto base = loadLv2 (48000.0, blockLength, plugin);
        ASSERT_NE (base, nullptr);
        base->setControl ("clean", 95.0f);
        const auto baseOutput = base->process (input, blockLength);

        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (plugin.uri) + ", " + c.symbol + " = " + std::to_string (c.value));

            BothFormats both (48000.0, blockLength, plugin);
            ASSERT_TRUE (both.isLoaded());
            auto& lv2 = both.lv2;
            auto& vst3 = both.vst3;

            lv2->setControl ("clean", 95.0f);
            vst3.set ("Clean", 0.95f);
            ASSERT_TRUE (lv2->setControl (c.symbol, c.value));
            vst3.set (c.vst3Name, c.vst3Normalised);

            const auto lv2Output = lv2->process (input, blockLength);
            EXPECT_EQ (maxDifference (lv2Output, vst3.process (input, blockLength)), 0.0f);

            if (plugin.channels > 1 || c.changesMono)
                EXPECT_GT (maxDifference (lv2Output, baseOutput), 0.01f);
            else
                EXPECT_EQ (maxDifference (lv2Output, baseOutput), 0.0f);
        }
    }
}

TEST (Lv2Host, AControlPortMovedMidStreamActsFromTheNextBlock)
{
    constexpr auto blockLength = 256;
    const auto input = noisyStereoSpeech();
    const auto half = input.getNumSamples() / 2;
    const juce::AudioBuffer<float> firstHalf (const_cast<float* const*> (input.getArrayOfReadPointers()), 2, 0, half);
    const juce::AudioBuffer<float> secondHalf (const_cast<float* const*> (input.getArrayOfReadPointers()), 2, half,
                                               input.getNumSamples() - half);

    // Clean moved to 90 in the middle, and nothing else touched afterwards.
    BothFormats both (48000.0, blockLength);
    ASSERT_TRUE (both.isLoaded());
    auto& lv2 = both.lv2;
    auto& vst3 = both.vst3;

    EXPECT_EQ (maxDifference (lv2->process (firstHalf, blockLength), vst3.process (firstHalf, blockLength)), 0.0f);
    lv2->setControl ("clean", 90.0f);
    vst3.set ("Clean", 0.9f);
    EXPECT_EQ (maxDifference (lv2->process (secondHalf, blockLength), vst3.process (secondHalf, blockLength)), 0.0f);
}

TEST (Lv2Host, APatchSetMessageHoldsUntilThePortMoves)
{
    constexpr auto blockLength = 512;

    // The port stays at Clean's default while a message sets Clean to 95 %: the message must win
    // for the whole recording, not only for the block that carried it. Both plug-ins share the
    // parameters' property URIs, under the stereo plug-in's URI.
    for (const auto& plugin : bothPlugins)
    {
        SCOPED_TRACE (plugin.uri);
        const auto input = noisySpeech (plugin);
        BothFormats both (48000.0, blockLength, plugin);
        ASSERT_TRUE (both.isLoaded());

        ASSERT_TRUE (both.lv2->sendPatchSet (std::string (stereoPlugin.uri) + ":clean", 95.0f));
        both.vst3.set ("Clean", 0.95f);

        EXPECT_EQ (maxDifference (both.lv2->process (input, blockLength), both.vst3.process (input, blockLength)), 0.0f);
    }
}

TEST (Lv2Host, ActivatingAgainStartsAfresh)
{
    constexpr auto blockLength = 512;
    const auto input = noisyStereoSpeech();

    // Speech left in the buffers before a pause must not come out after it.
    auto paused = loadLv2 (48000.0, blockLength);
    auto fresh = loadLv2 (48000.0, blockLength);
    ASSERT_NE (paused, nullptr);
    ASSERT_NE (fresh, nullptr);

    paused->process (input, blockLength);
    paused->reactivate();

    EXPECT_EQ (maxDifference (paused->process (input, blockLength), fresh->process (input, blockLength)), 0.0f);
}

TEST (Lv2Host, RestoredStateGivesTheSameAudio)
{
    constexpr auto blockLength = 512;

    struct Setting { const char* symbol; float value; };
    const Setting settings[] { { "clean", 35.5f }, { "speed", 12.0f }, { "filter", 260.0f }, { "mono", 0.0f } };

    for (const auto& plugin : bothPlugins)
    {
        SCOPED_TRACE (plugin.uri);
        const auto input = noisySpeech (plugin);

        auto saved = loadLv2 (48000.0, blockLength, plugin);
        ASSERT_NE (saved, nullptr);

        for (const auto& s : settings)
            saved->setControl (s.symbol, s.value);

        saved->process (input, blockLength);
        const auto state = saved->saveState();
        ASSERT_FALSE (state.empty());

        // The reference: a fresh instance with the same port values.
        auto reference = loadLv2 (48000.0, blockLength, plugin);

        for (const auto& s : settings)
            reference->setControl (s.symbol, s.value);

        const auto expected = reference->process (input, blockLength);

        // Hosts restore the ports with the state, or leave them at their defaults and rely on the
        // plug-in's own state: either way the session must sound as it was saved.
        for (const auto restorePorts : { true, false })
        {
            SCOPED_TRACE (restorePorts ? "ports restored" : "ports left at their defaults");

            auto restored = loadLv2 (48000.0, blockLength, plugin);
            ASSERT_NE (restored, nullptr);
            ASSERT_TRUE (restored->restoreState (state, restorePorts));

            EXPECT_EQ (maxDifference (restored->process (input, blockLength), expected), 0.0f);
        }
    }
}

// Damaged sessions and presets the fuzzer turned up (tests/data/lv2-state/), restored through
// lilv into an instance with settings of its own: each is ignored and the settings stay.
TEST (Lv2Host, DamagedSavedStatesAreIgnoredAndTheSettingsKept)
{
    auto host = loadLv2 (48000.0, 512);
    ASSERT_NE (host, nullptr);

    for (const auto& [symbol, value] : { std::pair { "clean", 35.5f }, { "filter", 260.0f }, { "speed", 12.0f } })
        host->setControl (symbol, value);

    host->process (juce::AudioBuffer<float> (2, 512), 512);
    const auto settings = host->saveState();
    int numFiles = 0;

    for (const auto& entry : std::filesystem::directory_iterator (testaudio::dataPath ("lv2-state")))
    {
        SCOPED_TRACE (entry.path().filename().string());
        ++numFiles;

        ASSERT_TRUE (host->restoreState (juce::File (entry.path().string()).loadFileAsString().toStdString(), true));
        EXPECT_EQ (host->saveState(), settings);
    }

    EXPECT_GT (numFiles, 0);
}

// Hosts as they come, from one that offers everything to one that offers nothing and never
// activates the plug-in, all running it in runs from 1 to 16384 samples whatever they told it.
// The VST3 module gets the same calls as the LV2 wrapper passes them on to the processor.
TEST (Lv2Host, EveryHostOfferAndAnyRunLengthGiveTheVst3ModulesAudio)
{
    struct Case
    {
        const char* host;
        Lv2Host::Offer offer;
        bool activates;
        double sampleRate;
        int boundOffered;      // the maximum block length given with the options
        int preparedLength;    // what the plug-in prepares for: that bound, if given
    };

    const Case cases[] {
        { "nothing offered, never activated",  Lv2Host::Offer::nothing,     false, 48000.0, 0,    lengthPreparedWithoutBound },
        { "URID map only",                     Lv2Host::Offer::uridMapOnly, true,  44100.0, 0,    lengthPreparedWithoutBound },
        { "everything, runs beyond the bound", Lv2Host::Offer::everything,  true,  48000.0, 1024, 1024 },
    };

    // The recording in four parts: a first run of one sample, after which the latency port holds
    // the delay as prepared, then thirds. Clean and Filter change before the second third, Bypass
    // before the last.
    struct Change { const char* symbol; float value; const char* vst3Name; float vst3Normalised; };
    const std::vector<Change> changesBeforePart[] {
        {},
        {},
        { { "clean", 90.0f, "Clean", 0.9f }, { "filter", 300.0f, "Filter", 280.0f / 480.0f } },
        { { "enabled", 0.0f, "Bypass", 1.0f } },
    };

    const auto input = noisyStereoSpeech();
    const auto third = input.getNumSamples() / 3;
    const int bounds[] { 0, 1, third, 2 * third, input.getNumSamples() };
    std::map<double, std::set<int>> latenciesAtRate;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.host);
        const auto runLengths = randomRunLengths ((uint32_t) c.preparedLength + (uint32_t) c.offer);

        Lv2Host lv2 (OMBRIX_LV2_BUNDLE, pluginUri, c.sampleRate, c.boundOffered, c.offer, c.activates);
        Vst3Module vst3 (c.sampleRate, c.preparedLength), unchanged (c.sampleRate, c.preparedLength);
        ASSERT_TRUE (lv2.isLoaded());
        ASSERT_NE (vst3.instance, nullptr);
        ASSERT_NE (unchanged.instance, nullptr);

        juce::AudioBuffer<float> lv2Output (2, input.getNumSamples()), vst3Output (2, input.getNumSamples()),
                                 unchangedOutput (2, input.getNumSamples());
        auto lv2Latency = -1;
        long lv2Allocations = 0;

        for (size_t part = 0; part < 4; ++part)
        {
            for (const auto& change : changesBeforePart[part])
            {
                ASSERT_TRUE (lv2.setControl (change.symbol, change.value));
                vst3.set (change.vst3Name, change.vst3Normalised);
            }

            const auto piece = range (input, bounds[part], bounds[part + 1]);
            auto lv2Piece = range (lv2Output, bounds[part], bounds[part + 1]);

            {
                allocationcount::allocationsCounted = 0;
                const allocationcount::ScopedCount counting;
                lv2.process (piece, lv2Piece, runLengths);
            }

            if (part == 0)
                lv2Latency = (int) lv2.getControl ("latency");
            else
                lv2Allocations += allocationcount::allocationsCounted;

            const auto vst3Piece = vst3.process (piece, runLengths);
            const auto unchangedPiece = unchanged.process (piece, runLengths);

            for (int ch = 0; ch < 2; ++ch)
            {
                vst3Output.copyFrom (ch, bounds[part], vst3Piece, ch, 0, piece.getNumSamples());
                unchangedOutput.copyFrom (ch, bounds[part], unchangedPiece, ch, 0, piece.getNumSamples());
            }
        }

        // Each format's output without the delay it reports, over the length both cover.
        const auto vst3Latency = vst3.instance->getLatencySamples();
        const auto length = input.getNumSamples() - juce::jmax (lv2Latency, vst3Latency);
        const auto lv2Aligned = range (lv2Output, lv2Latency, lv2Latency + length);
        const auto vst3Aligned = range (vst3Output, vst3Latency, vst3Latency + length);
        const auto unchangedAligned = range (unchangedOutput, vst3Latency, vst3Latency + length);

        EXPECT_EQ (lv2Latency, vst3Latency);
        latenciesAtRate[c.sampleRate].insert (lv2Latency);
        EXPECT_GT (rms (vst3Aligned), 0.01f);
        EXPECT_EQ (maxDifference (lv2Aligned, vst3Aligned), 0.0f);

        // The controls and Bypass acted in the LV2 plug-in as in the VST3 module.
        for (const auto part : { 2, 3 })
            EXPECT_GT (maxDifference (range (vst3Aligned, bounds[part], juce::jmin (bounds[part + 1], length)),
                                      range (unchangedAligned, bounds[part], juce::jmin (bounds[part + 1], length))), 0.01f)
                << "part " << part;

        // Counted from the second run on, once this host has sized its own buffers for the
        // longest run: the plug-in allocates nothing in runs of any length.
        EXPECT_EQ (lv2Allocations, 0);

        std::cout << "[ figures  ] " << c.host << ", " << c.sampleRate << " Hz, " << runLengths.size()
                  << " run lengths from 1 to 16384: latency port " << lv2Latency << ", VST3 " << vst3Latency
                  << ", largest sample difference " << maxDifference (lv2Aligned, vst3Aligned) << std::endl;
    }

    // The latency port tells one figure per rate, whatever maximum run length the host names.
    for (const auto& [rate, latencies] : latenciesAtRate)
        EXPECT_EQ (latencies.size(), 1u) << rate << " Hz";
}

// A host may name any maximum block length, up to 2^31 - 1. The instance is prepared for a
// bounded length whatever it names: it allocates no more than one told that bound, and cleans the
// same audio.
TEST (Lv2Host, AHugeMaximumBlockLengthGetsAnInstancePreparedForTheBound)
{
    const auto input = noisyStereoSpeech();
    const auto runLengths = randomRunLengths (7);
    std::vector<juce::AudioBuffer<float>> outputs;
    std::vector<long long> bytes;

    // The first instance in a process also pays for one-time set-up (JUCE's singletons, the
    // wrapper's descriptors), so neither counted instance may be the first.
    Lv2Host (OMBRIX_LV2_BUNDLE, pluginUri, 48000.0, lengthPreparedWithoutBound);

    for (const auto maximum : { lengthPreparedWithoutBound, std::numeric_limits<int>::max() })
    {
        SCOPED_TRACE (maximum);
        allocationcount::bytesCounted = 0;
        std::unique_ptr<Lv2Host> lv2;

        {
            const allocationcount::ScopedCount counting;
            lv2 = std::make_unique<Lv2Host> (OMBRIX_LV2_BUNDLE, pluginUri, 48000.0, maximum);
        }

        ASSERT_TRUE (lv2->isLoaded());
        bytes.push_back (allocationcount::bytesCounted);
        outputs.emplace_back (2, input.getNumSamples());
        lv2->process (input, outputs.back(), runLengths);
    }

    // A few kilobytes differ from instance to instance whatever they are told; one more prepared
    // block of stereo audio would be 32 kB.
    EXPECT_LE (bytes[1], bytes[0] + 16 * 1024);
    EXPECT_GT (rms (outputs[0]), 0.01f);
    EXPECT_EQ (maxDifference (outputs[1], outputs[0]), 0.0f);
    std::cout << "[ figures  ] instantiated and activated with a maximum of 4096 or of 2^31 - 1: "
              << bytes[0] << " and " << bytes[1] << " bytes allocated" << std::endl;
}

// lv2apply (lilv's own tool) offers no feature at all and runs one sample at a time. Its output
// keeps the delay, so it is lined up by the latency port for the comparison with the VST3 module,
// prepared as the LV2 plug-in prepares without a maximum block length and given the same single
// samples.
TEST (Lv2Host, Lv2applyCleansAFileAsTheVst3ModuleDoes)
{
    constexpr auto sampleRate = 48000.0;
    const auto noisy = noisyStereoSpeech();

    const auto folder = juce::File::createTempFile ("ombrix-lv2apply");
    ASSERT_TRUE (folder.createDirectory());
    const auto in = folder.getChildFile ("noisy.wav");
    const auto out = folder.getChildFile ("cleaned.wav");
    writeWav16 (in, range (noisy, 0, 4 * (int) sampleRate), sampleRate);

    ASSERT_TRUE (runWithBundle ({ "lv2apply", "-i", in.getFullPathName(), "-o", out.getFullPathName(),
                                  "-c", "clean", "0", pluginUri }));

    // The reference hears the file as written, in 16 bits.
    const auto input = wavfile::read (in);
    Vst3Module vst3 (sampleRate, lengthPreparedWithoutBound);
    ASSERT_NE (vst3.instance, nullptr);
    vst3.set ("Clean", 0.0f);
    const auto expected = vst3.process (input, 1);
    const auto cleaned = wavfile::read (out);
    ASSERT_EQ (cleaned.getNumChannels(), 2);
    ASSERT_EQ (cleaned.getNumSamples(), input.getNumSamples());

    const auto lv2Delay = lv2Latency (sampleRate, Lv2Host::Offer::nothing);
    const auto vst3Delay = vst3.instance->getLatencySamples();
    const auto length = input.getNumSamples() - juce::jmax (lv2Delay, vst3Delay);
    const auto difference = maxDifference (range (cleaned, lv2Delay, lv2Delay + length),
                                           range (expected, vst3Delay, vst3Delay + length));

    // lv2apply writes the input's 16 bits: a sample can round to the next step.
    EXPECT_LE (difference, 1.5f / 32768.0f);
    EXPECT_GT (rms (range (expected, vst3Delay, vst3Delay + length)), 0.01f);
    std::cout << "[ figures  ] lv2apply: latency port " << lv2Delay << ", VST3 " << vst3Delay
              << ", largest sample difference " << difference * 32768.0f << " 16-bit steps" << std::endl;

    folder.deleteRecursively();
}

// Files as a user cleans them with another LV2 host, and the same files through ombrix-render.
class Lv2HostCleaningFiles : public ::testing::Test
{
protected:
    static constexpr auto sampleRate = 48000.0;

    void SetUp() override
    {
        ASSERT_TRUE (folder.createDirectory());
    }

    void TearDown() override
    {
        folder.deleteRecursively();
    }

    // The noisy speech as a 16-bit file of one or two channels.
    juce::File writeNoisyFile (int channels)
    {
        const auto noisy = noisyStereoSpeech();
        const auto file = folder.getChildFile ("noisy-" + juce::String (channels) + "ch.wav");
        writeWav16 (file, juce::AudioBuffer<float> (const_cast<float* const*> (noisy.getArrayOfReadPointers()), channels,
                                                    noisy.getNumSamples()), sampleRate);
        return file;
    }

    /*  The cleaned file, without its first delaySamples samples, must be what ombrix-render
        writes with these options, sample for sample but for the last bit of the 16 both write.
    */
    void expectAsOmbrixRender (const juce::File& in, const juce::File& cleaned, const juce::StringArray& renderOptions,
                               int delaySamples, const juce::String& host)
    {
        const auto fromRender = folder.getChildFile ("render-" + in.getFileName());
        juce::StringArray command { OMBRIX_RENDER_TOOL, in.getFullPathName(), fromRender.getFullPathName(), "--quiet" };
        command.addArray (renderOptions);
        ASSERT_TRUE (runWithBundle (command));

        const auto input = wavfile::read (in);
        const auto output = wavfile::read (cleaned);
        const auto expected = wavfile::read (fromRender);
        ASSERT_EQ (output.getNumChannels(), input.getNumChannels());
        ASSERT_EQ (expected.getNumSamples(), input.getNumSamples());
        ASSERT_GE (output.getNumSamples(), delaySamples + input.getNumSamples() / 2);

        const auto length = juce::jmin (output.getNumSamples() - delaySamples, expected.getNumSamples());
        const auto lined = range (output, delaySamples, delaySamples + length);
        const auto reference = range (expected, 0, length);
        const auto difference = maxDifference (lined, reference);

        EXPECT_LE (difference, 1.5f / 32768.0f);
        EXPECT_GT (rms (reference), 0.01f);
        std::cout << "[ figures  ] " << host << ", " << input.getNumChannels() << " channel(s): " << output.getNumSamples()
                  << " samples out of " << input.getNumSamples() << ", " << delaySamples << " dropped from the front"
                  << ", largest sample difference from ombrix-render " << difference * 32768.0f << " 16-bit steps"
                  << std::endl;
    }

    const juce::File folder = juce::File::createTempFile ("ombrix-lv2-files");
};

// ffmpeg's lv2 filter offers URID map and the block length features but no options, and does not
// compensate the delay. The README's command pads the input and drops the delay the plug-in
// reports from the front, with the mono plug-in for a mono file and the stereo one for stereo.
TEST_F (Lv2HostCleaningFiles, FfmpegCleansMonoAndStereoFilesAsOmbrixRenderDoes)
{
    const auto delay = juce::String (lv2Latency (sampleRate, Lv2Host::Offer::uridMapOnly));

    for (const auto& plugin : bothPlugins)
    {
        SCOPED_TRACE (plugin.uri);
        const auto in = writeNoisyFile (plugin.channels);
        const auto cleaned = folder.getChildFile ("ffmpeg-" + in.getFileName());
        const auto escapedUri = juce::String (plugin.uri).replace (":", "\\\\:");

        ASSERT_TRUE (runWithBundle ({ "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", in.getFullPathName(), "-af",
                                      "apad=pad_len=" + delay + ",lv2=p=" + escapedUri
                                          + ":c=clean=80|speed=50|filter=150|mono=0,atrim=start_sample=" + delay,
                                      cleaned.getFullPathName() }));
        ASSERT_EQ (wavfile::read (cleaned).getNumSamples(), wavfile::read (in).getNumSamples());
        expectAsOmbrixRender (in, cleaned, { "--clean", "80", "--speed", "50", "--filter", "150", "--mono", "off" }, 0, "ffmpeg");
    }
}

// GStreamer's lv2 element makes each control port a property. A pipeline that sets only Clean and
// Filter must run the plug-in enabled and with its own defaults (Mono on); the element does not
// compensate the delay either, so the output is lined up by the delay the latency port reports.
TEST_F (Lv2HostCleaningFiles, GStreamerWithOnlyCleanAndFilterSetCleansAsOmbrixRenderDoes)
{
    const auto delay = lv2Latency (sampleRate, Lv2Host::Offer::uridMapOnly);
    const auto registry = folder.getChildFile ("gstreamer-registry.bin");

    for (const auto& plugin : bothPlugins)
    {
        SCOPED_TRACE (plugin.uri);
        const auto in = writeNoisyFile (plugin.channels);
        const auto cleaned = folder.getChildFile ("gstreamer-" + in.getFileName());
        const auto element = juce::String (plugin.uri).replaceCharacter (':', '-');

        ASSERT_TRUE (runWithBundle ({ "env", "GST_REGISTRY=" + registry.getFullPathName(), "gst-launch-1.0", "-q",
                                      "filesrc", "location=" + in.getFullPathName(), "!", "decodebin", "!", "audioconvert",
                                      "!", "audioresample", "!", element, "clean=80", "filter=150", "!", "audioconvert",
                                      "!", "wavenc", "!", "filesink", "location=" + cleaned.getFullPathName() }));
        expectAsOmbrixRender (in, cleaned, { "--clean", "80", "--filter", "150" }, delay, "GStreamer");
    }
}

//==============================================================================
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
