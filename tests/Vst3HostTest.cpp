// Loads the built .vst3 bundle through JUCE's VST3 hosting, as a DAW would, with no display.

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include "Parameters.h"
#include "PluginProcessor.h"
#include "WavFile.h"

#include <functional>
#include <random>
#include <set>

namespace
{
    // Scans the bundle path supplied by the build and creates its first plugin type at the given
    // rate and block size. If the scan finds nothing it returns null, which each caller's
    // ASSERT_NE catches. A creation error is reported, but the instance is still returned.
    std::unique_ptr<juce::AudioPluginInstance> loadModule (double sampleRate = 48000.0, int blockSize = 512)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, OMBRIX_VST3_BUNDLE);

        if (types.isEmpty())
            return {};

        juce::String error;
        auto instance = format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }

    juce::AudioBuffer<float> readWav (const juce::String& relativePath)
    {
        return wavfile::read (juce::File (juce::String (OMBRIX_TEST_DATA_DIR) + "/" + relativePath));
    }

    // Ten seconds of speech over machine noise, different in each channel.
    juce::AudioBuffer<float> noisyStereoSpeech()
    {
        // The length is the speech's length capped at 480000 samples. The noise repeats by modulo
        // when it is shorter.
        const auto speech = readWav ("speech/allison_demo-abouttotry.wav");
        const auto noise = readWav ("noise/machine_sonicpi_loop_3d_printer.wav");
        const auto length = juce::jmin (speech.getNumSamples(), 480000);

        juce::AudioBuffer<float> mix (2, length);

        for (int i = 0; i < length; ++i)
        {
            const auto n = noise.getSample (0, i % noise.getNumSamples());
            // The second channel reads the same noise 12345 samples further on, and the two
            // channels use different speech gains.
            const auto m = noise.getSample (0, (i + 12345) % noise.getNumSamples());
            mix.setSample (0, i, 0.7f * speech.getSample (0, i) + 0.25f * n);
            mix.setSample (1, i, 0.5f * speech.getSample (0, i) + 0.25f * m);
        }

        return mix;
    }

    // Works on a copy of the input, in slices of blockSize with a shorter last one. Each slice is
    // a buffer that refers into the copy rather than owning samples, so the input itself is left
    // as it was.
    juce::AudioBuffer<float> processInBlocks (juce::AudioProcessor& processor, const juce::AudioBuffer<float>& input,
                                              int blockSize)
    {
        juce::AudioBuffer<float> output (input);
        juce::MidiBuffer midi;

        for (int start = 0; start < output.getNumSamples(); start += blockSize)
        {
            const auto length = juce::jmin (blockSize, output.getNumSamples() - start);
            juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), output.getNumChannels(), start, length);
            processor.processBlock (block, midi);
        }

        return output;
    }

    // One input bus and one output bus with the given channel sets.
    juce::AudioProcessor::BusesLayout layoutOf (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        return layout;
    }
}

