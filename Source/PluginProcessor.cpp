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

    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { cleanID, 1 }, cleanName,
                                                             juce::NormalisableRange<float> (0.0f, 100.0f, 0.01f, 1.0f),
                                                             60.0f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { speedID, 1 }, speedName,
                                                             juce::NormalisableRange<float> (0.0f, 100.0f, 0.01f, 1.0f),
                                                             100.0f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { filterID, 1 }, filterName,
                                                             juce::NormalisableRange<float> (20.0f, 500.0f, 1.0f, 1.0f),
                                                             120.0f));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { monoID, 1 }, monoName, true));

    return layout;
}

const juce::String QernoAudioProcessor::getName() const
{
    return "Ombrix Noise Suppressor";
}

//==============================================================================
void QernoAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    engine.prepare (sampleRate, getTotalNumOutputChannels(), maximumExpectedSamplesPerBlock);
    updateParameters();
}

void QernoAudioProcessor::releaseResources()
{
    engine.release();
}

void QernoAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto numInputs = getTotalNumInputChannels();
    const auto numOutputs = getTotalNumOutputChannels();

    for (auto c = numInputs; c < numOutputs; ++c)
        buffer.clear (c, 0, buffer.getNumSamples());

    if (buffer.getNumSamples() == 0)
        return;

    juce::ScopedNoDenormals noDenormals;

    juce::AudioBuffer<float> outputChannels (buffer.getArrayOfWritePointers(),
                                             juce::jmin (numOutputs, buffer.getNumChannels()),
                                             buffer.getNumSamples());
    engine.process (outputChannels);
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

void QernoAudioProcessor::parameterChanged (const juce::String&, float)
{
    updateParameters();
}

void QernoAudioProcessor::updateParameters()
{
    engine.setClean (apvts.getRawParameterValue (cleanID)->load());
    engine.setSpeed (apvts.getRawParameterValue (speedID)->load());
    engine.setFilterFrequency (apvts.getRawParameterValue (filterID)->load());
    engine.setMono (! juce::exactlyEqual (apvts.getRawParameterValue (monoID)->load(), 0.0f));
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QernoAudioProcessor();
}
