#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "AudioBlockSink.h"
#include "AudioBlockSource.h"
#include "RenderOptions.h"
#include "SpectrogramPlot.h"

/** What happened to one file. */
struct FileReport
{
    juce::File input, output;
    juce::String error;                 ///< empty when the file was cleaned
    double audioSeconds = 0.0;
    double processingSeconds = 0.0;
    float inputRmsDb = 0.0f, outputRmsDb = 0.0f;
    float passedShare = 1.0f;           ///< share of the non-silent 10 ms frames that the gate let through

    bool succeeded() const noexcept     { return error.isEmpty(); }
    juce::String summaryLine() const;
};

/**
    One loaded instance of the plug-in, cleaning one stream after another on the calling thread.

    A stream is read, processed and written one block at a time, so memory does not grow with its
    length. The plug-in reports its latency; the renderer drops that many samples from the front
    of the output and feeds as many samples of silence after the input, so the output lines up
    with the input to the sample and has its length.

    The VST3 host calls that must run on the message thread (creating the instance, preparing
    it) are handed to it, so a renderer can work on any thread while the message thread runs
    its dispatch loop.
*/
class FileRenderer
{
public:
    /** Loads the plug-in; throws std::runtime_error when it cannot. */
    explicit FileRenderer (const RenderOptions& options);
    ~FileRenderer();

    /** Cleans the audio file input into output, in the format output's extension names.
        samplesDone grows as audio is processed, for progress. With withPlot, the file's
        before/after spectrograms are kept for getLastPlot.
    */
    FileReport render (const juce::File& input, const juce::File& output, std::atomic<juce::int64>& samplesDone,
                       bool withPlot = false);

    /** Cleans everything source holds into sink and finishes the sink; throws std::runtime_error
        on failure. Fills in the report's figures (not its file names).
    */
    void renderStream (AudioBlockSource& source, AudioBlockSink& sink, FileReport& report,
                       std::atomic<juce::int64>& samplesDone, bool withPlot = false);

    /** Throws std::runtime_error when the plug-in cannot take source's audio. */
    static void checkSource (const AudioBlockSource& source);

    /** The last stream's spectrograms, when they were asked for. */
    const SpectrogramPlot* getLastPlot() const noexcept                 { return lastPlot.get(); }

    /** Frames of 10 ms that the analysis uses. */
    static int frameLengthFor (double sampleRate) noexcept               { return juce::jmax (1, juce::roundToInt (sampleRate / 100.0)); }

private:
    void prepare (int numChannels, double sampleRate);

    const RenderOptions& options;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<SpectrogramPlot> lastPlot;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileRenderer)
};