//==============================================================================
TEST (Vst3Host, ModuleLoadsAsAnEffect)
{
    auto instance = loadModule();
    ASSERT_NE (instance, nullptr);

    const auto description = instance->getPluginDescription();
    EXPECT_EQ (description.name, "Ombrix Noise Suppressor");
    EXPECT_EQ (description.manufacturerName, "Tessaly");
    EXPECT_EQ (description.version, "1.3.0");
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_FALSE (description.isInstrument);
    EXPECT_TRUE (description.category.contains ("Fx"));
    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
    // No tail: output ends when input does.
    EXPECT_EQ (instance->getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (instance->hasEditor());
    EXPECT_EQ (instance->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (instance->getBus (false, 0)->getName(), "Output");

    instance->prepareToPlay (48000.0, 512);
    // At 48 kHz and 512 the reported latency must be exactly this sum. The latency test below
    // checks it against the measured delay.
    EXPECT_EQ (instance->getLatencySamples(), 2 + 480 + 960 + 2);
    instance->releaseResources();
}

TEST (Vst3Host, ParametersAsAHostSeesThem)
{
    auto instance = loadModule();
    ASSERT_NE (instance, nullptr);

    // A null defaultText marks a parameter whose text is not checked, here Bypass.
    struct Expected
    {
        const char* name;
        float defaultNormalised;
        const char* defaultText;
        float probeNormalised;
        const char* probeText;
        int numSteps;
    };

    // VST3 describes the three knobs as continuous (their steps are applied inside the plug-in);
    // Mono and Bypass are switches.
    const auto continuous = juce::AudioProcessor::getDefaultNumParameterSteps();
    // Filter spans 20 to 500 Hz, a width of 480. Its default of 120 is therefore (120 - 20) / 480
    // normalised, and the probe at 1 reads "500". Nonzero numSteps is pinned only for the two
    // switches.
    const Expected expected[] {
        { "Clean",  0.6f,                   "60.00",  0.25f,  "25.00", continuous },
        { "Speed",  1.0f,                   "100.00", 0.5f,   "50.00", continuous },
        { "Filter", 100.0f / 480.0f,        "120",    1.0f,   "500",   continuous },
        { "Mono",   1.0f,                   "On",     0.0f,   "Off",   2 },
        { "Bypass", 0.0f,                   nullptr,  0.0f,   nullptr, 2 },
    };

    const auto& parameters = instance->getParameters();
    // Five parameters in the table's order. Later tests index them by position: 0 Clean, 2 Filter,
    // 3 Mono, 4 Bypass.
    ASSERT_EQ (parameters.size(), (int) std::size (expected));

    for (int i = 0; i < parameters.size(); ++i)
    {
        SCOPED_TRACE (expected[i].name);
        auto* parameter = parameters[i];
        EXPECT_EQ (parameter->getName (64), expected[i].name);
        EXPECT_NEAR (parameter->getDefaultValue(), expected[i].defaultNormalised, 1.0e-6f);
        // A fresh instance holds each default as its current value.
        EXPECT_NEAR (parameter->getValue(), expected[i].defaultNormalised, 1.0e-6f);
        EXPECT_EQ (parameter->getNumSteps(), expected[i].numSteps);

        if (expected[i].defaultText != nullptr)
        {
            EXPECT_EQ (parameter->getText (expected[i].defaultNormalised, 64), expected[i].defaultText);
            EXPECT_EQ (parameter->getText (expected[i].probeNormalised, 64), expected[i].probeText);
        }
    }

    // The lower ends: Clean shows two decimals, while Filter shows whole hertz.
    EXPECT_EQ (parameters[0]->getText (0.0f, 64), "0.00");
    EXPECT_EQ (parameters[2]->getText (0.0f, 64), "20");
}

TEST (Vst3Host, AcceptsOnlyMatchingMonoOrStereo)
{
    auto instance = loadModule();
    ASSERT_NE (instance, nullptr);

    using Set = juce::AudioChannelSet;

    struct Case
    {
        Set in, out;
        bool accepted;
    };

    // Only matching mono or stereo is accepted. A mismatched pair or a larger layout is refused.
    const Case cases[] {
        { Set::mono(),   Set::mono(),   true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(),   Set::stereo(), false },
        { Set::stereo(), Set::mono(),   false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.in.getDescription() + " -> " + c.out.getDescription()).toStdString());
        // setBusesLayout reports whether the instance took the layout. All cases run on one
        // instance.
        EXPECT_EQ (instance->setBusesLayout (layoutOf (c.in, c.out)), c.accepted);
    }
}

TEST (Vst3Host, ModuleOutputEqualsTheProcessorInProcess)
{
    const auto input = noisyStereoSpeech();
    // More than one second at 48 kHz, so the comparison is not decided by the first few blocks.
    ASSERT_GT (input.getNumSamples(), 48000);

    struct Case
    {
        double sampleRate;
        int blockSize;
        float clean;
        bool mono;
    };

    // Two setups: 48 kHz with Mono on, and 44.1 kHz with 10 ms blocks, Mono off and another Clean.
    for (const auto& c : { Case { 48000.0, 512, 60.0f, true }, Case { 44100.0, 441, 35.0f, false } })
    {
        SCOPED_TRACE (c.sampleRate);

        auto module = loadModule (c.sampleRate, c.blockSize);
        ASSERT_NE (module, nullptr);
        QernoAudioProcessor reference;

        // Both processors are set up identically through the base class, so only the hosting path
        // differs between them.
        for (auto* processor : { static_cast<juce::AudioProcessor*> (module.get()),
                                 static_cast<juce::AudioProcessor*> (&reference) })
        {
            const auto& parameters = processor->getParameters();
            // Clean's normalised value is the plain value over 100. For example, 35 becomes 0.35,
            // as 0.25 reads "25.00" in the parameter test.
            parameters[0]->setValueNotifyingHost (c.clean / 100.0f);
            parameters[3]->setValueNotifyingHost (c.mono ? 1.0f : 0.0f);
            // Two in and two out before prepareToPlay, so that both prepare for stereo at this
            // rate and block size.
            processor->setPlayConfigDetails (2, 2, c.sampleRate, c.blockSize);
            processor->prepareToPlay (c.sampleRate, c.blockSize);
        }

        const auto fromModule = processInBlocks (*module, input, c.blockSize);
        const auto inProcess = processInBlocks (reference, input, c.blockSize);

        double energy = 0.0;
        float largestDifference = 0.0f;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < input.getNumSamples(); ++i)
            {
                // The sum of squares over both channels. Above 100 shows the output is not near
                // silence.
                energy += (double) fromModule.getSample (ch, i) * fromModule.getSample (ch, i);
                largestDifference = juce::jmax (largestDifference,
                                                std::abs (fromModule.getSample (ch, i) - inProcess.getSample (ch, i)));
            }

        EXPECT_GT (energy, 100.0) << "the module let no speech through";
        // The module and the in-process processor must agree sample by sample within 1e-6 on both
        // channels.
        EXPECT_LE (largestDifference, 1.0e-6f);

        module->releaseResources();
        reference.releaseResources();
    }
}

