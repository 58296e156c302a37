#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "AudioBlockSink.h"
#include "AudioBlockSource.h"
#include "RenderOptions.h"
#include "SpectrogramPlot.h"

/** How far one file has come, read by the progress line on another thread. */
struct FileProgress
{
    std::atomic<juce::int64> samplesDone { 0 };
    std::atomic<double> sampleRate { 0.0 };     ///< 0 until the file is open
};

/** What happened to one file. */
struct FileReport
{
    enum class Status
    {
        cleaned,
        skipped,        ///< its output was already there
        failed,
        interrupted     ///< abandoned when a stop was asked for; not done
    };

    juce::File input, output;
    Status status = Status::cleaned;
    juce::String error;                 ///< why it failed
    double audioSeconds = 0.0;
    double processingSeconds = 0.0;
    float inputRmsDb = 0.0f, outputRmsDb = 0.0f;
    float passedShare = 1.0f;           ///< share of the non-silent 10 ms frames that the gate let through

    bool succeeded() const noexcept     { return status == Status::cleaned || status == Status::skipped; }
    /** One line for people: the input's name (its path below root, when given), and its figures
        or why it failed. */
    juce::String summaryLine (const juce::File& root = {}) const;

    /** The report as one line of JSON: input, output, status, reason, and for a cleaned file its
        seconds of audio, seconds taken, levels in and out and share of frames passed. */
    juce::String toJson() const;

    /** The status's name in the JSON line. */
    static juce::String nameOf (Status status);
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
    /** Loads the plug-in and sets its parameters to the options' values, through the plug-in's
        own conversion from text; throws std::runtime_error when it cannot, or when the plug-in
        holds another value than asked (a plug-in with other ranges than this program's).
    */
    explicit FileRenderer (const RenderOptions& options);
    ~FileRenderer();

    /** The options' plug-in: its name, version and bundle. Throws std::runtime_error when there
        is none or its bundle holds no loadable VST3 plug-in. Call it on the message thread.
    */
    static juce::String describePlugin (const RenderOptions& options);

    /** The loaded plug-in's name, version and bundle, for summaries. */
    juce::String describeLoadedPlugin() const                           { return pluginDescription; }

    /** Cleans the audio file input into output, in the format output's extension names, opening
        each once (so a pipe or FIFO works), and creating output's folder when needed. progress
        follows the work. With withPlot, the file's before/after spectrograms are kept for
        getLastPlot. An output that exists is skipped when the options write into a folder,
        refused otherwise, and overwritten with --force. A stop asked for (Interruption)
        abandons the file.
    */
    FileReport render (const juce::File& input, const juce::File& output, FileProgress& progress, bool withPlot = false);

    /** Cleans everything source holds into sink and finishes the sink; throws std::runtime_error
        on failure, and an exception of its own that render() takes for an abandoned file when a
        stop is asked for. Fills in the report's figures (not its file names).
    */
    void renderStream (AudioBlockSource& source, AudioBlockSink& sink, FileReport& report, FileProgress& progress,
                       bool withPlot = false);

    /** Throws std::runtime_error when the plug-in cannot take source's audio. */
    static void checkSource (const AudioBlockSource& source);

    /** The last stream's spectrograms, when they were asked for. */
    const SpectrogramPlot* getLastPlot() const noexcept                 { return lastPlot.get(); }

    /** Frames of 10 ms that the analysis uses. */
    static int frameLengthFor (double sampleRate) noexcept               { return juce::jmax (1, juce::roundToInt (sampleRate / 100.0)); }

private:
    static juce::PluginDescription findPlugin (const RenderOptions& options);
    void prepare (int numChannels, double sampleRate);

    const RenderOptions& options;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::String pluginDescription;
    std::unique_ptr<SpectrogramPlot> lastPlot;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileRenderer)
};
