/*
 * Cleans sound files by streaming them through a VST3 plug-in that is loaded once and reused for
 * every file. The constructor finds the plug-in, creates it on the message thread and sets each
 * command-line parameter, checking what the plug-in reports back. For each file, render checks the
 * input and output, opens a SoundFileReader and a SoundFileWriter, and hands them to renderStream.
 * renderStream prepares the plug-in for the file's channels and rate, then pumps fixed-size blocks
 * through it, drops its latency and meters input and output frames. Every outcome, including
 * failures and interruptions, ends up in a FileReport, which prints as a summary line or as one
 * JSON line.
 */
#include "FileRenderer.h"

#include <deque>

#include "Folders.h"
#include "Interruption.h"
#include "SoundFileReader.h"
#include "SoundFileWriter.h"

namespace
{
    // A failure that belongs to one file; render turns it, like any std::exception, into a failed
    // report.
    struct FileError : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    // Thrown when an interruption is requested. It is not a std::exception, so only render's own
    // catch for it marks the report interrupted.
    struct Abandoned {};

    // Runs work synchronously on the message thread, directly if already there. Otherwise it
    // blocks until the message thread has run it, and rethrows any exception from work on the
    // caller's thread.
    void onMessageThread (const std::function<void()>& work)
    {
        auto* messageManager = juce::MessageManager::getInstance();

        if (messageManager->isThisTheMessageThread())
        {
            work();
            return;
        }

        // Holding work by reference is sound because the caller waits until the job has run.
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
                // The exception is stored rather than let out of the message thread's callback,
                // and is rethrown below.
                c.failure = std::current_exception();
            }

            return nullptr;
        }, &call);

        if (call.failure != nullptr)
            std::rethrow_exception (call.failure);
    }

    // Sets a parameter by its ID, in plain units, through the plug-in's own conversion from text,
    // and checks what the plug-in holds afterwards in its own words.
    void setParameter (juce::AudioPluginInstance& plugin, const ParameterDefinition& definition, float value)
    {
        // The VST3 ID that JUCE's VST3 client gives a parameter ID (the plug-in keeps JUCE's default).
        const juce::String vst3Id (juce::VST3ClientExtensions::convertJuceParameterId (definition.id));

        // Parameters are matched on the hosted VST3 ID; parameters that are not
        // HostedAudioProcessorParameter have no ID to compare and are skipped.
        for (auto* parameter : plugin.getParameters())
        {
            const auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter);

            if (hosted == nullptr || hosted->getParameterID() != vst3Id)
                continue;

            // Switches are asked for with their formatted text, other values with the plain
            // number; the plug-in converts either into its normalised value.
            const auto asked = definition.isSwitch() ? RenderOptions::formatValue (definition, value) : juce::String (value);
            parameter->setValueNotifyingHost (parameter->getValueForText (asked));

            const auto heldText = parameter->getText (parameter->getValue(), 64);
            // A switch counts as at its maximum when its normalised value is 0.5 or more.
            const auto held = definition.isSwitch() ? (parameter->getValue() >= 0.5f ? definition.maximum : definition.minimum)
                                                    : heldText.getFloatValue();

            // Allows half a step plus a small relative slack. With step 1 and value 10, 10.4
            // passes (limit 0.5001) and 10.6 throws.
            if (std::abs (held - value) > 0.5f * definition.step + 1.0e-5f * std::abs (value))
                throw std::runtime_error ("the plug-in holds --" + std::string (definition.id) + " " + heldText.toStdString()
                                          + " when asked for " + asked.toStdString()
                                          + ": its ranges are not this ombrix-render's (see --version)");

            return;
        }

        throw std::runtime_error ("the plug-in has no parameter '" + std::string (definition.id) + "' (see --version)");
    }

    juce::String summaryOf (const juce::PluginDescription& description, const juce::File& bundle)
    {
        return description.name + " " + description.version + " (" + bundle.getFullPathName() + ")";
    }

    // With no samples the RMS is 0, which floors at -120 dB. A sum of squares of 100 over 400
    // samples gives a mean of 0.25, an RMS of 0.5 and about -6.0 dB.
    float rmsDb (double sumOfSquares, juce::int64 count)
    {
        const auto rms = count > 0 ? std::sqrt (sumOfSquares / (double) count) : 0.0;
        return juce::Decibels::gainToDecibels ((float) rms, -120.0f);
    }

    // Levels of consecutive frames of a stream, and of the whole stream.
    struct FrameMeter
    {
        // Frames run across calls to add, because filled and frameSum carry over between blocks; a
        // partial frame at the end of a stream is never reported.
        explicit FrameMeter (int length) : frameLength (length) {}

        template <typename OnFrame>
        void add (const juce::AudioBuffer<float>& audio, int start, int numSamples, OnFrame&& onFrame)
        {
            const auto numChannels = audio.getNumChannels();

            for (int i = start; i < start + numSamples; ++i)
            {
                double sum = 0.0;

                for (int c = 0; c < numChannels; ++c)
                    sum += (double) audio.getSample (c, i) * audio.getSample (c, i);

                frameSum += sum;
                totalSum += sum;

                // A frame's level is the RMS over all its channel-samples; jmax keeps the divisor
                // at least 1.
                if (++filled == frameLength)
                {
                    onFrame ((float) std::sqrt (frameSum / juce::jmax (1, numChannels * frameLength)));
                    frameSum = 0.0;
                    filled = 0;
                }
            }

            // The total counts channel-samples, so rmsDb gives one RMS over all channels together.
            totalCount += (juce::int64) numChannels * numSamples;
        }

        const int frameLength;
        int filled = 0;
        double frameSum = 0.0, totalSum = 0.0;
        juce::int64 totalCount = 0;
    };
}