//==============================================================================
namespace
{
    // JUCE's host wraps the VST3 component's and controller's states in XML; the component's is
    // exactly what the plug-in's VST3 client wrote.
    juce::MemoryBlock componentStateOf (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock hostState;
        instance.getStateInformation (hostState);

        juce::MemoryBlock component;

        // When the host state is not XML or has no IComponent child, the result stays empty, and
        // the caller's size assertion then fails.
        if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
            if (auto* element = xml->getChildByName ("IComponent"))
                component.fromBase64Encoding (element->getAllSubText());

        return component;
    }

    // Clean 25, Speed 75, Filter 300 Hz, Mono off, Bypass on: none of them a default.
    const float nonDefaults[] { 0.25f, 0.75f, 280.0f / 480.0f, 0.0f, 1.0f };

    // One 256-sample stereo block of zeros, matching the block size those tests prepare with.
    juce::AudioBuffer<float> silence()
    {
        juce::AudioBuffer<float> buffer (2, 256);
        buffer.clear();
        return buffer;
    }

    // Sets the first numParameters entries of nonDefaults. The callers pass 5 for the module,
    // which includes Bypass, and 4 for the in-process processor.
    void setNonDefaults (juce::AudioProcessor& processor, int numParameters)
    {
        for (int i = 0; i < numParameters; ++i)
            processor.getParameters()[i]->setValueNotifyingHost (nonDefaults[i]);
    }
}

