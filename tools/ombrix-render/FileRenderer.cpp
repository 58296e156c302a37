#include "FileRenderer.h"

#include <juce_dsp/juce_dsp.h>

#include "SoundFileReader.h"
#include "SoundFileWriter.h"

namespace
{
    struct FileError : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    void onMessageThread (const std::function<void()>& work)
    {
        auto* messageManager = juce::MessageManager::getInstance();

        if (messageManager->isThisTheMessageThread())
        {
            work();
            return;
        }

        struct Call
        {
            const std::function<void()>& job;
            std::exception_ptr failure;
        };

        Call call { work, nullptr };

        // Blocks until the message thread has run the job.
        messageManager->callFunctionOnMessageThread ([] (void* context) -> void*
        {
            auto& c = *static_cast<Call*> (context);

            try
            {
                c.job();
            }
            catch (...)
            {
                c.failure = std::current_exception();
            }

            return nullptr;
        }, &call);

        if (call.failure != nullptr)
            std::rethrow_exception (call.failure);
    }

    void setParameter (juce::AudioPluginInstance& plugin, const juce::String& name, float normalisedValue)
    {
        for (auto* parameter : plugin.getParameters())
            if (parameter->getName (64) == name)
            {
                parameter->setValueNotifyingHost (normalisedValue);
                return;
            }

        throw std::runtime_error (("the plug-in has no parameter " + name).toStdString());
    }

    float rmsDb (const juce::AudioBuffer<float>& buffer)
    {
        double sum = 0.0;

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                sum += (double) buffer.getSample (c, i) * buffer.getSample (c, i);

        const auto count = (double) juce::jmax (1, buffer.getNumChannels() * buffer.getNumSamples());
        return juce::Decibels::gainToDecibels ((float) std::sqrt (sum / count), -120.0f);
    }

    float frameRms (const juce::AudioBuffer<float>& buffer, int start, int length)
    {
        double sum = 0.0;

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = start; i < start + length; ++i)
                sum += (double) buffer.getSample (c, i) * buffer.getSample (c, i);

        return (float) std::sqrt (sum / juce::jmax (1, buffer.getNumChannels() * length));
    }

    // The plug-in reports no latency, so its delay is found the way an engineer lines up two
    // takes: the lag at which the output best matches the input, over the loudest stretch.
    int findDelay (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int maximumLag)
    {
        constexpr int windowOrder = 19;
        const auto windowLength = juce::jmin (input.getNumSamples(), (1 << windowOrder) - maximumLag);

        if (windowLength <= 0)
            return 0;

        int windowStart = 0;
        float loudest = -1.0f;

        for (int start = 0; start + windowLength <= input.getNumSamples(); start += juce::jmax (1, windowLength / 4))
        {
            const auto level = frameRms (input, start, windowLength);

            if (level > loudest)
            {
                loudest = level;
                windowStart = start;
            }
        }

        const auto order = juce::jmax (4, (int) std::ceil (std::log2 ((double) (windowLength + maximumLag) * 2.0)));
        const auto size = (size_t) 1 << order;
        juce::dsp::FFT fft (order);
        std::vector<std::complex<float>> a (size), b (size), spectrumA (size), spectrumB (size);

        for (int c = 0; c < input.getNumChannels(); ++c)
        {
            for (int i = 0; i < windowLength; ++i)
                a[(size_t) i] += input.getSample (c, windowStart + i);

            for (int i = 0; i < windowLength + maximumLag && windowStart + i < output.getNumSamples(); ++i)
                b[(size_t) i] += output.getSample (c, windowStart + i);
        }

        fft.perform (a.data(), spectrumA.data(), false);
        fft.perform (b.data(), spectrumB.data(), false);

        for (size_t i = 0; i < size; ++i)
            spectrumA[i] = std::conj (spectrumA[i]) * spectrumB[i];

        fft.perform (spectrumA.data(), a.data(), true);

        int bestLag = 0;
        float best = 0.0f;

        for (int lag = 0; lag <= maximumLag; ++lag)
            if (a[(size_t) lag].real() > best)
            {
                best = a[(size_t) lag].real();
                bestLag = lag;
            }

        return bestLag;
    }
}