//==============================================================================
juce::String FileReport::summaryLine (const juce::File& root) const
{
    // A pipe's name (/dev/fd/63 from a shell's process substitution) says little without its
    // folder, and in an archive one voice.wav of many says little without its path.
    const auto inputName = input.isAChildOf (juce::File ("/dev")) ? input.getFullPathName()
                         : root != juce::File()                    ? input.getRelativePathFrom (root)
                                                                   : input.getFileName();

    if (status == Status::failed)
        return inputName + ": " + error;

    if (status == Status::skipped)
        return inputName + " -> " + output.getFullPathName() + ": skipped, already there";

    if (status == Status::interrupted)
        return inputName + ": interrupted";

    // A minute of audio processed in 4 s gives 15.0x; no measured time gives 0.
    const auto speed = processingSeconds > 0.0 ? audioSeconds / processingSeconds : 0.0;

    return inputName + " -> " + output.getFullPathName() + ": " + juce::String (audioSeconds, 1) + " s, in "
           + juce::String (inputRmsDb, 1) + " dBFS RMS, out " + juce::String (outputRmsDb, 1) + " dBFS RMS, "
           + juce::String (juce::roundToInt (passedShare * 100.0f)) + " % of frames passed, "
           + juce::String (speed, 1) + "x real time";
}

// These names are the status values of the JSON lines.
juce::String FileReport::nameOf (Status status)
{
    switch (status)
    {
        case Status::cleaned:     return "cleaned";
        case Status::skipped:     return "skipped";
        case Status::failed:      return "failed";
        case Status::interrupted: return "interrupted";
    }

    return {};
}

juce::String FileReport::toJson() const
{
    // Figures are numbers only for cleaned files and null otherwise. They are rounded through
    // text, so 12.34567 with 3 decimals becomes 12.346.
    const auto cleaned = status == Status::cleaned;
    const auto figure = [cleaned] (double value, int decimals) -> juce::var
    {
        return cleaned ? juce::var (juce::String (value, decimals).getDoubleValue()) : juce::var();
    };

    // The var below takes shared ownership of the reference-counted object.
    auto* line = new juce::DynamicObject();
    line->setProperty ("input", input.getFullPathName());
    line->setProperty ("output", output.getFullPathName());
    line->setProperty ("status", nameOf (status));
    line->setProperty ("reason", status == Status::failed ? juce::var (error) : juce::var());
    line->setProperty ("audio_seconds", figure (audioSeconds, 3));
    line->setProperty ("seconds_taken", figure (processingSeconds, 3));
    line->setProperty ("level_in_dbfs", figure (inputRmsDb, 2));
    line->setProperty ("level_out_dbfs", figure (outputRmsDb, 2));
    line->setProperty ("frames_passed", figure (passedShare, 4));

    // No spacing keeps each report on a single line.
    return juce::JSON::toString (juce::var (line), juce::JSON::FormatOptions{}.withSpacing (juce::JSON::Spacing::none).withMaxDecimalPlaces (4));
}

//==============================================================================
FileRenderer::FileRenderer (const RenderOptions& renderOptions)
    : options (renderOptions)
{
    // The plug-in is created at 48 kHz; prepare sets each file's real rate before any audio is
    // processed.
    onMessageThread ([this]
    {
        const auto description = findPlugin (options);
        juce::VST3PluginFormat format;
        juce::String error;
        plugin = format.createInstanceFromDescription (description, 48000.0, options.blockSize, error);

        if (plugin == nullptr)
            throw std::runtime_error ((options.plugin.getFullPathName() + ": " + error).toStdString());

        pluginDescription = summaryOf (description, options.plugin);

        // parameterValues is read index by index alongside parameterTable.
        for (size_t i = 0; i < options.parameterValues.size(); ++i)
            setParameter (*plugin, parameterTable[i], options.parameterValues[i]);
    });
}

