#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

#include "BypassDelay.h"
#include "OmbrixNoiseSuppressor.h"

/**
    The object the host drives: four parameters, one stereo or mono bus each way, the engine.

    Parameter changes may arrive on any thread; they reach the engine through its setters, which
    hand the values to the audio thread for the next block. Every block also starts by handing
    over what the four parameters hold, so the engine never keeps a value that a race between two
    threads' changes left behind.
*/
class QernoAudioProcessor : public juce::AudioProcessor,
                            public juce::AudioProcessorValueTreeState::Listener
{
public:
    QernoAudioProcessor();
    ~QernoAudioProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;

    using AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;

    /** Bypassed blocks come out as the input delayed by the latency, so the track keeps its place. */
    using AudioProcessor::processBlockBypassed;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;

    /** Re-reads all four parameters and hands them to the engine. */
    void updateParameters();

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    juce::AudioProcessorValueTreeState apvts;
    Ombrix<float> engine;

private:
    void process (juce::AudioBuffer<float>& buffer, bool bypassed);
    void processSlice (juce::AudioBuffer<float>& outputChannels, bool bypassed);
    void handOver (const juce::String& parameterID, float value);

    BypassDelay bypassDelay;
    juce::AudioBuffer<float> bypassedWet;

    // Some hosts process before preparing or after releasing; until prepared the output is silence.
    std::atomic<bool> prepared { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QernoAudioProcessor)
};
