/*
 * Tests of the processor's host-facing behaviour: the parameter list, which bus layouts it
 * accepts, its fixed answers, how parameter values reach the engine, latency, bypass, silence when
 * unprepared, and blocks longer than prepared. Each test builds its own processor, usually
 * prepares it, and drives it with processBlock or processBlockBypassed. It then either reads the
 * engine's inner state through TestProbe or compares output buffers sample by sample. The two
 * threaded tests check that values written from another thread reach the engine by the next block.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "Parameters.h"
#include "PluginProcessor.h"
#include "TestProbe.h"

namespace
{
    // Feeds numBlocks blocks of the same 0.1-amplitude sine on every channel and discards the
    // output; it is used only to move the engine's state forward. The phase index b * blockSize +
    // i keeps the sine continuous across block boundaries, and one buffer is reused for all
    // blocks.
    void processBlocks (QernoAudioProcessor& processor, int numChannels, int blockSize, int numBlocks)
    {
        juce::AudioBuffer<float> buffer (numChannels, blockSize);
        juce::MidiBuffer midi;

        for (int b = 0; b < numBlocks; ++b)
        {
            for (int c = 0; c < numChannels; ++c)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (c, i, 0.1f * std::sin ((float) (b * blockSize + i) * 0.05f));

            processor.processBlock (buffer, midi);
        }
    }

    // Adds the input bus when it is enabled, or when the output is disabled too, and adds the
    // output bus only when it is enabled. So { disabled, stereo } yields a layout with only a
    // stereo output bus, and { stereo, disabled } one with only a stereo input bus.
    juce::AudioProcessor::BusesLayout layoutOf (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        juce::AudioProcessor::BusesLayout layout;

        if (! in.isDisabled() || out.isDisabled())
            layout.inputBuses.add (in);

        if (! out.isDisabled())
            layout.outputBuses.add (out);

        return layout;
    }
}

TEST (Processor, ParametersInHostOrder)
{
    QernoAudioProcessor processor;

    // The id and name fields refer to the strings from Parameters.h rather than copying them, so
    // the comparisons below are against the same values the processor was built from.
    struct Expected
    {
        const juce::String& id;
        const juce::String& name;
        float start, end, interval, defaultValue;
        const char* defaultText;
    };

    const Expected expected[] {
        { cleanID,  cleanName,  0.0f,  100.0f, 0.01f, 60.0f,  "60.00" },
        { speedID,  speedName,  0.0f,  100.0f, 0.01f, 100.0f, "100.00" },
        { filterID, filterName, 20.0f, 500.0f, 1.0f,  120.0f, "120" },
    };

    // The host order is checked by index: three float parameters first, then the mono switch at
    // index 3.
    const auto& parameters = processor.getParameters();
    ASSERT_EQ (parameters.size(), 4);

    for (int i = 0; i < 3; ++i)
    {
        auto* parameter = dynamic_cast<juce::AudioParameterFloat*> (parameters[i]);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterID(), expected[i].id);
        EXPECT_EQ (parameter->getName (64), expected[i].name);
        EXPECT_EQ (parameter->getVersionHint(), 1);
        EXPECT_EQ (parameter->range.start, expected[i].start);
        EXPECT_EQ (parameter->range.end, expected[i].end);
        EXPECT_EQ (parameter->range.interval, expected[i].interval);
        EXPECT_EQ (parameter->range.skew, 1.0f);
        // No value has been set yet, so get() must return the default, and its text must have the
        // same number of decimals as the step allows.
        EXPECT_EQ (parameter->get(), expected[i].defaultValue);
        EXPECT_EQ (parameter->getCurrentValueAsText(), expected[i].defaultText);
        EXPECT_TRUE (parameter->getLabel().isEmpty());
        EXPECT_TRUE (parameter->isAutomatable());
        EXPECT_FALSE (parameter->isMetaParameter());
    }

    auto* mono = dynamic_cast<juce::AudioParameterBool*> (parameters[3]);
    ASSERT_NE (mono, nullptr);
    EXPECT_EQ (mono->getParameterID(), monoID);
    EXPECT_EQ (mono->getName (64), monoName);
    EXPECT_TRUE (mono->get());
    EXPECT_EQ (parameters[3]->getText (1.0f, 64), "On");
    EXPECT_EQ (parameters[3]->getText (0.0f, 64), "Off");

    // Out-of-range values are clamped and snapped to the step by the parameters themselves.
    parameters[0]->setValueNotifyingHost (0.123456f);
    EXPECT_EQ (parameters[0]->getCurrentValueAsText(), "12.35");
}

TEST (Processor, AcceptsMatchingMonoOrStereoOnly)
{
    QernoAudioProcessor processor;
    using Set = juce::AudioChannelSet;

    struct Case
    {
        Set in, out;
        bool accepted;
    };

    // Only matching mono or stereo pairs are accepted; a disabled bus on either side, mismatched
    // widths and 5.1 are all rejected.
    const Case cases[] {
        { Set::mono(),          Set::mono(),          true },
        { Set::stereo(),        Set::stereo(),        true },
        { Set::mono(),          Set::stereo(),        false },
        { Set::stereo(),        Set::mono(),          false },
        { Set::disabled(),      Set::stereo(),        false },
        { Set::stereo(),        Set::disabled(),      false },
        { Set::create5point1(), Set::create5point1(), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (processor.checkBusesLayoutSupported (layoutOf (c.in, c.out)), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();

    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
}

TEST (Processor, FixedAnswers)
{
    QernoAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "Ombrix Noise Suppressor");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getLatencySamples(), 0);

    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    // Both calls are expected to have no effect: there is one program, it stays at 0, and its name
    // stays empty.
    processor.setCurrentProgram (3);
    processor.changeProgramName (0, "mine");
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_TRUE (processor.getProgramName (0).isEmpty());
}

TEST (Processor, EngineKeepsItsStartValuesUntilPrepared)
{
    QernoAudioProcessor processor;
    // Before prepareToPlay the engine's smoothers hold their own start values (0, 0 and 20), not
    // the parameter defaults (60, 100 and 120).
    EXPECT_EQ (TestProbe::cleanSmoother (processor.engine).getTargetValue(), 0.0f);
    EXPECT_EQ (TestProbe::speedSmoother (processor.engine).getTargetValue(), 0.0f);
    EXPECT_EQ (TestProbe::cutoffSmoother (processor.engine).getTargetValue(), 20.0f);
    EXPECT_TRUE (TestProbe::isMonoEnabled (processor.engine));

    processor.prepareToPlay (48000.0, 512);

    // At 48 kHz each 512-sample block raises the voice threshold by 0.15, so the fourth block
    // reaches 0.6, which is the clean default of 60 divided by 100.
    const float expectedThresholds[] { 0.15f, 0.3f, 0.45f, 0.6f };

    for (const auto expected : expectedThresholds)
    {
        processBlocks (processor, 2, 512, 1);
        EXPECT_FLOAT_EQ (TestProbe::lastVoiceThreshold (processor.engine), expected);
    }

    // After the four blocks, the cutoff smoother already sits on the filter default of 120.
    EXPECT_EQ (TestProbe::cutoffSmoother (processor.engine).getCurrentValue(), 120.0f);
}

TEST (Processor, AnyChangeReappliesAllFour)
{
    QernoAudioProcessor processor;
    processor.prepareToPlay (8000.0, 64);

    // A stale value in the engine is replaced by the parameter's as soon as any parameter moves.
    processor.engine.setSpeed (0.0f);
    // The normalised 0.25 maps to 25 on 0..100, which the next block turns into a threshold of
    // 0.25.
    processor.apvts.getParameter (cleanID)->setValueNotifyingHost (0.25f);
    processBlocks (processor, 2, 64, 1);

    EXPECT_FLOAT_EQ (TestProbe::lastVoiceThreshold (processor.engine), 0.25f);
    // Zero grace blocks show that speed went back from the stale 0 to the parameter's 100, even
    // though only clean was moved.
    EXPECT_EQ (TestProbe::lastGraceBlocks (processor.engine), 0u);
    EXPECT_EQ (TestProbe::cutoffSmoother (processor.engine).getCurrentValue(), 120.0f);
    EXPECT_TRUE (TestProbe::isMonoEnabled (processor.engine));

    // For the bool parameter, a normalised 0 means off and 1 means on.
    processor.apvts.getParameter (monoID)->setValueNotifyingHost (0.0f);
    processBlocks (processor, 2, 64, 1);
    EXPECT_FALSE (TestProbe::isMonoEnabled (processor.engine));

    processor.apvts.getParameter (monoID)->setValueNotifyingHost (1.0f);
    processBlocks (processor, 2, 64, 1);
    EXPECT_TRUE (TestProbe::isMonoEnabled (processor.engine));
}

TEST (Processor, EmptyBlockDoesNotAdvanceTheGlide)
{
    QernoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);

    // This is a zero-sample block. The next 512-sample block must produce the first glide step,
    // 0.15, as if the empty block had never been processed.
    juce::AudioBuffer<float> empty (2, 0);
    juce::MidiBuffer midi;
    processor.processBlock (empty, midi);

    processBlocks (processor, 2, 512, 1);
    EXPECT_FLOAT_EQ (TestProbe::lastVoiceThreshold (processor.engine), 0.15f);
}

TEST (Processor, ReleaseAndPrepareForANewLayout)
{
    QernoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    processBlocks (processor, 2, 512, 4);
    processor.releaseResources();
    // After releaseResources the engine no longer holds a denoiser.
    EXPECT_EQ (TestProbe::denoiser (processor.engine), nullptr);

    // Re-preparing with a mono layout, a different rate and a different block size must rebuild
    // the denoiser with one channel.
    ASSERT_TRUE (processor.setBusesLayout (layoutOf (juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono())));
    processor.prepareToPlay (44100.0, 256);
    ASSERT_NE (TestProbe::denoiser (processor.engine), nullptr);
    EXPECT_EQ (TestProbe::channelCount (*TestProbe::denoiser (processor.engine)), 1u);
    processBlocks (processor, 1, 256, 4);
}

// Host automation from another thread while the audio thread runs: the values cross through
// atomics, so ThreadSanitizer (scripts/run-sanitizers.sh) reports nothing here.
TEST (Processor, ParameterChangesFromAnotherThreadWhileProcessing)
{
    QernoAudioProcessor processor;
    processor.prepareToPlay (44100.0, 256);

    // The flag stops the automation thread. That thread sweeps all four parameters, the bool
    // included, through normalised values 0.00 to 0.99.
    std::atomic<bool> running { true };
    std::thread automation ([&]
    {
        for (int i = 0; running.load(); ++i)
        {
            const auto value = (float) (i % 100) / 100.0f;
            for (auto* parameter : processor.getParameters())
                parameter->setValueNotifyingHost (value);
        }
    });

    processBlocks (processor, 2, 256, 400);
    running = false;
    automation.join();

    // One more block after join lets the engine pick up the last values written; the threshold
    // must stay within 0..1.
    processBlocks (processor, 2, 256, 1);
    const auto threshold = TestProbe::lastVoiceThreshold (processor.engine);
    EXPECT_GE (threshold, 0.0f);
    EXPECT_LE (threshold, 1.0f);
}

// Host automation on the audio thread between blocks and a hand on the knobs on another thread,
// writing at the same instant, round after round: once both have written, the next block must run
// on the values the parameters hold, whichever store landed last.
TEST (Processor, TwoWritersNeverLeaveTheEngineOnAValueNoParameterHolds)
{
    QernoAudioProcessor processor;
    processor.prepareToPlay (44100.0, 32);
    const auto& parameters = processor.getParameters();

    // Picks one of the parameters at random and gives it a random normalised value.
    const auto writeOneAtRandom = [&parameters] (std::mt19937& random)
    {
        std::uniform_int_distribution<int> which (0, parameters.size() - 1);
        std::uniform_real_distribution<float> value (0.0f, 1.0f);
        parameters[which (random)]->setValueNotifyingHost (value (random));
    };

    // Handshake: the main thread bumps round, the knobs thread spins until it sees the change,
    // writes, then stores that round into written. Waiting for written to equal rounds ensures
    // both writes have landed before the block runs.
    std::atomic<int> round { 0 }, written { 0 };
    std::atomic<bool> running { true };
    std::thread knobs ([&]
    {
        std::mt19937 random (2);

        for (int seen = 0; running.load();)
        {
            if (round.load() == seen)
                continue;

            seen = round.load();
            writeOneAtRandom (random);
            written.store (seen);
        }
    });

    // Reads a parameter's raw, denormalised value, which is the value the engine's smoother
    // targets are compared with.
    const auto value = [&processor] (const juce::String& id) { return processor.apvts.getRawParameterValue (id)->load(); };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (3);
    std::mt19937 random (1);
    int stale = 0, rounds = 0;

    // The loop stops after three seconds or at the first stale round. Requiring more than 100
    // rounds makes sure enough rounds actually ran.
    while (std::chrono::steady_clock::now() < end && stale == 0)
    {
        round.store (++rounds);
        writeOneAtRandom (random);

        while (written.load() != rounds)
            std::this_thread::yield();

        processBlocks (processor, 2, 32, 1);
        const auto& engine = processor.engine;

        // Each smoother target must equal its parameter's raw value exactly. Mono counts as stale
        // when the engine's switch equals "the raw value is 0", that is, when it is the opposite
        // of the parameter.
        if (! juce::exactlyEqual (TestProbe::cleanSmoother (engine).getTargetValue(), value (cleanID))
            || ! juce::exactlyEqual (TestProbe::speedSmoother (engine).getTargetValue(), value (speedID))
            || ! juce::exactlyEqual (TestProbe::cutoffSmoother (engine).getTargetValue(), value (filterID))
            || TestProbe::isMonoEnabled (engine) == juce::exactlyEqual (value (monoID), 0.0f))
            ++stale;
    }

    running = false;
    knobs.join();
    EXPECT_EQ (stale, 0) << "after round " << rounds;
    EXPECT_GT (rounds, 100);
}

TEST (Processor, BypassedBlocksOfAnyLengthCarryTheInputDelayedByTheLatency)
{
    // A host on its worst day: block lengths jump around below the prepared maximum. The dry
    // signal is the input behind the latency told at prepare, to the sample, from the end of the
    // first crossfade on.
    QernoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 480);
    const auto latency = processor.getLatencySamples();
    ASSERT_GT (latency, 0);

    // The fixed seed makes the sequence of random block lengths, from 1 to 480, the same on every
    // run.
    std::minstd_rand random (3);
    std::uniform_int_distribution<int> length (1, 480);
    std::uniform_real_distribution<float> sample (-0.5f, 0.5f);

    const auto total = 48000 * 2;
    juce::AudioBuffer<float> input (2, total);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < total; ++i)
            input.setSample (c, i, sample (random));

    juce::AudioBuffer<float> output (input);
    juce::MidiBuffer midi;

    for (int start = 0; start < total;)
    {
        const auto numSamples = juce::jmin (length (random), total - start);
        // This buffer is a view onto output's channels starting at start, not a copy, so the
        // bypassed processing writes into output in place.
        juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), 2, start, numSamples);
        processor.processBlockBypassed (block, midi);
        start += numSamples;
    }

    EXPECT_EQ (processor.getLatencySamples(), latency);

    // From max(480, latency) onward, each output sample must equal the input exactly latency
    // samples earlier. At 48 kHz the latency is 1444, so the check starts at sample 1444.
    for (int c = 0; c < 2; ++c)
        for (int i = juce::jmax (480, latency); i < total; ++i)
            ASSERT_EQ (output.getSample (c, i), input.getSample (c, i - latency)) << c << ", " << i;
}

TEST (Processor, LatencyDependsOnTheRateAloneAndHoldsFromPrepareToPrepare)
{
    QernoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    const auto at48k = processor.getLatencySamples();

    // RNNoise's two frames, a frame of buffering and the interpolators' 2 + 2.
    EXPECT_EQ (at48k, 960 + 480 + 2 + 2);

    // A short first block, then preparing again with the same and with other block sizes: the
    // figure stays, and the engine's own figure is the one the host was told.
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    juce::MidiBuffer midi;

    // Each round's blocks run under the previous prepare's size. In the last round, for example,
    // blocks of 256 and 512 samples reach a processor prepared for a block size of 1.
    for (const auto blockSize : { 512, 512, 1024, 1, 8192 })
    {
        for (const auto length : { 256, 512, 512 })
        {
            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, 0, juce::jmin (length, blockSize));
            processor.processBlock (block, midi);
        }

        processor.releaseResources();
        processor.prepareToPlay (48000.0, blockSize);
        EXPECT_EQ (processor.getLatencySamples(), at48k) << blockSize;
        EXPECT_EQ (processor.engine.getLatencySamples(), at48k) << blockSize;
    }

    // Here the processor is prepared again without releaseResources first, and the new rate alone
    // must change the latency.
    processor.prepareToPlay (44100.0, 512);
    EXPECT_NE (processor.getLatencySamples(), at48k);
}

TEST (Processor, UnpreparedOrReleasedProcessorPutsOutSilence)
{
    // Hosts do process before preparing and after releasing. Nothing is there to run yet, so the
    // output is silence, however long the block.
    QernoAudioProcessor processor;
    juce::MidiBuffer midi;

    std::minstd_rand random (5);
    std::uniform_real_distribution<float> noise (-0.3f, 0.3f);

    // Each call fills the buffer with fresh noise and returns true only when every output sample
    // is exactly zero.
    const auto silenceAfter = [&] (int numSamples, bool bypassed)
    {
        juce::AudioBuffer<float> buffer (2, numSamples);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (c, i, noise (random));

        if (bypassed)
            processor.processBlockBypassed (buffer, midi);
        else
            processor.processBlock (buffer, midi);

        return buffer.getMagnitude (0, numSamples) == 0.0f;
    };

    EXPECT_TRUE (silenceAfter (512, false));
    EXPECT_TRUE (silenceAfter (8192, true));

    // Once prepared, what comes out after the latency is no longer silence.
    processor.prepareToPlay (48000.0, 512);
    // Output covering the latency is processed and ignored, so the block checked next lies past
    // it.
    silenceAfter (processor.getLatencySamples(), false);
    EXPECT_FALSE (silenceAfter (512, false));
    processor.releaseResources();

    // After release the output is silence again, even for a one-sample bypassed block.
    EXPECT_TRUE (silenceAfter (512, false));
    EXPECT_TRUE (silenceAfter (1, true));
}

TEST (Processor, BlocksLongerThanPreparedGoThroughAsPreparedBlocks)
{
    // A host that sends more than it prepared for must not make the audio thread grow buffers:
    // the long block is processed as blocks of the prepared size, with the same result.
    for (const auto bypassed : { false, true })
    {
        SCOPED_TRACE (bypassed ? "bypassed" : "active");
        QernoAudioProcessor whole, inPieces;
        whole.prepareToPlay (44100.0, 512);
        inPieces.prepareToPlay (44100.0, 512);
        // The engine's work buffer size right after prepare; the long block must leave it at this
        // size.
        const auto preparedWorkSize = TestProbe::workBuffer (whole.engine).getNumSamples();

        // 16 * 512 + 3 = 8195 samples, so the piecewise run ends on a 3-sample block. The two
        // channels use different frequencies so that a swapped channel would show up.
        juce::AudioBuffer<float> wholeBuffer (2, 16 * 512 + 3);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < wholeBuffer.getNumSamples(); ++i)
                wholeBuffer.setSample (c, i, 0.2f * std::sin ((float) i * (0.03f + 0.02f * (float) c)));

        juce::AudioBuffer<float> piecesBuffer (wholeBuffer);
        juce::MidiBuffer midi;
        const auto process = [&] (QernoAudioProcessor& processor, juce::AudioBuffer<float>& block)
        {
            if (bypassed)
                processor.processBlockBypassed (block, midi);
            else
                processor.processBlock (block, midi);
        };

        process (whole, wholeBuffer);

        for (int start = 0; start < piecesBuffer.getNumSamples(); start += 512)
        {
            juce::AudioBuffer<float> block (piecesBuffer.getArrayOfWritePointers(), 2, start,
                                            juce::jmin (512, piecesBuffer.getNumSamples() - start));
            process (inPieces, block);
        }

        EXPECT_EQ (TestProbe::workBuffer (whole.engine).getNumSamples(), preparedWorkSize);

        // Whole and piecewise processing must agree bit for bit on every sample.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < wholeBuffer.getNumSamples(); ++i)
                ASSERT_EQ (wholeBuffer.getSample (c, i), piecesBuffer.getSample (c, i)) << c << ", " << i;
    }
}