//==============================================================================
juce::String FileReport::summaryLine() const
{
    if (! succeeded())
        return input.getFileName() + ": " + error;

    const auto speed = processingSeconds > 0.0 ? audioSeconds / processingSeconds : 0.0;

    return input.getFileName() + " -> " + output.getFullPathName() + ": " + juce::String (audioSeconds, 1) + " s, in "
           + juce::String (inputRmsDb, 1) + " dBFS RMS, out " + juce::String (outputRmsDb, 1) + " dBFS RMS, "
           + juce::String (juce::roundToInt (passedShare * 100.0f)) + " % of frames passed, "
           + juce::String (speed, 1) + "x real time";
}

//==============================================================================
FileRenderer::FileRenderer (const RenderOptions& renderOptions)
    : options (renderOptions)
{
    onMessageThread ([this]
    {
        if (options.plugin == juce::File())
        {
            juce::StringArray searched;

            for (const auto& candidate : options.pluginCandidates)
                searched.add (candidate.getFullPathName());

            throw std::runtime_error (("no plug-in found in " + searched.joinIntoString (", ")
                                       + "; give one with --plugin").toStdString());
        }

        if (! options.plugin.exists())
            throw std::runtime_error ((options.plugin.getFullPathName() + ": plug-in not found").toStdString());

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, options.plugin.getFullPathName());

        if (types.isEmpty())
            throw std::runtime_error ((options.plugin.getFullPathName() + ": not a loadable VST3 plug-in").toStdString());

        juce::String error;
        plugin = format.createInstanceFromDescription (*types[0], 48000.0, options.blockSize, error);

        if (plugin == nullptr)
            throw std::runtime_error ((options.plugin.getFullPathName() + ": " + error).toStdString());

        setParameter (*plugin, "Clean", options.clean / 100.0f);
        setParameter (*plugin, "Speed", options.speed / 100.0f);
        setParameter (*plugin, "Filter", (options.filter - 20.0f) / 480.0f);
        setParameter (*plugin, "Mono", options.mono ? 1.0f : 0.0f);
    });
}

FileRenderer::~FileRenderer()
{
    onMessageThread ([this] { plugin.reset(); });
}

FileReport FileRenderer::render (const juce::File& input, const juce::File& output, std::atomic<juce::int64>& samplesDone)
{
    FileReport report;
    report.input = input;
    report.output = output;

    try
    {
        renderChecked (report, samplesDone);
    }
    catch (const std::exception& e)
    {
        report.error = e.what();
    }

    return report;
}