TEST (Vst3Host, ComponentStateIsTheProcessorBlockWithThePrivateDataTrailer)
{
    auto instance = loadModule (48000.0, 256);
    ASSERT_NE (instance, nullptr);
    setNonDefaults (*instance, 5);
    instance->prepareToPlay (48000.0, 256);
    processInBlocks (*instance, silence(), 256);

    QernoAudioProcessor reference;
    setNonDefaults (reference, 4);
    juce::MemoryBlock processorBlock;
    reference.getStateInformation (processorBlock);

    const auto component = componentStateOf (*instance);
    ASSERT_GT (component.getSize(), processorBlock.getSize());
    // The component state starts with exactly the bytes the in-process processor writes for the
    // same four values.
    EXPECT_EQ (juce::MemoryBlock (component.getData(), processorBlock.getSize()), processorBlock);

    // The trailer: eight zero bytes, the private tree, its size as a 64-bit number, the identifier.
    const juce::String identifier ("JUCEPrivateData");
    const auto* bytes = static_cast<const char*> (component.getData());
    const auto size = component.getSize();
    const auto trailerStart = processorBlock.getSize();
    // Room for 8 zero bytes, the 8-byte size and the identifier, plus at least one byte of tree.
    ASSERT_GT (size, trailerStart + 16 + (size_t) identifier.length());

    EXPECT_EQ (juce::String (juce::CharPointer_UTF8 (bytes + size - (size_t) identifier.length()),
                             juce::CharPointer_UTF8 (bytes + size)), identifier);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt64 (bytes + trailerStart), 0);

    // The tree's size is read from the 8 bytes just before the identifier.
    const auto treeSize = (size_t) juce::ByteOrder::littleEndianInt64 (bytes + size - (size_t) identifier.length() - 8);
    // The parts must add up exactly to the total, so nothing lies between them: the block, 8, the
    // tree, 8 and the identifier.
    EXPECT_EQ (trailerStart + 8 + treeSize + 8 + (size_t) identifier.length(), size);

    const auto privateData = juce::ValueTree::readFromData (bytes + trailerStart + 8, treeSize);
    EXPECT_TRUE (privateData.hasType (identifier));
    // Bypass was set to 1.0 by nonDefaults, and the private tree must carry it as true.
    EXPECT_TRUE ((bool) privateData.getProperty ("Bypass"));

    instance->releaseResources();
}

TEST (Vst3Host, SavedStateRestoresAllFiveValuesInAFreshInstance)
{
    auto source = loadModule (48000.0, 256);
    ASSERT_NE (source, nullptr);
    setNonDefaults (*source, 5);
    source->prepareToPlay (48000.0, 256);
    processInBlocks (*source, silence(), 256);
    // The state is read after releaseResources, so it does not depend on the instance being
    // prepared.
    source->releaseResources();

    juce::MemoryBlock saved;
    source->getStateInformation (saved);

    auto restored = loadModule (48000.0, 256);
    ASSERT_NE (restored, nullptr);
    // The restored instance is never prepared: the values must come from the state alone.
    restored->setStateInformation (saved.getData(), (int) saved.getSize());

    const auto& parameters = restored->getParameters();
    ASSERT_EQ (parameters.size(), 5);

    for (int i = 0; i < parameters.size(); ++i)
    {
        SCOPED_TRACE (parameters[i]->getName (64).toStdString());
        EXPECT_NEAR (parameters[i]->getValue(), nonDefaults[i], 1.0e-6f);
        // The values must match both the intended figures and what the source itself still
        // reports.
        EXPECT_NEAR (parameters[i]->getValue(), source->getParameters()[i]->getValue(), 1.0e-6f);
    }
}

//==============================================================================
namespace
{
    // A few seconds of a full-band studio voice at the given rate.
    juce::AudioBuffer<float> voiceAt (double sampleRate)
    {
        const auto voice = readWav ("speech/alsa_Front_Center.wav");
        // Treats the file as 48 kHz audio. For example, at 44.1 kHz the ratio is about 1.088, so
        // the output holds about 0.919 times as many samples.
        const auto ratio = 48000.0 / sampleRate;
        juce::AudioBuffer<float> converted (1, (int) (voice.getNumSamples() / ratio));
        juce::LagrangeInterpolator interpolator;
        interpolator.process (ratio, voice.getReadPointer (0), converted.getWritePointer (0), converted.getNumSamples(),
                              voice.getNumSamples(), 0);
        return converted;
    }

