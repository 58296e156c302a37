// The high-pass stage: the cutoff's two steps per call, the coefficients each filter holds after
// every call, what the filters do to real audio, and their response at the ends of the range.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "OmbrixNoiseSuppressor.h"
#include "TestAudio.h"
#include "TestProbe.h"

namespace
{
    using Coefficients = juce::dsp::IIR::Coefficients<float>;
    using Design = std::vector<float>;

    Design designAt (double sampleRate, float hz)
    {
        const auto c = Coefficients::makeHighPass (sampleRate, hz);
        return { c->coefficients.begin(), c->coefficients.end() };
    }

    Design installed (const juce::dsp::IIR::Filter<float>& filter)
    {
        return { filter.coefficients->coefficients.begin(), filter.coefficients->coefficients.end() };
    }

    /** The stage the plain way: a smoother stepped twice per call and two coefficient sets
        designed afresh at every call, before every sample of every channel. */
    struct ReferenceStage
    {
        void prepare (double rate, int rampSteps)
        {
            sampleRate = rate;
            even.reset();
            odd.reset();
            update();
            cutoff.setCurrentAndTargetValue (20.0f);
            cutoff.reset (rampSteps);
        }

        void update()
        {
            even.coefficients = Coefficients::makeHighPass (sampleRate, cutoff.getNextValue());
            odd.coefficients = Coefficients::makeHighPass (sampleRate, cutoff.getNextValue());
        }

        void process (std::vector<std::vector<float>>& channels)
        {
            for (size_t c = 0; c < channels.size(); ++c)
            {
                for (auto& sample : channels[c])
                {
                    update();
                    sample = (c % 2 == 0 ? even : odd).processSample (sample);
                }
            }
        }

        double sampleRate = 44100.0;
        juce::SmoothedValue<float> cutoff { 20.0f };
        juce::dsp::IIR::Filter<float> even, odd;
    };

    /** One sample of one channel: on a mono engine, exactly one call of the stage. */
    void processOneSample (Ombrix<float>& engine)
    {
        juce::AudioBuffer<float> block (1, 1);
        block.setSample (0, 0, 0.1f);
        engine.process (block);
    }

    std::vector<float> loadRecording (const std::string& file)
    {
        auto samples = testaudio::readMonoWav (testaudio::dataPath (file));

        if (samples.empty())
            throw std::runtime_error ("cannot read test recording " + testaudio::dataPath (file));

        return samples;
    }

    double decibels (double gain)      { return 20.0 * std::log10 (gain); }
}

//==============================================================================
TEST (HighPass, RampsFromTwentyHertzAfterPrepare)
{
    // At 48 kHz, Filter 120 Hz: four steps of 25 Hz, two per call. In a block of n samples the
    // even filter serves channel 0 after calls 1 to n (45, 95, then 120 Hz) and the odd filter
    // channel 1 after calls n + 1 to 2n (120 Hz throughout). A mono layout makes each one-sample
    // block exactly one call, and the odd filter is still designed at every call.
    const std::pair<float, float> evenOddPerCall[] { { 45.0f, 70.0f }, { 95.0f, 120.0f },
                                                     { 120.0f, 120.0f }, { 120.0f, 120.0f } };

    Ombrix<float> engine;
    engine.prepare (48000.0, 1, 512);
    EXPECT_EQ (installed (TestProbe::highPassEven (engine)), designAt (48000.0, 20.0f));
    EXPECT_EQ (installed (TestProbe::highPassOdd (engine)), designAt (48000.0, 20.0f));

    engine.setFilterFrequency (120.0f);

    for (const auto& [even, odd] : evenOddPerCall)
    {
        processOneSample (engine);
        EXPECT_EQ (installed (TestProbe::highPassEven (engine)), designAt (48000.0, even)) << even << " Hz";
        EXPECT_EQ (installed (TestProbe::highPassOdd (engine)), designAt (48000.0, odd)) << odd << " Hz";
    }

    // A whole block on the mono layout still leaves the odd filter at the new value.
    engine.setFilterFrequency (300.0f);
    juce::AudioBuffer<float> block (1, 512);
    block.clear();
    engine.process (block);
    EXPECT_EQ (installed (TestProbe::highPassOdd (engine)), designAt (48000.0, 300.0f));
}

