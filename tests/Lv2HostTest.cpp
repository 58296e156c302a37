// The built LV2 bundle in a lilv host that connects only audio and control ports, as PipeWire's
// filter-chain does, checked against the VST3 module loaded through JUCE's VST3 hosting.

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Lv2Host.h"
#include "TestAudio.h"

namespace
{
    constexpr auto pluginUri = "urn:tessaly:ombrix-noise-suppressor";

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

    struct Vst3Module
    {
        Vst3Module (double sampleRate, int blockLength)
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
                instance->setPlayConfigDetails (2, 2, sampleRate, blockLength);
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
            juce::AudioBuffer<float> output;
            output.makeCopyOf (input);
            juce::MidiBuffer midi;

            for (int start = 0; start < output.getNumSamples(); start += blockLength)
            {
                juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), output.getNumChannels(), start,
                                                juce::jmin (blockLength, output.getNumSamples() - start));
                instance->processBlock (block, midi);
            }

            return output;
        }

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

    std::unique_ptr<Lv2Host> loadLv2 (double sampleRate, int maxBlockLength)
    {
        auto host = std::make_unique<Lv2Host> (OMBRIX_LV2_BUNDLE, pluginUri, sampleRate, maxBlockLength);
        EXPECT_TRUE (host->isLoaded());
        return host->isLoaded() ? std::move (host) : nullptr;
    }

    // The LV2 bundle and the VST3 module side by side, prepared alike.
    struct BothFormats
    {
        BothFormats (double sampleRate, int blockLength)
            : lv2 (loadLv2 (sampleRate, blockLength)), vst3 (sampleRate, blockLength) {}

        bool isLoaded() const { return lv2 != nullptr && vst3.instance != nullptr; }

        std::unique_ptr<Lv2Host> lv2;
        Vst3Module vst3;
    };
}

//==============================================================================
TEST (Lv2Host, OutputEqualsTheVst3ModuleAtTheSameBlockLength)
{
    struct Case { double sampleRate; int blockLength; };

    for (const auto& c : { Case { 48000.0, 512 }, Case { 44100.0, 160 }, Case { 48000.0, 8192 } })
    {
        SCOPED_TRACE (std::to_string (c.sampleRate) + " Hz, blocks of " + std::to_string (c.blockLength));

        const auto input = noisyStereoSpeech();
        BothFormats both (c.sampleRate, c.blockLength);
        ASSERT_TRUE (both.isLoaded());
        auto& lv2 = both.lv2;

        const auto lv2Output = lv2->process (input, c.blockLength);
        const auto vst3Output = both.vst3.process (input, c.blockLength);

        EXPECT_EQ (lv2Output.getNumChannels(), 2);
        EXPECT_GT (rms (vst3Output), 0.01f);
        EXPECT_EQ (maxDifference (lv2Output, vst3Output), 0.0f);
        EXPECT_EQ (lv2->getControl ("latency"), (float) both.vst3.instance->getLatencySamples());
        std::cout << "[ figures  ] " << c.sampleRate << " Hz, " << c.blockLength << "-sample blocks: output RMS LV2 "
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
    };

    // Every case starts from Clean at 95 %, a gate that closes often, so that Speed shows.
    const Case cases[] {
        { "clean",   20.0f,  "Clean",  0.2f },
        { "speed",   0.0f,   "Speed",  0.0f },
        { "filter",  450.0f, "Filter", 430.0f / 480.0f },
        { "mono",    0.0f,   "Mono",   0.0f },
        { "enabled", 0.0f,   "Bypass", 1.0f },
    };

    constexpr auto blockLength = 480;
    const auto input = noisyStereoSpeech();
    auto base = loadLv2 (48000.0, blockLength);
    ASSERT_NE (base, nullptr);
    base->setControl ("clean", 95.0f);
    const auto baseOutput = base->process (input, blockLength);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.symbol) + " = " + std::to_string (c.value));

        BothFormats both (48000.0, blockLength);
        ASSERT_TRUE (both.isLoaded());
        auto& lv2 = both.lv2;
        auto& vst3 = both.vst3;

        lv2->setControl ("clean", 95.0f);
        vst3.set ("Clean", 0.95f);
        ASSERT_TRUE (lv2->setControl (c.symbol, c.value));
        vst3.set (c.vst3Name, c.vst3Normalised);

        const auto lv2Output = lv2->process (input, blockLength);
        EXPECT_EQ (maxDifference (lv2Output, vst3.process (input, blockLength)), 0.0f);
        EXPECT_GT (maxDifference (lv2Output, baseOutput), 0.01f);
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
    const auto input = noisyStereoSpeech();

    // The port stays at Clean's default while a message sets Clean to 95 %: the message must win
    // for the whole recording, not only for the block that carried it.
    BothFormats both (48000.0, blockLength);
    ASSERT_TRUE (both.isLoaded());

    ASSERT_TRUE (both.lv2->sendPatchSet (std::string (pluginUri) + ":clean", 95.0f));
    both.vst3.set ("Clean", 0.95f);

    EXPECT_EQ (maxDifference (both.lv2->process (input, blockLength), both.vst3.process (input, blockLength)), 0.0f);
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
    const auto input = noisyStereoSpeech();

    struct Setting { const char* symbol; float value; };
    const Setting settings[] { { "clean", 35.5f }, { "speed", 12.0f }, { "filter", 260.0f }, { "mono", 0.0f } };

    auto saved = loadLv2 (48000.0, blockLength);
    ASSERT_NE (saved, nullptr);

    for (const auto& s : settings)
        saved->setControl (s.symbol, s.value);

    saved->process (input, blockLength);
    const auto state = saved->saveState();
    ASSERT_FALSE (state.empty());

    // The reference: a fresh instance with the same port values.
    auto reference = loadLv2 (48000.0, blockLength);

    for (const auto& s : settings)
        reference->setControl (s.symbol, s.value);

    const auto expected = reference->process (input, blockLength);

    // Hosts restore the ports with the state, or leave them at their defaults and rely on the
    // plug-in's own state: either way the session must sound as it was saved.
    for (const auto restorePorts : { true, false })
    {
        SCOPED_TRACE (restorePorts ? "ports restored" : "ports left at their defaults");

        auto restored = loadLv2 (48000.0, blockLength);
        ASSERT_NE (restored, nullptr);
        ASSERT_TRUE (restored->restoreState (state, restorePorts));

        EXPECT_EQ (maxDifference (restored->process (input, blockLength), expected), 0.0f);
    }
}

//==============================================================================
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
