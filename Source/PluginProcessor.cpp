#include "PluginProcessor.h"

#include "Parameters.h"
#include "PluginEditor.h"
#include "StateBlockReader.h"

namespace
{
    const juce::String* const parameterIDs[] { &cleanID, &speedID, &filterID, &monoID };
}

QernoAudioProcessor::QernoAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "PARAMETERS", createParameterLayout())
{
    for (auto* id : parameterIDs)
        apvts.addParameterListener (*id, this);
}

QernoAudioProcessor::~QernoAudioProcessor()
{
    for (auto* id : parameterIDs)
        apvts.removeParameterListener (*id, this);
}

juce::AudioProcessorValueTreeState::ParameterLayout QernoAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& parameter : parameterTable)
    {
        const juce::ParameterID id { parameter.id, 1 };

        if (parameter.isSwitch())
            layout.add (std::make_unique<juce::AudioParameterBool> (id, parameter.name, parameter.defaultValue >= 0.5f));
        else
            layout.add (std::make_unique<juce::AudioParameterFloat> (id, parameter.name,
                                                                     juce::NormalisableRange<float> (parameter.minimum, parameter.maximum,
                                                                                                     parameter.step),
                                                                     parameter.defaultValue));
    }

    return layout;
}

const juce::String QernoAudioProcessor::getName() const
{
    return "Ombrix Noise Suppressor";
}

//==============================================================================
void QernoAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    prepared = false;

    const auto numChannels = getTotalNumOutputChannels();
    const auto maximumBlock = maximumExpectedSamplesPerBlock > 0 ? maximumExpectedSamplesPerBlock
                                                                 : Ombrix<float>::kDefaultBlockSize;
    engine.prepare (sampleRate, numChannels, maximumBlock);
    updateParameters();

    // The delay is fixed at the prepared rate, whatever the lengths of the blocks that follow.
    const auto latency = engine.getLatencySamples();
    setLatencySamples (latency);
    bypassDelay.prepare (numChannels, maximumBlock, latency, juce::roundToInt (sampleRate / 100.0));
    bypassedWet.setSize (juce::jmax (1, numChannels), maximumBlock);

    prepared = true;
}

void QernoAudioProcessor::releaseResources()
{
    prepared = false;
    engine.release();
}

void QernoAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, false);
}

void QernoAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, true);
}

void QernoAudioProcessor::process (juce::AudioBuffer<float>& buffer, bool bypassed)
{
    if (buffer.getNumSamples() == 0)
        return;

    if (! prepared)
    {
        buffer.clear();
        return;
    }

    const auto numInputs = getTotalNumInputChannels();
    const auto numOutputs = getTotalNumOutputChannels();

    for (auto c = numInputs; c < numOutputs; ++c)
        buffer.clear (c, 0, buffer.getNumSamples());

    juce::ScopedNoDenormals noDenormals;

    // The block runs on what the parameters hold as it starts, whichever threads set them.
    updateParameters();

    // Some hosts send more samples than they prepared us for. This is the one place that cuts
    // such a block: the chain and the bypass line are sized for the prepared block and take no
    // more, so a longer one goes through in slices of that size instead of growing buffers on
    // the audio thread.
    const auto numChannels = juce::jmin (numOutputs, buffer.getNumChannels());
    const auto sliceLength = juce::jmax (1, bypassedWet.getNumSamples());

    for (int start = 0; start < buffer.getNumSamples(); start += sliceLength)
    {
        juce::AudioBuffer<float> slice (buffer.getArrayOfWritePointers(), numChannels, start,
                                        juce::jmin (sliceLength, buffer.getNumSamples() - start));
        processSlice (slice, bypassed);
    }
}

void QernoAudioProcessor::processSlice (juce::AudioBuffer<float>& outputChannels, bool bypassed)
{
    // Garbage from upstream must not reach the listener through the dry path either.
    Ombrix<float>::silenceUnusableSamples (outputChannels);
    bypassDelay.pushInput (outputChannels);

    if (bypassed)
    {
        // The chain keeps running on a copy, so that it carries on from the present when bypass
        // ends instead of playing what it held from before.
        juce::AudioBuffer<float> wet (bypassedWet.getArrayOfWritePointers(),
                                      juce::jmin (bypassedWet.getNumChannels(), outputChannels.getNumChannels()),
                                      outputChannels.getNumSamples());

        for (int c = 0; c < wet.getNumChannels(); ++c)
            wet.copyFrom (c, 0, outputChannels, c, 0, wet.getNumSamples());

        engine.process (wet);
        bypassDelay.mix (outputChannels, wet, true);
    }
    else
    {
        engine.process (outputChannels);
        bypassDelay.mix (outputChannels, outputChannels, false);
    }
}

//==============================================================================
double QernoAudioProcessor::getTailLengthSeconds() const   { return 0.0; }
bool QernoAudioProcessor::acceptsMidi() const              { return false; }
bool QernoAudioProcessor::producesMidi() const             { return false; }
bool QernoAudioProcessor::isMidiEffect() const             { return false; }

juce::AudioProcessorEditor* QernoAudioProcessor::createEditor()
{
    return new QernoAudioProcessorEditor (*this);
}

bool QernoAudioProcessor::hasEditor() const                { return true; }

int QernoAudioProcessor::getNumPrograms()                  { return 1; }
int QernoAudioProcessor::getCurrentProgram()               { return 0; }
void QernoAudioProcessor::setCurrentProgram (int)          {}
const juce::String QernoAudioProcessor::getProgramName (int) { return {}; }
void QernoAudioProcessor::changeProgramName (int, const juce::String&) {}

//==============================================================================
void QernoAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void QernoAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (auto xml = StateBlockReader::read (data, sizeInBytes))
    {
        if (xml->getTagName().equalsIgnoreCase (apvts.state.getType().toString()))
        {
            // The tree keeps what it is given, and the parameters notice no change when a value
            // clamps to the one they hold; so each value is brought into its parameter's range
            // and onto its step first, and the next save writes what the parameters hold.
            for (auto* child : xml->getChildIterator())
                if (auto* parameter = apvts.getParameter (child->getStringAttribute ("id")))
                    if (child->hasAttribute ("value"))
                        child->setAttribute ("value", (double) parameter->convertFrom0to1 (
                            parameter->convertTo0to1 ((float) child->getDoubleAttribute ("value"))));

            apvts.replaceState (juce::ValueTree::fromXml (*xml));
        }
    }
}

//==============================================================================
bool QernoAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == output;
}

void QernoAudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    // Only the parameter that changed is handed on: re-reading the others here, on whichever
    // thread this runs, could hand the engine a value that another thread has just replaced.
    handOver (parameterID, newValue);
}

void QernoAudioProcessor::updateParameters()
{
    engine.setClean (apvts.getRawParameterValue (cleanID)->load());
    engine.setSpeed (apvts.getRawParameterValue (speedID)->load());
    engine.setFilterFrequency (apvts.getRawParameterValue (filterID)->load());
    engine.setMono (! juce::exactlyEqual (apvts.getRawParameterValue (monoID)->load(), 0.0f));
}

void QernoAudioProcessor::handOver (const juce::String& parameterID, float value)
{
    if (parameterID == cleanID)
        engine.setClean (value);
    else if (parameterID == speedID)
        engine.setSpeed (value);
    else if (parameterID == filterID)
        engine.setFilterFrequency (value);
    else if (parameterID == monoID)
        engine.setMono (! juce::exactlyEqual (value, 0.0f));
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QernoAudioProcessor();
}