    // The lag, up to maximumLag, at which output best matches input: the peak of the
    // cross-correlation (by FFT), placed between samples by the parabola through its neighbours.
    double measuredDelay (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int maximumLag)
    {
        const auto length = juce::jmin (input.getNumSamples(), output.getNumSamples());
        // Zero padding to a power of two at least twice length + maximumLag, so that the circular
        // correlation does not wrap into the lags searched. For example, length 100000 with
        // maximumLag 2000 gives 204000, so order 18 and size 262144.
        const auto order = (int) std::ceil (std::log2 ((double) (length + maximumLag) * 2.0));
        const auto size = (size_t) 1 << order;
        juce::dsp::FFT fft (order);
        std::vector<std::complex<float>> a (size), b (size), spectrumA (size), spectrumB (size);

        for (int i = 0; i < length; ++i)
        {
            a[(size_t) i] = input.getSample (0, i);
            b[(size_t) i] = output.getSample (0, i);
        }

        fft.perform (a.data(), spectrumA.data(), false);
        fft.perform (b.data(), spectrumB.data(), false);

        for (size_t i = 0; i < size; ++i)
            spectrumA[i] = std::conj (spectrumA[i]) * spectrumB[i];

        fft.perform (spectrumA.data(), a.data(), true);

        int best = 0;

        // Only lags from 0 to maximumLag are searched, so an output that comes ahead of the input
        // cannot be found.
        for (int lag = 1; lag <= maximumLag; ++lag)
            if (a[(size_t) lag].real() > a[(size_t) best].real())
                best = lag;

        // At either end of the search the lag is returned whole, without the parabola refinement.
        if (best == 0 || best == maximumLag)
            return best;

        const auto before = (double) a[(size_t) best - 1].real();
        const auto peak = (double) a[(size_t) best].real();
        const auto after = (double) a[(size_t) best + 1].real();
        // The vertex of the parabola through three points. For example, before 1, peak 3 and after
        // 2 give 0.5 * (-1) / (1 - 6 + 2) = 0.167, shifted toward the larger neighbour.
        return best + 0.5 * (before - after) / (before - 2.0 * peak + after);
    }

    // What the open-gate chain's 20 Hz high-pass makes of the input: its phase shifts the voice by
    // a fraction of a sample, which the delay is measured without.
    juce::AudioBuffer<float> highPassedAt20Hz (const juce::AudioBuffer<float>& input, double sampleRate)
    {
        // A fresh filter starting from zero state, run over channel 0 only.
        juce::dsp::IIR::Filter<float> filter (new juce::dsp::IIR::Coefficients<float> (
            juce::dsp::IIR::ArrayCoefficients<float>::makeHighPass (sampleRate, 20.0f)));
        juce::AudioBuffer<float> output (input);

        for (int i = 0; i < output.getNumSamples(); ++i)
            output.setSample (0, i, filter.processSample (output.getSample (0, i)));

        return output;
    }

    // A mono instance with the gate open (Clean 0) and the lowest high-pass cutoff, so that what
    // the output's timing shows is the delay alone.
    std::unique_ptr<juce::AudioPluginInstance> openGateModule (double sampleRate, int blockSize)
    {
        auto instance = loadModule (sampleRate, blockSize);

        if (instance == nullptr)
            return {};

        // Mono in and out, Clean 0 (normalised 0), and Filter at normalised 0, which is 20 Hz.
        instance->setBusesLayout (layoutOf (juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono()));
        instance->getParameters()[0]->setValueNotifyingHost (0.0f);
        instance->getParameters()[2]->setValueNotifyingHost (0.0f);
        // Channel counts, rate and block size are set before prepareToPlay, which then prepares
        // for them.
        instance->setPlayConfigDetails (1, 1, sampleRate, blockSize);
        instance->prepareToPlay (sampleRate, blockSize);
        return instance;
    }

    // The input followed by enough silence for its end to come out.
    juce::AudioBuffer<float> withTrailingSilence (const juce::AudioBuffer<float>& input, int extra)
    {
        juce::AudioBuffer<float> padded (input.getNumChannels(), input.getNumSamples() + extra);
        // Cleared first so that the extra samples after the copied input are silence.
        padded.clear();

        for (int c = 0; c < input.getNumChannels(); ++c)
            padded.copyFrom (c, 0, input, c, 0, input.getNumSamples());

        return padded;
    }
}

