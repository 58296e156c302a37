/*
 * Tests for the Ombrix<float> engine, read through TestProbe: how the clean and speed settings
 * glide from the engine's own starting values to their targets, how many blocks that glide takes
 * at each sample rate, how many samples reach the 48 kHz denoiser per block, the rate conversions
 * around it, the mono fold, and what prepare and release reset. Each test calls prepare before
 * process and sets parameters after prepare, so the glide starts from the state prepare left.
 * Blocks come from noiseBlock, whose seeds make every run give the same input.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "OmbrixNoiseSuppressor.h"
#include "TestAudio.h"
#include "TestProbe.h"

namespace
{
    // Fills every channel with uniform noise in ±0.3 from a minstd_rand seeded with seed, so calls
    // with the same seed give identical blocks and different seeds give different ones.
    juce::AudioBuffer<float> noiseBlock (int numChannels, int numSamples, unsigned seed = 1)
    {
        std::minstd_rand random (seed);
        std::uniform_real_distribution<float> uniform (-0.3f, 0.3f);
        juce::AudioBuffer<float> block (numChannels, numSamples);

        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < numSamples; ++i)
                block.setSample (c, i, uniform (random));

        return block;
    }

    // The values the glide tests aim at: clean 60 gives a voice threshold of 0.6 and speed 100
    // gives zero grace blocks.
    void applyDefaults (Ombrix<float>& engine)
    {
        engine.setClean (60.0f);
        engine.setSpeed (100.0f);
        engine.setFilterFrequency (120.0f);
        engine.setMono (true);
    }

    // What the front end is handed in each of the first blocks after prepare.
    std::vector<std::pair<float, uint32_t>> firstHandOvers (double sampleRate, int numBlocks)
    {
        // A fresh engine for each call, so the first hand-over always starts from the engine's own
        // values (clean 0, speed 0) and never from an earlier call.
        Ombrix<float> engine;
        engine.prepare (sampleRate, 2, 64);
        applyDefaults (engine);

        std::vector<std::pair<float, uint32_t>> result;

        for (int b = 0; b < numBlocks; ++b)
        {
            // The seed is b + 1, so each block differs from the one before.
            auto block = noiseBlock (2, 64, (unsigned) b + 1);
            engine.process (block);
            // Records the voice threshold and grace blocks the engine handed on while processing
            // this block.
            result.emplace_back (TestProbe::lastVoiceThreshold (engine), TestProbe::lastGraceBlocks (engine));
        }

        return result;
    }
}

//==============================================================================
TEST (Engine, StartsAtItsOwnValuesNotTheParameterDefaults)
{
    Ombrix<float> engine;
    EXPECT_EQ (TestProbe::cleanSmoother (engine).getCurrentValue(), 0.0f);
    EXPECT_EQ (TestProbe::speedSmoother (engine).getCurrentValue(), 0.0f);
    // Shows that the engine's own starting values differ from the targets that applyDefaults sets.
    EXPECT_EQ (TestProbe::cutoffSmoother (engine).getCurrentValue(), 20.0f);
    EXPECT_TRUE (TestProbe::isMonoEnabled (engine));
    EXPECT_EQ (TestProbe::denoiser (engine), nullptr);
}

TEST (Engine, DefaultsGlideInFromZeroOverFourBlocksAt48k)
{
    const auto handOvers = firstHandOvers (48000.0, 6);
    // At 48 kHz the glide takes four steps: the threshold goes 0 → 0.15 → 0.3 → 0.45 → 0.6 and the
    // grace goes 500 → 375 → 250 → 125 → 0, then both hold at their targets.
    const std::pair<float, uint32_t> expected[] { { 0.15f, 375 }, { 0.3f, 250 }, { 0.45f, 125 },
                                                  { 0.6f, 0 },    { 0.6f, 0 },   { 0.6f, 0 } };

    for (size_t b = 0; b < handOvers.size(); ++b)
    {
        EXPECT_FLOAT_EQ (handOvers[b].first, expected[b].first) << "block " << b;
        EXPECT_EQ (handOvers[b].second, expected[b].second) << "block " << b;
    }
}

TEST (Engine, RampLengthFollowsTheSampleRate)
{
    // Expected glide steps per rate. A count of 0 means the target arrives in the very first
    // block, so the comparison clamps it to at least 1.
    const std::pair<double, int> rampSteps[] { { 8000.0, 0 },  { 10000.0, 0 }, { 22050.0, 2 }, { 32000.0, 3 },
                                               { 44100.0, 4 }, { 48000.0, 4 }, { 50000.0, 4 }, { 88200.0, 8 },
                                               { 96000.0, 9 }, { 192000.0, 19 } };

    for (const auto& [rate, steps] : rampSteps)
    {
        // Twenty-five blocks cover the longest ramp in the table, 19 steps at 192 kHz.
        const auto handOvers = firstHandOvers (rate, 25);
        int blocksToTarget = 0;

        while (handOvers[(size_t) blocksToTarget].first != 0.6f)
            ++blocksToTarget;

        // blocksToTarget is the index of the first block at the target, so at 48 kHz the target
        // first shows in block 3, and 3 + 1 equals the 4 steps expected.
        EXPECT_EQ (blocksToTarget + 1, juce::jmax (1, steps)) << rate << " Hz";
    }
}

TEST (Engine, SpeedAndCleanMapToGraceAndThreshold)
{
    // Speed maps to fewer grace blocks: 0 gives 500, 50 gives 250 and 60 gives 199, not 200, while
    // 99.9 already reaches 0, so these pairs pin down how the fraction is rounded to whole blocks.
    const std::pair<float, uint32_t> speedToGrace[] { { 0.0f, 500 }, { 25.0f, 375 }, { 50.0f, 250 },
                                                      { 60.0f, 199 }, { 99.9f, 0 },  { 100.0f, 0 } };

    // At 8 kHz the ramp has no steps, so every value reaches the front end at once.
    Ombrix<float> engine;
    engine.prepare (8000.0, 1, 64);

    for (const auto& [speed, grace] : speedToGrace)
    {
        engine.setSpeed (speed);
        auto block = noiseBlock (1, 64);
        engine.process (block);
        EXPECT_EQ (TestProbe::lastGraceBlocks (engine), grace) << "speed " << speed;
    }

    // The engine is kept from the speed loop, so each new clean value reaches the front end in the
    // very next block; 37.5 must come through as 0.375.
    for (const auto clean : { 0.0f, 37.5f, 100.0f })
    {
        engine.setClean (clean);
        auto block = noiseBlock (1, 64);
        engine.process (block);
        EXPECT_FLOAT_EQ (TestProbe::lastVoiceThreshold (engine), clean / 100.0f);
    }
}

TEST (Engine, EmptyBlockAdvancesNothing)
{
    Ombrix<float> engine;
    engine.prepare (48000.0, 2, 512);
    applyDefaults (engine);

    // Zero-sample blocks must not take a glide step or hand a chunk to the denoiser.
    juce::AudioBuffer<float> empty (2, 0);
    engine.process (empty);
    engine.process (empty);

    auto block = noiseBlock (2, 512);
    engine.process (block);
    // 0.15 is the first glide step, which proves the two empty blocks took none; the chunk index
    // of 1 shows exactly one chunk was handed on.
    EXPECT_FLOAT_EQ (TestProbe::lastVoiceThreshold (engine), 0.15f);
    EXPECT_EQ (TestProbe::nextChunkIndex (*TestProbe::denoiser (engine)), 1u);
}

TEST (Engine, DenoiserLengthFollowsTheExactRatio)
{
    struct Case
    {
        double rate;
        int block;
        std::set<int> expectedLengths;
    };

    // At 44100 Hz a 512-sample block carries 512 × 48000 / 44100 ≈ 557.3 denoiser samples, so
    // blocks carry 557 or 558. At 96 kHz with one-sample blocks the ratio is 0.5, so each block
    // carries 0 or 1. The 22050 Hz case has no set of lengths, so only its running totals are
    // checked.
    const Case cases[] { { 48000.0, 512, { 512 } }, { 44100.0, 512, { 557, 558 } }, { 96000.0, 1, { 0, 1 } },
                         { 22050.0, 100, {} } };

    for (const auto& c : cases)
    {
        Ombrix<float> engine;
        engine.prepare (c.rate, 1, c.block);
        // The ratio is formed in float and then widened, so the expected totals use that rounded
        // ratio.
        const auto ratio = (double) (48000.0f / (float) c.rate);
        std::set<int> lengths;
        juce::int64 total = 0;

        for (int b = 1; b <= 300; ++b)
        {
            auto block = noiseBlock (1, c.block, (unsigned) b);
            const auto before = TestProbe::denoiserSamplesOut (engine);
            engine.process (block);
            EXPECT_EQ (block.getNumSamples(), c.block);
            lengths.insert ((int) (TestProbe::denoiserSamplesOut (engine) - before));
            total = TestProbe::denoiserSamplesOut (engine);
            // The running total must always equal the floor of all input samples so far times the
            // ratio, so no fraction of a sample is lost or counted twice across block edges.
            ASSERT_EQ (total, (juce::int64) std::floor ((double) b * c.block * ratio)) << c.rate << " Hz, block " << b;
        }

        if (! c.expectedLengths.empty())
        {
            EXPECT_EQ (lengths, c.expectedLengths) << c.rate << " Hz";
        }
    }
}

//==============================================================================
// The two conversion passes, without the denoiser between them, must give back the same sine
// with a constant delay, whatever the block sizes.
TEST (Engine, RateConversionRoundTripIsAContinuousStream)
{
    struct Case
    {
        double rate;
        bool randomBlocks;
    };

    const Case cases[] { { 44100.0, false }, { 44100.0, true }, { 88200.0, false }, { 88200.0, true },
                         { 96000.0, false }, { 96000.0, true }, { 48000.0, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + (c.randomBlocks ? " Hz, random blocks" : " Hz, 512-sample blocks"));

        // Four seconds of a 997 Hz sine at amplitude 0.5, at the host rate.
        const auto totalLength = (int) c.rate * 4;
        const auto frequency = 997.0;
        juce::AudioBuffer<float> signal (1, totalLength);

        for (int i = 0; i < totalLength; ++i)
            signal.setSample (0, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / c.rate));

        Ombrix<float> engine;
        // 4096 is the largest block either branch uses, since the random sizes run from 1 to 4096.
        engine.prepare (c.rate, 1, 4096);
        std::minstd_rand random (7);
        std::uniform_int_distribution<int> blockSizes (1, 4096);
        juce::AudioBuffer<float> output (1, totalLength);

        for (int start = 0; start < totalLength;)
        {
            const auto length = juce::jmin (c.randomBlocks ? blockSizes (random) : 512, totalLength - start);
            juce::AudioBuffer<float> block (1, length);
            block.copyFrom (0, 0, signal, 0, start, length);

            // Converts to the 48 kHz rate and straight back in place, with no denoiser between the
            // two passes, so any change to the sine comes from the conversions alone.
            const auto numDenoiserSamples = TestProbe::convertToDenoiserRate (engine, block, length);
            TestProbe::convertFromDenoiserRate (engine, block, length, numDenoiserSamples);

            output.copyFrom (0, start, block, 0, 0, length);
            start += length;
        }

        // Fit one sine (any phase, so any constant delay) to everything after the first 100 ms.
        const auto first = (int) (c.rate / 10);
        // Least-squares fit of a·sin + b·cos through the normal equations; the sums are the
        // entries of the 2×2 system that det, a and b solve below.
        double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;

        for (int i = first; i < totalLength; ++i)
        {
            const auto phase = juce::MathConstants<double>::twoPi * frequency * i / c.rate;
            const auto s = std::sin (phase), co = std::cos (phase), y = (double) output.getSample (0, i);
            ss += s * s; sc += s * co; cc += co * co; ys += y * s; yc += y * co;
        }

        const auto det = ss * cc - sc * sc;
        const auto a = (ys * cc - yc * sc) / det;
        const auto b = (yc * ss - ys * sc) / det;
        double signalEnergy = 0, residualEnergy = 0;

        for (int i = first; i < totalLength; ++i)
        {
            const auto phase = juce::MathConstants<double>::twoPi * frequency * i / c.rate;
            const auto fitted = a * std::sin (phase) + b * std::cos (phase);
            const auto residual = (double) output.getSample (0, i) - fitted;
            signalEnergy += fitted * fitted;
            residualEnergy += residual * residual;
        }

        const auto residualDb = 10.0 * std::log10 (residualEnergy / signalEnergy);
        // a·sin φ + b·cos φ equals A·sin(φ − θ) with θ = atan2(−b, a), and dividing θ by the phase
        // step per sample gives the delay in samples.
        const auto delaySamples = std::atan2 (-b, a) / (juce::MathConstants<double>::twoPi * frequency / c.rate);
        std::cout << "[ residual ] " << c.rate << " Hz " << (c.randomBlocks ? "random" : "512") << ": "
                  << residualDb << " dB, delay " << delaySamples << " samples\n";

        // The fitted amplitude must stay at the input's 0.5 within 0.01, and the part of the
        // output the sine does not fit must lie more than 60 dB below it.
        EXPECT_NEAR (std::hypot (a, b), 0.5, 0.01);
        EXPECT_LT (residualDb, -60.0);

        if (juce::exactlyEqual (c.rate, 48000.0))
        {
            EXPECT_NEAR (delaySamples, 4.0, 1.0e-3) << "two exact two-sample delays";
        }

        // With the front end's whole 48 kHz samples between them, the conversions make the delay
        // the engine tells, a whole number of samples.
        const auto frontEndDelay = (double) RnNoiseCommonPlugin::kLatencySamples * c.rate / 48000.0;
        EXPECT_NEAR (delaySamples + frontEndDelay, engine.getLatencySamples(), 1.0e-3);
    }
}

//==============================================================================
TEST (Engine, MonoFoldAveragesTheChannels)
{
    for (const auto mono : { true, false })
    {
        Ombrix<float> engine;
        engine.prepare (48000.0, 2, 480);
        // Clean 0 sets a voice threshold of 0, as the speed-and-clean test shows.
        engine.setClean (0.0f);
        engine.setMono (mono);

        bool sawDifferentChannels = false;

        for (int b = 0; b < 20; ++b)
        {
            auto block = noiseBlock (2, 480, (unsigned) b + 10);
            engine.process (block);

            for (int i = 0; i < 480; ++i)
            {
                if (mono)
                {
                    // With mono on, every output sample must match across the two channels.
                    ASSERT_EQ (block.getSample (0, i), block.getSample (1, i));
                }

                sawDifferentChannels |= block.getSample (0, i) != block.getSample (1, i);
            }
        }

        // With mono off, the noise differs per channel, so at least one output sample must differ
        // between the channels.
        EXPECT_EQ (sawDifferentChannels, ! mono);
    }
}

TEST (Engine, MonoLeavesASingleChannelAlone)
{
    // Indexed by the mono flag: [0] holds the output with mono off and [1] with mono on.
    std::vector<float> outputs[2];

    for (const auto mono : { true, false })
    {
        Ombrix<float> engine;
        engine.prepare (44100.0, 1, 512);
        engine.setClean (0.0f);
        engine.setMono (mono);

        for (int b = 0; b < 10; ++b)
        {
            auto block = noiseBlock (1, 512, (unsigned) b + 3);
            engine.process (block);
            outputs[mono].insert (outputs[mono].end(), block.getReadPointer (0), block.getReadPointer (0) + 512);
        }
    }

    // With a single channel there is nothing to average, so the mono setting must not change the
    // output.
    EXPECT_EQ (outputs[0], outputs[1]);
}

TEST (Engine, PrepareStartsAFreshStream)
{
    Ombrix<float> engine;
    engine.prepare (48000.0, 2, 512);
    applyDefaults (engine);

    for (int b = 0; b < 8; ++b)
    {
        auto block = noiseBlock (2, 512, (unsigned) b);
        engine.process (block);
    }

    const auto* firstDenoiser = TestProbe::denoiser (engine);
    engine.prepare (48000.0, 2, 512);
    // A second prepare must build a new denoiser whose chunk count starts again from 0, not reuse
    // the old one.
    EXPECT_NE (TestProbe::denoiser (engine), firstDenoiser);
    EXPECT_EQ (TestProbe::nextChunkIndex (*TestProbe::denoiser (engine)), 0u);
    applyDefaults (engine);

    auto block = noiseBlock (2, 512);
    engine.process (block);
    EXPECT_FLOAT_EQ (TestProbe::lastVoiceThreshold (engine), 0.15f) << "the glide starts again from 0";

    // Release drops the denoiser and the interpolators; the next prepare builds them again for its
    // own rate and channel count.
    engine.release();
    EXPECT_EQ (TestProbe::denoiser (engine), nullptr);
    EXPECT_FALSE (TestProbe::hasInterpolators (engine));

    engine.prepare (96000.0, 1, 256);
    ASSERT_NE (TestProbe::denoiser (engine), nullptr);
    EXPECT_EQ (TestProbe::channelCount (*TestProbe::denoiser (engine)), 1u);
    EXPECT_TRUE (TestProbe::hasInterpolators (engine));
    EXPECT_EQ (TestProbe::sampleRate (engine), 96000.0f);
}

TEST (Engine, SpeechSurvivesTheWholeChain)
{
    const auto speech = testaudio::readMonoWav (testaudio::dataPath ("speech/allison_demo-abouttotry.wav"));
    ASSERT_FALSE (speech.empty());

    Ombrix<float> engine;
    engine.prepare (48000.0, 1, 512);
    applyDefaults (engine);

    double inputEnergy = 0, outputEnergy = 0;

    // Only whole 512-sample blocks are processed; any shorter remainder at the end of the file is
    // left out of both energies.
    for (size_t start = 0; start + 512 <= speech.size(); start += 512)
    {
        juce::AudioBuffer<float> block (1, 512);
        block.copyFrom (0, 0, speech.data() + start, 512);
        engine.process (block);

        for (int i = 0; i < 512; ++i)
        {
            inputEnergy += speech[start + (size_t) i] * speech[start + (size_t) i];
            outputEnergy += (double) block.getSample (0, i) * block.getSample (0, i);
        }
    }

    // Clean speech comes through nearly whole: RNNoise leaves a clean voice alone.
    EXPECT_GT (outputEnergy / inputEnergy, 0.5);
}
