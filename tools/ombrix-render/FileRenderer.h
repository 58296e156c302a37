#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "RenderOptions.h"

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
    One loaded instance of the plug-in, cleaning one file after another on the calling thread.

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

    /** Cleans input into output. samplesDone grows as audio is processed, for progress. */
    FileReport render (const juce::File& input, const juce::File& output, std::atomic<juce::int64>& samplesDone);

    /** The last file's input and aligned output, kept for drawing. */
    const juce::AudioBuffer<float>& getLastInput() const noexcept        { return lastInput; }
    const juce::AudioBuffer<float>& getLastOutput() const noexcept       { return lastOutput; }
    const std::vector<bool>& getLastSilencedFrames() const noexcept      { return lastSilencedFrames; }
    double getLastSampleRate() const noexcept                            { return lastSampleRate; }

    /** Frames of 10 ms that the analysis uses. */
    static int frameLengthFor (double sampleRate) noexcept               { return juce::jmax (1, juce::roundToInt (sampleRate / 100.0)); }

private:
    void renderChecked (FileReport& report, std::atomic<juce::int64>& samplesDone);

    const RenderOptions& options;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::AudioBuffer<float> lastInput, lastOutput;
    std::vector<bool> lastSilencedFrames;
    double lastSampleRate = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileRenderer)
};
