// One block of garbage from upstream (NaN, Inf, or values far beyond full scale) must not reach the
// output, and must not poison what follows: the speech after it comes back at its usual level
// within a second, at every supported rate, mono and stereo.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <optional>

#include "PluginProcessor.h"
#include "TestAudio.h"

namespace
{
    constexpr int kBlockSize = 512;

    std::vector<float> speechAt (double sampleRate, double seconds)
    {
        const auto speech = testaudio::readMonoWav (testaudio::dataPath ("speech/allison_demo-abouttotry.wav"));
        const auto ratio = 48000.0 / sampleRate;
        std::vector<float> result ((size_t) (seconds * sampleRate));

        if (speech.size() < (size_t) (seconds * 48000.0) + 8)
            return {};

        juce::LagrangeInterpolator interpolator;
        interpolator.process (ratio, speech.data(), result.data(), (int) result.size());
        return result;
    }

    // Runs the speech through a fresh processor, the left channel as recorded and the right one
    // quieter, with every channel of one block replaced by burstValue when there is one.
    std::vector<std::vector<float>> process (const std::vector<float>& speech, double sampleRate, int numChannels,
                                             int burstBlock, std::optional<float> burstValue)
    {
        QernoAudioProcessor processor;
        const auto set = juce::AudioChannelSet::canonicalChannelSet (numChannels);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        EXPECT_TRUE (processor.setBusesLayout (layout));
        processor.prepareToPlay (sampleRate, kBlockSize);

        std::vector<std::vector<float>> output ((size_t) numChannels);
        juce::AudioBuffer<float> buffer (numChannels, kBlockSize);
        juce::MidiBuffer midi;

        for (int block = 0; (size_t) ((block + 1) * kBlockSize) <= speech.size(); ++block)
        {
            for (int c = 0; c < numChannels; ++c)
                for (int i = 0; i < kBlockSize; ++i)
                    buffer.setSample (c, i, speech[(size_t) (block * kBlockSize + i)] * (c == 0 ? 1.0f : 0.5f));

            if (block == burstBlock && burstValue.has_value())
                for (int c = 0; c < numChannels; ++c)
                    juce::FloatVectorOperations::fill (buffer.getWritePointer (c), *burstValue, kBlockSize);

            processor.processBlock (buffer, midi);

            for (int c = 0; c < numChannels; ++c)
                output[(size_t) c].insert (output[(size_t) c].end(), buffer.getReadPointer (c),
                                           buffer.getReadPointer (c) + kBlockSize);
        }

        return output;
    }

    double rmsDecibels (const std::vector<float>& samples, size_t start, size_t length)
    {
        double sum = 0.0;

        for (size_t i = start; i < start + length; ++i)
            sum += (double) samples[i] * samples[i];

        return 10.0 * std::log10 (sum / (double) length + 1.0e-20);
    }
}

TEST (NonFiniteInput, BurstLeavesOutputFiniteAndSpeechReturnsWithinOneSecond)
{
    const struct { const char* name; float value; } bursts[] {
        { "NaN", std::numeric_limits<float>::quiet_NaN() },
        { "Inf", std::numeric_limits<float>::infinity() },
        { "-Inf", -std::numeric_limits<float>::infinity() },
        { "1e30", 1.0e30f }
    };

    for (const auto sampleRate : { 44100.0, 48000.0, 88200.0, 96000.0 })
    {
        const auto speech = speechAt (sampleRate, 6.0);
        ASSERT_FALSE (speech.empty());

        // The burst falls in speech at 2 s; the level is compared over the second that starts one
        // second after it.
        const auto burstBlock = (int) (2.0 * sampleRate) / kBlockSize;
        const auto windowStart = (size_t) ((burstBlock + 1) * kBlockSize) + (size_t) sampleRate;
        const auto windowLength = (size_t) sampleRate;

        for (const auto numChannels : { 1, 2 })
        {
            const auto clean = process (speech, sampleRate, numChannels, burstBlock, std::nullopt);
            const auto cleanLevel = rmsDecibels (clean[0], windowStart, windowLength);
            ASSERT_GT (cleanLevel, -40.0) << "no speech in the window compared";

            for (const auto& burst : bursts)
            {
                SCOPED_TRACE (testing::Message() << sampleRate << " Hz, " << numChannels << " ch, " << burst.name);
                const auto output = process (speech, sampleRate, numChannels, burstBlock, burst.value);

                for (const auto& channel : output)
                {
                    const auto firstBad = std::find_if (channel.begin(), channel.end(), [] (float s) { return ! std::isfinite (s); });
                    ASSERT_EQ (firstBad, channel.end()) << "non-finite output at sample " << (firstBad - channel.begin());

                    const auto peak = std::accumulate (channel.begin(), channel.end(), 0.0f,
                                                       [] (float m, float s) { return std::max (m, std::abs (s)); });
                    EXPECT_LT (peak, 2.0f);
                }

                for (int c = 0; c < numChannels; ++c)
                    EXPECT_NEAR (rmsDecibels (output[(size_t) c], windowStart, windowLength),
                                 rmsDecibels (clean[(size_t) c], windowStart, windowLength), 1.0);

                // The first 100 ms after the burst, for the record.
                const auto afterBurst = (size_t) ((burstBlock + 1) * kBlockSize);
                std::cout << "[ burst ] " << sampleRate << " Hz, " << numChannels << " ch, " << burst.name
                          << ": 0-100 ms after " << rmsDecibels (output[0], afterBurst, (size_t) (0.1 * sampleRate))
                          << " dB (clean " << rmsDecibels (clean[0], afterBurst, (size_t) (0.1 * sampleRate))
                          << "), 1-2 s after " << rmsDecibels (output[0], windowStart, windowLength)
                          << " dB (clean " << cleanLevel << ")\n";
            }
        }
    }
}

TEST (NonFiniteInput, BypassedAndSwitchingBlocksNeverPassGarbageOn)
{
    // While bypassed the input goes out delayed, and around every switch the two paths are
    // crossfaded: a burst in either must not reach the output.
    const auto speech = speechAt (48000.0, 3.0);
    ASSERT_FALSE (speech.empty());

    QernoAudioProcessor processor;
    processor.prepareToPlay (48000.0, kBlockSize);
    juce::AudioBuffer<float> buffer (2, kBlockSize);
    juce::MidiBuffer midi;

    for (int block = 0; (size_t) ((block + 1) * kBlockSize) <= speech.size(); ++block)
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::copy (buffer.getWritePointer (c), speech.data() + block * kBlockSize, kBlockSize);

        // Bursts fall on the first block after each switch and in the middle of each stretch.
        if (block % 5 == 0)
            buffer.setSample ((block / 5) % 2, 100, block % 10 == 0 ? std::numeric_limits<float>::quiet_NaN() : 1.0e30f);

        // Bypass flips every ten blocks, so bursts land in bypassed, active and crossfading blocks.
        if ((block / 10) % 2 == 1)
            processor.processBlockBypassed (buffer, midi);
        else
            processor.processBlock (buffer, midi);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kBlockSize; ++i)
                ASSERT_TRUE (std::isfinite (buffer.getSample (c, i))) << "block " << block << ", channel " << c;
    }
}