TEST (HighPass, NewValueTakesEffectAtTheFirstCallAtTenKilohertzOrLess)
{
    for (const auto rate : { 8000.0, 10000.0 })
    {
        Ombrix<float> engine;
        engine.prepare (rate, 1, 64);
        engine.setFilterFrequency (300.0f);
        processOneSample (engine);

        EXPECT_EQ (installed (TestProbe::highPassEven (engine)), designAt (rate, 300.0f)) << rate << " Hz";
        EXPECT_EQ (installed (TestProbe::highPassOdd (engine)), designAt (rate, 300.0f)) << rate << " Hz";
    }
}

TEST (HighPass, EveryCallHoldsTheDesignOfItsStep)
{
    // Ramp lengths: 0.1 ms at each rate, rounded down.
    const std::pair<double, int> rates[] { { 48000.0, 4 }, { 8000.0, 0 },  { 192000.0, 19 }, { 10000.0, 0 },
                                           { 22050.0, 2 }, { 44100.0, 4 }, { 96000.0, 9 },   { 32000.0, 3 } };

    // Each new value, then how many further calls run before the next one: some changes land in
    // the middle of a ramp, and the last leaves a ramp running into the next prepare.
    const std::pair<float, int> changes[] { { 120.0f, 2 },  { 500.0f, 30 }, { 37.5f, 1 },
                                            { 37.5f, 5 },   { 250.0f, 30 }, { 20.0f, 30 }, { 250.0f, 0 } };

    // One engine through all rates: each prepare redesigns at the value the ramp had reached,
    // often the same value as the previous design at another rate.
    Ombrix<float> engine;
    ReferenceStage reference;

    const auto sameDesigns = [&]
    {
        return installed (TestProbe::highPassEven (engine)) == installed (reference.even)
            && installed (TestProbe::highPassOdd (engine)) == installed (reference.odd);
    };

    for (const auto& [rate, steps] : rates)
    {
        const auto at = std::to_string ((int) rate) + " Hz";

        engine.prepare (rate, 1, 64);
        reference.prepare (rate, steps);
        ASSERT_TRUE (sameDesigns()) << at << ", after prepare";

        for (const auto& [hz, furtherCalls] : changes)
        {
            engine.setFilterFrequency (hz);
            reference.cutoff.setTargetValue (hz);

            processOneSample (engine);
            reference.update();
            ASSERT_TRUE (sameDesigns()) << at << ", first call towards " << hz << " Hz";

            for (int call = 0; call < furtherCalls; ++call)
            {
                engine.updateEQCurves();
                reference.update();
                ASSERT_TRUE (sameDesigns()) << at << ", call " << call + 2 << " towards " << hz << " Hz";
            }
        }
    }
}