// Scans the bundle for a description without creating a plug-in instance.
juce::String FileRenderer::describePlugin (const RenderOptions& options)
{
    return summaryOf (findPlugin (options), options.plugin);
}

juce::PluginDescription FileRenderer::findPlugin (const RenderOptions& options)
{
    const auto& bundle = options.plugin;

    // An empty file means none of the candidate locations held a plug-in.
    if (bundle == juce::File())
    {
        juce::StringArray searched;

        for (const auto& candidate : options.pluginCandidates)
            searched.add (candidate.getFullPathName());

        throw std::runtime_error (("no plug-in found in " + searched.joinIntoString (", ") + "; give one with --plugin").toStdString());
    }

    if (! bundle.exists())
        throw std::runtime_error ((bundle.getFullPathName() + ": plug-in not found").toStdString());

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());

    if (types.isEmpty())
        throw std::runtime_error ((bundle.getFullPathName() + ": not a loadable VST3 plug-in").toStdString());

    // Only the bundle's first plug-in type is used.
    return *types[0];
}

FileRenderer::~FileRenderer()
{
    // The plug-in is destroyed on the message thread, as it was created.
    onMessageThread ([this] { plugin.reset(); });
}

FileReport FileRenderer::render (const juce::File& input, const juce::File& output, FileProgress& progress, bool withPlot)
{
    FileReport report;
    report.input = input;
    report.output = output;

    try
    {
        if (! input.existsAsFile())
            throw FileError ("no such file");

        // Comparing link targets also refuses an output that is a symlink to its input.
        if (output.getLinkedTarget() == input.getLinkedTarget() || options.isInput (output))
            throw FileError ("refusing to overwrite an input with " + output.getFullPathName().toStdString());

        // Standard output always exists and is never treated as an earlier result.
        if (output.exists() && output != SoundFileWriter::standardOutput() && ! options.force)
        {
            // An output is only ever renamed into place when whole, so one that is there is done.
            if (options.writesIntoFolder())
            {
                report.status = FileReport::Status::skipped;
                return report;
            }

            throw FileError (output.getFullPathName().toStdString() + " exists (use --force to overwrite it)");
        }

        if (const auto folder = output.getParentDirectory(); ! createFolder (folder))
            throw FileError ("cannot create the folder " + folder.getFullPathName().toStdString());

        // The source is checked before the writer is opened, so an unsupported input opens no
        // output.
        SoundFileReader source (input);
        checkSource (source);
        SoundFileWriter sink (output, SoundFileWriter::formatFor (output, source.getFormat()),
                              source.getSampleRate(), source.getNumChannels(), source.getLengthInSamples());
        renderStream (source, sink, report, progress, withPlot);
    }
    catch (const Abandoned&)
    {
        report.status = FileReport::Status::interrupted;
    }
    catch (const std::exception& e)
    {
        report.status = FileReport::Status::failed;
        report.error = e.what();
    }

    return report;
}

// Only mono or stereo input is accepted, at 8 kHz to 384 kHz inclusive.
void FileRenderer::checkSource (const AudioBlockSource& source)
{
    const auto numChannels = source.getNumChannels();

    if (numChannels != 1 && numChannels != 2)
        throw FileError (std::to_string (numChannels) + " channels; only mono and stereo are supported");

    const auto sampleRate = source.getSampleRate();

    if (sampleRate < 8000.0 || sampleRate > 384000.0)
        throw FileError ("unsupported sample rate " + std::to_string (sampleRate));
}

void FileRenderer::prepare (int numChannels, double sampleRate)
{
    onMessageThread ([&]
    {
        // Releases whatever the previous file prepared before the layout and rate change.
        plugin->releaseResources();
        const auto channelSet = juce::AudioChannelSet::canonicalChannelSet (numChannels);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (channelSet);
        layout.outputBuses.add (channelSet);

        // The same channel set is used for input and output, so each block is processed in place.
        if (! plugin->setBusesLayout (layout))
            throw FileError ("the plug-in refused " + std::to_string (numChannels) + " channels");

        plugin->setPlayConfigDetails (numChannels, numChannels, sampleRate, options.blockSize);
        plugin->prepareToPlay (sampleRate, options.blockSize);
    });
}