void FileRenderer::renderChecked (FileReport& report, std::atomic<juce::int64>& samplesDone)
{
    const auto& input = report.input;
    const auto& output = report.output;

    if (! input.existsAsFile())
        throw FileError ("no such file");

    if (output.getLinkedTarget() == input.getLinkedTarget() || options.inputs.contains (output))
        throw FileError ("refusing to overwrite an input with " + output.getFullPathName().toStdString());

    if (output.exists() && ! options.force)
        throw FileError (output.getFullPathName().toStdString() + " exists (use --force to overwrite it)");

    SoundFileReader reader (input.getFullPathName());
    const auto numChannels = reader.getNumChannels();

    if (numChannels != 1 && numChannels != 2)
        throw FileError (std::to_string (numChannels) + " channels; only mono and stereo are supported");

    const auto sampleRate = reader.getSampleRate();
    const auto blockSize = options.blockSize;

    if (sampleRate < 8000.0 || sampleRate > 384000.0)
        throw FileError ("unsupported sample rate " + std::to_string (sampleRate));

    juce::AudioBuffer<float> inputAudio (numChannels, (int) juce::jlimit ((juce::int64) 0, (juce::int64) 1 << 24, reader.getDeclaredLength()) + blockSize);
    int length = 0;

    juce::AudioBuffer<float> block (numChannels, blockSize);

    for (;;)
    {
        const auto got = reader.read (block, blockSize);

        if (got == 0)
            break;

        if (length > std::numeric_limits<int>::max() / 4)
            throw FileError ("too long for one pass");

        if (length + got > inputAudio.getNumSamples())
            inputAudio.setSize (numChannels, juce::jmax (length + got, inputAudio.getNumSamples() * 2), true);

        for (int c = 0; c < numChannels; ++c)
            inputAudio.copyFrom (c, length, block, c, 0, got);

        length += got;
    }

    inputAudio.setSize (numChannels, length, true, false, true);

    const auto started = juce::Time::getMillisecondCounterHiRes();

    onMessageThread ([&]
    {
        plugin->releaseResources();
        const auto channelSet = juce::AudioChannelSet::canonicalChannelSet (numChannels);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (channelSet);
        layout.outputBuses.add (channelSet);

        if (! plugin->setBusesLayout (layout))
            throw FileError ("the plug-in refused " + std::to_string (numChannels) + " channels");

        plugin->setPlayConfigDetails (numChannels, numChannels, sampleRate, blockSize);
        plugin->prepareToPlay (sampleRate, blockSize);
    });

    // Enough silence after the file to flush the frame buffering, the interpolators and
    // RNNoise's own delay, whatever the block size.
    const auto maximumDelay = 4 * blockSize + 4096;
    const auto paddedLength = length + maximumDelay;
    juce::AudioBuffer<float> stream (numChannels, paddedLength);
    stream.clear();

    for (int c = 0; c < numChannels; ++c)
        stream.copyFrom (c, 0, inputAudio, c, 0, length);

    juce::MidiBuffer midi;

    for (int start = 0; start < paddedLength; start += blockSize)
    {
        const auto numSamples = juce::jmin (blockSize, paddedLength - start);
        juce::AudioBuffer<float> block (stream.getArrayOfWritePointers(), numChannels, start, numSamples);
        plugin->processBlock (block, midi);
        samplesDone += juce::jmin (numSamples, juce::jmax (0, length - start));
    }

    onMessageThread ([&] { plugin->releaseResources(); });

    const auto delay = findDelay (inputAudio, stream, maximumDelay);
    juce::AudioBuffer<float> result (numChannels, length);

    for (int c = 0; c < numChannels; ++c)
        result.copyFrom (c, 0, stream, c, delay, length);

    SoundFileWriter writer (output.getFullPathName(), SoundFileWriter::formatFor (output.getFullPathName(), reader.getFormat()),
                            sampleRate, numChannels, length);

    for (int start = 0; start < length; start += blockSize)
        writer.write (result, start, juce::jmin (blockSize, length - start));

    writer.finish();

    report.processingSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    report.audioSeconds = length / sampleRate;
    report.inputRmsDb = rmsDb (inputAudio);
    report.outputRmsDb = rmsDb (result);

    // A frame the gate silenced comes out as digital silence, give or take the high-pass
    // filter's decaying tail; frames that were silent going in are not counted.
    const auto frameLength = frameLengthFor (sampleRate);
    int audibleFrames = 0, passedFrames = 0;
    lastSilencedFrames.clear();

    for (int start = 0; start + frameLength <= length; start += frameLength)
    {
        const auto silenced = frameRms (result, start, frameLength) < 1.0e-5f;
        lastSilencedFrames.push_back (silenced);

        if (frameRms (inputAudio, start, frameLength) >= 1.0e-4f)
        {
            ++audibleFrames;
            passedFrames += silenced ? 0 : 1;
        }
    }

    report.passedShare = audibleFrames > 0 ? (float) passedFrames / (float) audibleFrames : 1.0f;

    lastInput = std::move (inputAudio);
    lastOutput = std::move (result);
    lastSampleRate = sampleRate;
}
