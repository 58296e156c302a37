#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "PluginProcessor.h"

/**
    The fixed 800 x 400 window: a background picture with three knobs and the mono switch
    placed over it. Every control is bound to the processor's parameter tree, so the editor has
    no state of its own.
*/
class QernoAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit QernoAudioProcessorEditor (QernoAudioProcessor& p);
    ~QernoAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Members stay in this order: attachments are destroyed before the controls they drive.
    juce::Slider cleanSlider;
    juce::Slider speedSlider;
    juce::Slider filterSlider;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> cleanAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> speedAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> filterAttachment;
    juce::ImageButton monoButton { juce::String() };
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> monoAttachment;

private:
    juce::AudioProcessorValueTreeState& apvts;
    bool controlsReady = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QernoAudioProcessorEditor)
};