void FileRenderer::renderStream (AudioBlockSource& source, AudioBlockSink& sink, FileReport& report, FileProgress& progress,
                                 bool withPlot)
{
    // Checked again because renderStream accepts any AudioBlockSource.
    checkSource (source);
    progress.sampleRate = source.getSampleRate();

    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto numChannels = source.getNumChannels();
    const auto sampleRate = source.getSampleRate();
    const auto blockSize = options.blockSize;

    prepare (numChannels, sampleRate);

    // Cleared first, so that without withPlot no plot from an earlier file remains.
    lastPlot.reset();

    if (withPlot)
        lastPlot = std::make_unique<SpectrogramPlot> (sampleRate, source.getLengthInSamples());

    // Every block has the prepared length, the last ones padded with silence, so the plug-in's
    // delay stays the one it reported.
    auto samplesToDrop = (juce::int64) juce::jmax (0, plugin->getLatencySamples());
    juce::int64 samplesRead = 0, samplesWritten = 0;
    bool inputEnded = false;

    juce::AudioBuffer<float> block (numChannels, blockSize);
    juce::MidiBuffer midi;

    // The gate's share is counted over the frames that were audible going in; input frames wait
    // here until the output frame lined up with them comes out.
    const auto frameLength = frameLengthFor (sampleRate);
    FrameMeter inputMeter (frameLength), outputMeter (frameLength);
    std::deque<float> inputFrameLevels;
    juce::int64 audibleFrames = 0, passedFrames = 0;

    // After the input ends, silent blocks keep going through the plug-in until as much has been
    // written as was read. With a latency of 100, blocks of 512 and 1000 input samples, the writes
    // are 412, 512 and 76 samples, 1000 in all.
    for (;;)
    {
        if (Interruption::requested())
            throw Abandoned();

        // Once a short read has been seen the source is not read again.
        const auto numRead = inputEnded ? 0 : source.read (block, blockSize);
        inputEnded = inputEnded || numRead < blockSize;
        // Pads the rest of the block with silence.
        block.clear (numRead, blockSize - numRead);

        inputMeter.add (block, 0, numRead, [&] (float level) { inputFrameLevels.push_back (level); });

        if (lastPlot != nullptr)
            lastPlot->addInput (block, numRead);

        samplesRead += numRead;
        progress.samplesDone += numRead;

        // The loop stops only once every input sample has come out, before any needless block is
        // processed.
        if (inputEnded && samplesWritten >= samplesRead)
            break;

        plugin->processBlock (block, midi);

        // The plug-in's latency is cut from the front of the output, as many blocks as it takes.
        const auto dropped = (int) juce::jmin ((juce::int64) blockSize, samplesToDrop);
        samplesToDrop -= dropped;
        auto numOut = blockSize - dropped;

        // After the end, output stops at the input's length, so the trailing padding is not
        // written.
        if (inputEnded)
            numOut = (int) juce::jmin ((juce::int64) numOut, samplesRead - samplesWritten);

        // A block that was entirely latency writes nothing.
        if (numOut <= 0)
            continue;

        sink.write (block, dropped, numOut);
        samplesWritten += numOut;

        if (lastPlot != nullptr)
        {
            // Wraps the written part of the block, starting at dropped, without copying it.
            juce::AudioBuffer<float> written (block.getArrayOfWritePointers(), numChannels, dropped, numOut);
            lastPlot->addOutput (written, numOut);
        }

        // Because the latency is dropped, each output frame lines up with the input frame queued
        // for it.
        outputMeter.add (block, dropped, numOut, [&] (float level)
        {
            // A frame the gate silenced comes out as digital silence, give or take the
            // high-pass filter's decaying tail; frames that were silent going in are not counted.
            const auto silenced = level < 1.0e-5f;
            // With no input level queued, the frame counts as silent going in.
            const auto inputLevel = inputFrameLevels.empty() ? 0.0f : inputFrameLevels.front();

            if (! inputFrameLevels.empty())
                inputFrameLevels.pop_front();

            // Input frames below 1e-4 RMS are left out of the share; output frames below 1e-5
            // count as silenced.
            if (inputLevel >= 1.0e-4f)
            {
                ++audibleFrames;
                passedFrames += silenced ? 0 : 1;
            }

            if (lastPlot != nullptr)
                lastPlot->addGateFrame (silenced);
        });
    }

    // The plug-in is released before the sink finishes.
    onMessageThread ([&] { plugin->releaseResources(); });
    sink.finish();

    report.processingSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    report.audioSeconds = (double) samplesRead / sampleRate;
    report.inputRmsDb = rmsDb (inputMeter.totalSum, inputMeter.totalCount);
    report.outputRmsDb = rmsDb (outputMeter.totalSum, outputMeter.totalCount);
    // A file with no audible frames counts as fully passed.
    report.passedShare = audibleFrames > 0 ? (float) passedFrames / (float) audibleFrames : 1.0f;
}