TEST (Vst3Host, ReportedLatencyIsTheMeasuredDelayOfAVoiceWhateverTheBlocks)
{
    // How a host may deliver the audio: the prepared maximum and the length of each block. The
    // last cases start with blocks the host then prepares the plug-in again after.
    struct Pattern
    {
        const char* name;
        int maximumBlockSize;
        std::function<int (int block)> lengthOf;
        // Left at zero, there is no earlier preparation. A rate of zero with a block size set
        // reuses the rate under test.
        double earlierSampleRate = 0.0;
        int earlierMaximumBlockSize = 0;
    };

    // A fixed seed makes the random block lengths repeatable. Every randomUpTo pattern draws from
    // this one generator by reference, so the draws continue across patterns and rates.
    std::minstd_rand random (17);
    const auto fixed = [] (int length) { return [length] (int) { return length; }; };
    const auto randomUpTo = [&random] (int maximum) { return [&random, maximum] (int) { return std::uniform_int_distribution<int> (1, maximum) (random); }; };
    // A 256-sample first block, then 512s.
    const auto shortFirst = [] (int block) { return block == 0 ? 256 : 512; };

    const Pattern patterns[] {
        { "blocks of 1",    1,    fixed (1) },
        { "blocks of 17",   17,   fixed (17) },
        { "blocks of 64",   64,   fixed (64) },
        { "blocks of 480",  480,  fixed (480) },
        { "blocks of 512",  512,  fixed (512) },
        { "blocks of 1024", 1024, fixed (1024) },
        { "blocks of 2048", 2048, fixed (2048) },
        { "blocks of 8192", 8192, fixed (8192) },
        { "random lengths up to 1024", 1024, randomUpTo (1024) },
        { "a short first block", 512, shortFirst },
        { "prepared again with the same settings", 512, fixed (512), 0.0, 512 },
        { "prepared again with other settings", 1024, randomUpTo (1024), 44100.0, 2048 },
    };

    for (const auto sampleRate : { 44100.0, 48000.0, 88200.0, 96000.0 })
    {
        const auto voice = voiceAt (sampleRate);
        // The delay is measured against the high-passed voice, so the filter's phase shift is not
        // counted as delay.
        const auto reference = highPassedAt20Hz (voice, sampleRate);
        ASSERT_GT (voice.getNumSamples(), (int) sampleRate);
        std::set<int> reportedAtThisRate;

        for (const auto& pattern : patterns)
        {
            SCOPED_TRACE (juce::String (sampleRate) + " Hz, " + pattern.name);

            std::unique_ptr<juce::AudioPluginInstance> instance;

            if (pattern.earlierMaximumBlockSize > 0)
            {
                // A short block and a few more under the earlier settings, then the real preparation.
                const auto earlierRate = pattern.earlierSampleRate > 0.0 ? pattern.earlierSampleRate : sampleRate;
                instance = openGateModule (earlierRate, pattern.earlierMaximumBlockSize);
                ASSERT_NE (instance, nullptr);
                juce::AudioBuffer<float> earlier (voice);
                juce::MidiBuffer midi;

                // A short block, a full one and a very short one, each read from the start of a
                // copy of the voice, before the instance is prepared again.
                for (const auto length : { 100, pattern.earlierMaximumBlockSize, 7 })
                {
                    juce::AudioBuffer<float> block (earlier.getArrayOfWritePointers(), 1, 0, length);
                    instance->processBlock (block, midi);
                }

                // Released, then given new channel counts, rate and maximum block size, and then
                // prepared again as a host would.
                instance->releaseResources();
                instance->setPlayConfigDetails (1, 1, sampleRate, pattern.maximumBlockSize);
                instance->prepareToPlay (sampleRate, pattern.maximumBlockSize);
            }
            else
            {
                instance = openGateModule (sampleRate, pattern.maximumBlockSize);
                ASSERT_NE (instance, nullptr);
            }

            // Read after the final preparation, which is the figure a host would compensate.
            const auto reported = instance->getLatencySamples();
            // Twice the latency plus one maximum block of silence, so the delayed end of the voice
            // comes out and a lag of twice the latency still fits.
            const auto input = withTrailingSilence (voice, 2 * reported + pattern.maximumBlockSize);
            juce::AudioBuffer<float> output (input);
            juce::MidiBuffer midi;

            for (int start = 0, block = 0; start < output.getNumSamples(); ++block)
            {
                // The last slice is cut short at the end of the buffer.
                const auto length = juce::jmin (pattern.lengthOf (block), output.getNumSamples() - start);
                juce::AudioBuffer<float> slice (output.getArrayOfWritePointers(), 1, start, length);
                instance->processBlock (slice, midi);
                start += length;
            }

            // Searching up to twice the reported figure puts a correct peak well inside the search
            // range, not at its edge.
            const auto measured = measuredDelay (reference, output, 2 * reported);

            std::cout << "latency " << sampleRate << " Hz, " << pattern.name << ": reported " << reported
                      << " (" << juce::String (1000.0 * reported / sampleRate, 2) << " ms), measured " << measured << "\n";
            EXPECT_GT (reported, 0);
            // To a fraction of a sample: the denoising itself moves the correlation's peak by
            // 1.7 us (0.08 samples at 48 kHz, where both conversions are whole-sample copies), and
            // a delay told as a rounded figure would be 0.3 samples off at 44.1 kHz, 0.6 at 88.2.
            EXPECT_NEAR (measured, reported, 0.2);
            // Asking again after processing must give the same figure: the latency must not drift
            // with the block lengths.
            EXPECT_EQ (instance->getLatencySamples(), reported);
            reportedAtThisRate.insert (reported);

            instance->releaseResources();
        }

        // One figure per rate: a host compensates it once, whatever its block sizes.
        EXPECT_EQ (reportedAtThisRate.size(), 1u);
    }
}

