/*
 * Builds the editor window: three rotary knobs and an image switch laid over a stretched
 * background picture, each control bound to the processor's parameter tree through an attachment.
 * The constructor styles and attaches the controls, then sets controlsReady before setSize, so
 * that resized only places controls once they exist.
 */
#include "PluginEditor.h"

#include "BinaryData.h"
#include "Parameters.h"

QernoAudioProcessorEditor::QernoAudioProcessorEditor (QernoAudioProcessor& p)
    : AudioProcessorEditor (p),
      apvts (p.apvts)
{
    // Holds what differs between the knobs so one loop can set them all up alike; the attachment
    // is a reference, so the loop fills the editor's own member.
    struct KnobSetup
    {
        juce::Slider& slider;
        const ParameterDefinition& parameter;
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>& attachment;
    };

    for (auto& knob : { KnobSetup { cleanSlider, cleanParameter, cleanAttachment },
                        KnobSetup { speedSlider, speedParameter, speedAttachment },
                        KnobSetup { filterSlider, filterParameter, filterAttachment } })
    {
        knob.slider.setSliderStyle (juce::Slider::RotaryVerticalDrag);
        knob.slider.setTextBoxStyle (juce::Slider::TextBoxAbove, false,
                                     knob.slider.getTextBoxWidth(), knob.slider.getTextBoxHeight());
        knob.slider.setTextValueSuffix (juce::String (" ") + knob.parameter.unit);
        addAndMakeVisible (knob.slider);
        // The attachment is made after styling, and the slider takes its range and current value
        // from the parameter tree.
        knob.attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (apvts, knob.parameter.id,
                                                                                                   knob.slider);
    }

    const auto onImage = juce::ImageCache::getFromMemory (BinaryData::switch_on_png, BinaryData::switch_on_pngSize);
    const auto offImage = juce::ImageCache::getFromMemory (BinaryData::switch_off_png, BinaryData::switch_off_pngSize);

    // The off picture serves for the normal and hover states and the on picture for the down
    // state; ImageButton also draws the down image while the button is toggled on.
    monoButton.setImages (true, true, true,
                          offImage, 1.0f, juce::Colours::transparentBlack,
                          offImage, 1.0f, juce::Colours::transparentBlack,
                          onImage, 1.0f, juce::Colours::transparentBlack,
                          0.0f);
    monoButton.setClickingTogglesState (true);
    monoButton.setMouseCursor (juce::MouseCursor::PointingHandCursor);
    addAndMakeVisible (monoButton);
    monoAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (apvts, monoID, monoButton);

    // Set before setSize, which calls resized, so any earlier resized call leaves the controls
    // alone.
    controlsReady = true;

    // Only the thumb disc shows: the red circles under the knobs are part of the background.
    auto& sharedLookAndFeel = getLookAndFeel();
    // These colours go on the look-and-feel the editor uses, which can be shared with other
    // components, not on these sliders alone.
    sharedLookAndFeel.setColour (juce::Slider::thumbColourId, juce::Colours::white);
    sharedLookAndFeel.setColour (juce::Slider::rotarySliderOutlineColourId, juce::Colours::transparentWhite);
    sharedLookAndFeel.setColour (juce::Slider::rotarySliderFillColourId, juce::Colours::transparentWhite);

    setSize (800, 400);
}

QernoAudioProcessorEditor::~QernoAudioProcessorEditor() = default;

void QernoAudioProcessorEditor::paint (juce::Graphics& g)
{
    // The image cache decodes the picture once; the editor keeps no copy of its own.
    const auto background = juce::ImageCache::getFromMemory (BinaryData::background_png,
                                                             BinaryData::background_pngSize);

    if (background.isValid())
        g.drawImage (background, getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
}

void QernoAudioProcessorEditor::resized()
{
    if (! controlsReady)
        return;

    // These fixed pixel positions match the 800 by 400 background and assume the size set in the
    // constructor.
    cleanSlider.setBounds (460, 126, 170, 170);
    speedSlider.setBounds (373, 221, 80, 80);
    filterSlider.setBounds (637, 221, 80, 80);
    monoButton.setBounds (495, 342, 35, 35);
}