TEST (HighPass, OutputMatchesAStageDesignedAtEverySample)
{
    // At 48 kHz the return conversion is a plain two-sample delay, so the stage's input is the
    // denoised work buffer two samples late. Every frame passes the gate (Clean 0), and the
    // cutoff jumps while speech is playing.
    const auto speech = loadRecording ("speech/allison_demo-abouttotry.wav");
    const auto crowd = loadRecording ("noise/crowd_0ad_amb_trade_12.wav");
    const auto machine = loadRecording ("noise/machine_sonicpi_loop_3d_printer.wav");

    struct Segment
    {
        bool prepareFirst;
        float filterHz;
        int blockSize;
        int numBlocks;
    };

    const Segment segments[] { { true, 120.0f, 512, 40 }, { false, 500.0f, 512, 20 }, { false, 20.0f, 1, 16 },
                               { false, 20.0f, 333, 20 }, { false, 250.0f, 64, 30 },  { true, 120.0f, 512, 20 } };

    Ombrix<float> engine;
    ReferenceStage reference;
    ReferenceStage clearedOnChange; // what a stage that reset its filters on a change would give
    std::vector<std::vector<float>> pending (2);
    size_t position = 0;
    float maxDifference = 0.0f, maxDifferenceIfCleared = 0.0f, previousHz = 0.0f;
    double outputEnergy = 0.0;

    for (const auto& segment : segments)
    {
        if (segment.prepareFirst)
        {
            engine.prepare (48000.0, 2, 512);
            reference.prepare (48000.0, 4);
            clearedOnChange.prepare (48000.0, 4);
            pending.assign (2, std::vector<float> (2, 0.0f));
        }
        else if (! juce::exactlyEqual (segment.filterHz, previousHz))
        {
            clearedOnChange.even.reset();
            clearedOnChange.odd.reset();
        }

        previousHz = segment.filterHz;

        engine.setClean (0.0f);
        engine.setSpeed (100.0f);
        engine.setMono (false);
        engine.setFilterFrequency (segment.filterHz);
        reference.cutoff.setTargetValue (segment.filterHz);
        clearedOnChange.cutoff.setTargetValue (segment.filterHz);

        for (int b = 0; b < segment.numBlocks; ++b)
        {
            const auto n = segment.blockSize;
            juce::AudioBuffer<float> block (2, n);

            for (int i = 0; i < n; ++i, ++position)
            {
                block.setSample (0, i, 0.7f * speech[position] + 0.3f * crowd[position]);
                block.setSample (1, i, 0.7f * speech[position + 4000] + 0.3f * machine[position]);
            }

            const auto before = TestProbe::denoiserSamplesOut (engine);
            engine.process (block);

            const auto m = (int) (TestProbe::denoiserSamplesOut (engine) - before);
            ASSERT_EQ (m, n);

            std::vector<std::vector<float>> expected (2), ifCleared (2);

            for (int c = 0; c < 2; ++c)
            {
                auto& stream = pending[(size_t) c];
                const auto* work = TestProbe::workBuffer (engine).getReadPointer (c);
                stream.insert (stream.end(), work, work + m);
                expected[(size_t) c].assign (stream.begin(), stream.begin() + n);
                stream.erase (stream.begin(), stream.begin() + n);
            }

            ifCleared = expected;
            reference.process (expected);
            clearedOnChange.process (ifCleared);

            for (int c = 0; c < 2; ++c)
            {
                for (int i = 0; i < n; ++i)
                {
                    const auto y = block.getSample (c, i);
                    maxDifference = std::max (maxDifference, std::abs (y - expected[(size_t) c][(size_t) i]));
                    maxDifferenceIfCleared = std::max (maxDifferenceIfCleared, std::abs (y - ifCleared[(size_t) c][(size_t) i]));
                    outputEnergy += (double) y * y;
                }
            }
        }
    }

    EXPECT_GT (outputEnergy, 100.0) << "the stage must have had audio to filter";
    EXPECT_LE (maxDifference, 1.0e-6f);
    EXPECT_GT (maxDifferenceIfCleared, 1.0e-3f) << "clearing the filters on a change would be audible";
}

TEST (HighPass, ResponseAtTheEndsOfTheRange)
{
    // A second-order Butterworth high-pass: -3.01 dB at the cutoff, flat well above it, and
    // 12 dB per octave well below it (the ideal curve falls 12.03 dB from a quarter to an eighth
    // of the cutoff). Single-precision coefficients move the 20 Hz curve by up to 0.02 dB.
    const double rates[] { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 };

    for (const auto rate : rates)
    {
        for (const auto cutoff : { 20.0f, 500.0f })
        {
            Ombrix<float> engine;
            engine.prepare (rate, 1, 512);
            engine.setFilterFrequency (cutoff);
            juce::AudioBuffer<float> block (1, 512);
            block.clear();
            engine.process (block);

            for (const auto* filter : { &TestProbe::highPassEven (engine), &TestProbe::highPassOdd (engine) })
            {
                const auto gainDb = [&] (double hz) { return decibels (filter->coefficients->getMagnitudeForFrequency (hz, rate)); };
                const auto where = std::to_string ((int) rate) + " Hz, cutoff " + std::to_string ((int) cutoff);

                EXPECT_NEAR (gainDb (cutoff), -3.0103, 0.01) << where;
                EXPECT_NEAR (gainDb (cutoff * 8.0), 0.0, 0.01) << where;
                EXPECT_NEAR (gainDb (cutoff / 4.0) - gainDb (cutoff / 8.0), 12.03, 0.02) << where;
            }
        }
    }
}