TEST (Vst3Host, BypassDelaysTheDrySignalByTheLatency)
{
    const auto sampleRate = 44100.0;
    // 441 samples is 10 ms at this rate.
    const auto blockSize = 441;
    const auto voice = voiceAt (sampleRate);
    auto instance = openGateModule (sampleRate, blockSize);
    ASSERT_NE (instance, nullptr);

    const auto latency = instance->getLatencySamples();
    auto* bypass = instance->getParameters()[4];
    ASSERT_EQ (bypass->getName (64), "Bypass");

    // Bypassed, active, bypassed again: a third of the voice each.
    const auto input = withTrailingSilence (voice, latency + blockSize);
    juce::AudioBuffer<float> output (input);
    juce::MidiBuffer midi;
    // Rounded down to whole blocks, so that the switches land on block starts. For example, 132300
    // samples gives 44100, which is exactly 100 blocks.
    const auto third = (voice.getNumSamples() / 3 / blockSize) * blockSize;

    // Only whole blocks are processed. The trailing silence of latency + blockSize ensures the
    // whole voice plus the delay is covered.
    for (int start = 0; start + blockSize <= output.getNumSamples(); start += blockSize)
    {
        // Each switch is set before its block is processed, so it takes effect in that block.
        if (start == 0 || start == 2 * third)
            bypass->setValueNotifyingHost (1.0f);
        else if (start == third)
            bypass->setValueNotifyingHost (0.0f);

        juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), 1, start, blockSize);
        instance->processBlock (block, midi);
    }

    // Bypassed, the output is the input delayed by the latency, to the sample; a switch fades
    // over 10 ms.
    const auto fade = (int) (sampleRate / 100.0);

    // The first span starts at the latency, because earlier output has no input behind it. The
    // second span skips the fade after the switch back to bypass. Within both, the equality is
    // exact.
    for (const auto span : { juce::Range<int> (latency, third), juce::Range<int> (2 * third + fade, voice.getNumSamples()) })
        for (auto i = span.getStart(); i < span.getEnd(); ++i)
            ASSERT_EQ (output.getSample (0, i), input.getSample (0, i - latency)) << i;

    // Active in between, the cleaned voice keeps the same timing.
    juce::AudioBuffer<float> activeInput (1, third), activeOutput (1, third);
    // The middle third, where the plug-in was active.
    activeInput.copyFrom (0, 0, input, 0, third, third);
    activeOutput.copyFrom (0, 0, output, 0, third, third);
    // Within one sample. Unlike the latency test, this compares against the raw input rather than
    // the high-passed reference.
    EXPECT_NEAR (measuredDelay (activeInput, activeOutput, 2 * latency), latency, 1);

    instance->releaseResources();
}

//==============================================================================
int main (int argc, char** argv)
{
    // Kept alive for the whole run, so JUCE's message machinery exists while modules are loaded
    // and run.
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
