// The plug-in's window, created for a real processor and rendered without a display: where the
// controls sit on the background picture, what they draw, and what a user's clicks and typing do.

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "BinaryData.h"
#include "Parameters.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"

namespace juce::detail
{
    // JUCE's Linux plug-in client pumps the message queue with this; the plug-in build has no
    // modal loops, so runDispatchLoopUntil is not available here.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
    using Point = juce::Point<float>;

    // Editor pixels: half the background picture's coordinates.
    struct RedCircle
    {
        Point centre;
        float radius;
    };

    const RedCircle cleanCircle { { 544.75f, 222.25f }, 76.0f };
    const RedCircle speedCircle { { 413.0f, 271.0f }, 29.25f };
    const RedCircle filterCircle { { 676.5f, 271.0f }, 29.25f };

    // The pill of the switch pictures, scaled into the switch: left of the "on" disc, right of the "off" disc.
    const juce::Point<int> switchPillSample { 512, 359 };

    // Places that only the picture's black ground covers.
    const juce::Point<int> groundSamples[] = { { 2, 2 }, { 400, 4 }, { 797, 2 }, { 797, 397 }, { 600, 392 },
                                               { 760, 200 }, { 345, 15 }, { 462, 148 }, { 627, 293 },
                                               { 375, 243 }, { 715, 243 }, { 480, 360 }, { 590, 362 } };

    bool near (juce::Colour c, juce::uint8 r, juce::uint8 g, juce::uint8 b, int tolerance = 12)
    {
        return std::abs (c.getRed() - r) <= tolerance && std::abs (c.getGreen() - g) <= tolerance
            && std::abs (c.getBlue() - b) <= tolerance && c.getAlpha() == 255;
    }

    bool isWhite (juce::Colour c)   { return c.getRed() > 235 && c.getGreen() > 235 && c.getBlue() > 235; }
    bool isRed (juce::Colour c)     { return near (c, 166, 24, 14); }
    bool isBlack (juce::Colour c)   { return near (c, 0, 0, 0, 6); }
    bool isGreen (juce::Colour c)   { return near (c, 0, 213, 79, 20); }
    bool isGrey (juce::Colour c)    { return near (c, 128, 128, 128, 20); }

    float distance (Point a, Point b)   { return a.getDistanceFrom (b); }

    // Clockwise from twelve o'clock, in [0, 2 pi), as the slider measures its rotary angles.
    float clockAngle (Point from, Point to)
    {
        const auto a = std::atan2 (to.x - from.x, from.y - to.y);
        return a < 0.0f ? a + juce::MathConstants<float>::twoPi : a;
    }

    float angleBetween (float a, float b)
    {
        const auto d = std::fmod (std::abs (a - b), juce::MathConstants<float>::twoPi);
        return juce::jmin (d, juce::MathConstants<float>::twoPi - d);
    }

    struct Thumb
    {
        Point centre;
        int pixels;
    };

    // The white pixels inside a knob's red circle, as one disc.
    std::optional<Thumb> findThumb (const juce::Image& image, const RedCircle& circle)
    {
        Point sum;
        int count = 0;
        const auto area = juce::Rectangle<float> (circle.radius * 2.0f, circle.radius * 2.0f)
                              .withCentre (circle.centre).getSmallestIntegerContainer();

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (distance ({ (float) x, (float) y }, circle.centre) < circle.radius && isWhite (image.getPixelAt (x, y)))
                {
                    sum += Point ((float) x, (float) y);
                    ++count;
                }

        if (count == 0)
            return {};

        return Thumb { sum / (float) count, count };
    }

    // Everything inside the circle apart from the thumb disc must be the picture's plain red:
    // the knob's arcs are transparent and nothing else is drawn over the circle.
    int countNonRedAwayFromThumb (const juce::Image& image, const RedCircle& circle, Point thumb)
    {
        int count = 0;
        const auto area = juce::Rectangle<float> (circle.radius * 2.0f, circle.radius * 2.0f)
                              .withCentre (circle.centre).getSmallestIntegerContainer();

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const Point p ((float) x, (float) y);

                if (distance (p, circle.centre) < circle.radius - 1.5f && distance (p, thumb) > 11.0f
                    && ! isRed (image.getPixelAt (x, y)))
                    ++count;
            }

        return count;
    }

    juce::Label* valueBoxOf (juce::Slider& slider)
    {
        for (auto* child : slider.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                return label;

        return nullptr;
    }

    void dispatchPendingMessages()
    {
        for (int i = 0; i < 1000 && juce::detail::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
    }

    // scripts/screenshot-editor.sh asks for a private copy of the snapshot through the environment.
    juce::File artefactDirectory()
    {
        const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("OMBRIX_TEST_ARTEFACT_DIR", {});
        return juce::File (fromEnvironment.isNotEmpty() ? fromEnvironment : juce::String (OMBRIX_TEST_ARTEFACT_DIR));
    }

    class EditorTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            // The window must not depend on an X server: CI and hosts may render without one.
            ::unsetenv ("DISPLAY");
        }

        void SetUp() override
        {
            ASSERT_NE (editor, nullptr);

            // As in the host's window; hit testing only finds visible components.
            editor->setVisible (true);
        }

        juce::AudioProcessorParameter& parameter (const juce::String& id)
        {
            return *processor.apvts.getParameter (id);
        }

        float valueOf (const juce::String& id)
        {
            return processor.apvts.getRawParameterValue (id)->load();
        }

        void setFromHost (const juce::String& id, float plainValue)
        {
            auto* p = processor.apvts.getParameter (id);
            p->setValueNotifyingHost (p->convertTo0to1 (plainValue));
        }

        juce::Image snapshot()
        {
            return editor->createComponentSnapshot (editor->getLocalBounds());
        }

        juce::MouseEvent mouseEvent (juce::Component& target, Point positionInEditor, juce::ModifierKeys mods, int clicks)
        {
            const auto local = target.getLocalPoint (editor.get(), positionInEditor);
            const auto now = juce::Time::getCurrentTime();
            return { juce::Desktop::getInstance().getMainMouseSource(), local, mods,
                     juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                     juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                     juce::MouseInputSource::defaultTiltY, &target, &target, now, local, now, clicks, false };
        }

        // A press and release of the left button, delivered to whatever the editor's hit test
        // finds at that point, with the double-click callback when it is the second click.
        void click (Point positionInEditor, int clickNumber = 1)
        {
            auto* target = editor->getComponentAt (positionInEditor);
            ASSERT_NE (target, nullptr);

            target->mouseDown (mouseEvent (*target, positionInEditor, juce::ModifierKeys::leftButtonModifier, clickNumber));

            if (clickNumber == 2)
                target->mouseDoubleClick (mouseEvent (*target, positionInEditor, juce::ModifierKeys::leftButtonModifier, 2));

            target->mouseUp (mouseEvent (*target, positionInEditor, {}, clickNumber));
        }

        void doubleClick (Point positionInEditor)
        {
            click (positionInEditor, 1);
            click (positionInEditor, 2);
        }

        // What a user does: open the value box, type, press return.
        void typeIntoValueBox (juce::Slider& slider, const juce::String& text)
        {
            slider.showTextBox();
            auto* box = valueBoxOf (slider);
            ASSERT_NE (box, nullptr);
            auto* textEditor = box->getCurrentTextEditor();
            ASSERT_NE (textEditor, nullptr);

            for (auto c : text)
                textEditor->keyPressed (juce::KeyPress (0, {}, c));

            textEditor->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
            dispatchPendingMessages();
            ASSERT_EQ (box->getCurrentTextEditor(), nullptr);
        }

        juce::ScopedJuceInitialiser_GUI gui;
        QernoAudioProcessor processor;
        std::unique_ptr<QernoAudioProcessorEditor> editor { dynamic_cast<QernoAudioProcessorEditor*> (processor.createEditorIfNeeded()) };
    };

    struct Knob
    {
        const char* name;
        juce::Slider QernoAudioProcessorEditor::* slider;
        const juce::String& parameterID;
        const RedCircle& circle;
    };

    const Knob knobs[] = { { "clean", &QernoAudioProcessorEditor::cleanSlider, cleanID, cleanCircle },
                           { "speed", &QernoAudioProcessorEditor::speedSlider, speedID, speedCircle },
                           { "filter", &QernoAudioProcessorEditor::filterSlider, filterID, filterCircle } };
}

TEST_F (EditorTest, OpensAtItsFixedSizeWithTheControlsAtTheirPlaces)
{
    EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 800, 400));
    EXPECT_FALSE (editor->isResizable());

    EXPECT_EQ (editor->cleanSlider.getBounds(), juce::Rectangle<int> (460, 126, 170, 170));
    EXPECT_EQ (editor->speedSlider.getBounds(), juce::Rectangle<int> (373, 221, 80, 80));
    EXPECT_EQ (editor->filterSlider.getBounds(), juce::Rectangle<int> (637, 221, 80, 80));
    EXPECT_EQ (editor->monoButton.getBounds(), juce::Rectangle<int> (495, 342, 35, 35));

    const std::pair<juce::Slider*, juce::Rectangle<int>> valueBoxes[] = {
        { &editor->cleanSlider, { 505, 126, 80, 20 } },
        { &editor->speedSlider, { 373, 221, 80, 20 } },
        { &editor->filterSlider, { 637, 221, 80, 20 } } };

    for (auto& [slider, bounds] : valueBoxes)
    {
        auto* box = valueBoxOf (*slider);
        ASSERT_NE (box, nullptr);
        EXPECT_EQ (box->getBounds() + slider->getPosition(), bounds) << slider->getTextValueSuffix();
        EXPECT_TRUE (box->isEditable());
    }
}

TEST_F (EditorTest, DefaultWindowShowsGroundValuesAndGreenSwitch)
{
    const auto image = snapshot();
    ASSERT_TRUE (image.isValid());

    artefactDirectory().createDirectory();
    const auto file = artefactDirectory().getChildFile ("editor.png");
    file.deleteFile();
    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    }
    std::cout << "Editor snapshot: " << file.getFullPathName() << std::endl;

    for (auto p : groundSamples)
        EXPECT_TRUE (isBlack (image.getPixelAt (p.x, p.y))) << p.toString() << " " << image.getPixelAt (p.x, p.y).toString();

    const std::pair<juce::Slider*, const char*> texts[] = { { &editor->cleanSlider, "60.00 %" },
                                                            { &editor->speedSlider, "100.00 %" },
                                                            { &editor->filterSlider, "120 Hz" } };

    for (auto& [slider, text] : texts)
    {
        auto* box = valueBoxOf (*slider);
        ASSERT_NE (box, nullptr);
        EXPECT_EQ (box->getText(), text);

        // The text is drawn, light on the black ground.
        const auto area = box->getBounds() + slider->getPosition();
        int light = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                light += image.getPixelAt (x, y).getBrightness() > 0.7f ? 1 : 0;

        EXPECT_GT (light, 20) << text;
    }

    EXPECT_TRUE (isGreen (image.getPixelAt (switchPillSample.x, switchPillSample.y)))
        << image.getPixelAt (switchPillSample.x, switchPillSample.y).toString();
}

TEST_F (EditorTest, EachThumbDiscRidesOnItsRedCircleAtTheValuesAngle)
{
    enum class At { defaultValue, lowest, highest };

    for (auto& knob : knobs)
    {
        for (auto at : { At::defaultValue, At::lowest, At::highest })
        {
            auto& p = parameter (knob.parameterID);
            p.setValueNotifyingHost (at == At::defaultValue ? p.getDefaultValue() : (at == At::lowest ? 0.0f : 1.0f));

            auto& slider = editor.get()->*(knob.slider);
            const auto image = snapshot();
            const auto thumb = findThumb (image, knob.circle);
            const auto where = juce::String (knob.name) + " at " + juce::String ((int) at);
            ASSERT_TRUE (thumb.has_value()) << where;

            // A disc of about 16 pixels across, wholly inside the circle.
            EXPECT_GT (thumb->pixels, 120) << where;
            EXPECT_LT (thumb->pixels, 260) << where;
            EXPECT_LT (distance (thumb->centre, knob.circle.centre) + 8.0f, knob.circle.radius) << where;
            EXPECT_EQ (countNonRedAwayFromThumb (image, knob.circle, thumb->centre), 0) << where;

            const auto rotary = slider.getRotaryParameters();
            const auto proportion = (float) slider.valueToProportionOfLength (slider.getValue());
            const auto expected = rotary.startAngleRadians + proportion * (rotary.endAngleRadians - rotary.startAngleRadians);
            const auto rotaryArea = slider.getBounds().withTrimmedTop (20).toFloat();
            EXPECT_LT (angleBetween (clockAngle (rotaryArea.getCentre(), thumb->centre), expected), 0.05f) << where;
        }
    }
}

TEST_F (EditorTest, SwitchFollowsMonoAutomatedFromAnotherThread)
{
    // Host automation arrives on the audio or a host thread; the attachment hands it to the message thread.
    std::thread ([this] { setFromHost (monoID, 0.0f); }).join();
    dispatchPendingMessages();

    EXPECT_FALSE (editor->monoButton.getToggleState());
    auto image = snapshot();
    EXPECT_TRUE (isGrey (image.getPixelAt (switchPillSample.x, switchPillSample.y)))
        << image.getPixelAt (switchPillSample.x, switchPillSample.y).toString();

    setFromHost (monoID, 1.0f);
    EXPECT_TRUE (editor->monoButton.getToggleState());
    image = snapshot();
    EXPECT_TRUE (isGreen (image.getPixelAt (switchPillSample.x, switchPillSample.y)));
}

TEST_F (EditorTest, TypedValuesAreClampedToTheParameterRange)
{
    struct Case
    {
        juce::Slider QernoAudioProcessorEditor::* slider;
        const juce::String& parameterID;
        const char* typed;
        float expected;
        const char* shown;
    };

    const Case cases[] = { { &QernoAudioProcessorEditor::filterSlider, filterID, "900", 500.0f, "500 Hz" },
                           { &QernoAudioProcessorEditor::cleanSlider, cleanID, "-5", 0.0f, "0.00 %" },
                           { &QernoAudioProcessorEditor::speedSlider, speedID, "35 %", 35.0f, "35.00 %" },
                           { &QernoAudioProcessorEditor::filterSlider, filterID, "80 Hz", 80.0f, "80 Hz" } };

    for (auto& c : cases)
    {
        auto& slider = editor.get()->*(c.slider);
        typeIntoValueBox (slider, c.typed);
        EXPECT_FLOAT_EQ (valueOf (c.parameterID), c.expected) << c.typed;
        EXPECT_EQ (valueBoxOf (slider)->getText(), c.shown) << c.typed;
    }
}

TEST_F (EditorTest, DoubleClickReturnsAChangedKnobToItsDefault)
{
    const std::pair<float, float> changes[] = { { 12.0f, 60.0f }, { 3.5f, 100.0f }, { 480.0f, 120.0f } };

    for (size_t i = 0; i < std::size (knobs); ++i)
    {
        auto& knob = knobs[i];
        auto& slider = editor.get()->*(knob.slider);
        setFromHost (knob.parameterID, changes[i].first);
        ASSERT_FLOAT_EQ (valueOf (knob.parameterID), changes[i].first) << knob.name;

        const auto centre = slider.getBounds().withTrimmedTop (20).toFloat().getCentre();
        ASSERT_EQ (editor->getComponentAt (centre), &slider) << knob.name;

        doubleClick (centre);
        EXPECT_FLOAT_EQ (valueOf (knob.parameterID), changes[i].second) << knob.name;
    }
}

TEST_F (EditorTest, AClickAnywhereInTheSwitchSquareTogglesMono)
{
    // Corners of the 35 x 35 square, the strips above and below the 17 pixels high pill, and its middle.
    const Point inside[] = { { 495.0f, 342.0f }, { 529.5f, 342.0f }, { 495.0f, 376.5f }, { 529.5f, 376.5f },
                             { 512.0f, 345.0f }, { 512.0f, 373.0f }, { 512.0f, 359.0f } };

    // The button learns where its picture lies when it paints, as it has in any window a user sees.
    snapshot();

    for (auto p : inside)
    {
        ASSERT_EQ (editor->getComponentAt (p), &editor->monoButton) << p.toString();
        click (p);
        EXPECT_FLOAT_EQ (valueOf (monoID), 0.0f) << p.toString();
        click (p);
        EXPECT_FLOAT_EQ (valueOf (monoID), 1.0f) << p.toString();
    }

    for (auto p : { Point (494.0f, 359.0f), Point (531.0f, 359.0f), Point (512.0f, 341.0f), Point (512.0f, 378.0f) })
        EXPECT_EQ (editor->getComponentAt (p), editor.get()) << p.toString();
}

TEST_F (EditorTest, UndecodableBackgroundStillLeavesWorkingControls)
{
    // The editor finds its picture through this pointer. Bytes that no image format recognises,
    // under a new address, are undecodable and not in the image cache. (A PNG that is damaged
    // after a valid header would not do: JUCE's error handler with Debian's system libpng
    // returns instead of jumping back and crashes the process.)
    const std::vector<char> undecodable ((size_t) BinaryData::background_pngSize, 0);
    ASSERT_FALSE (juce::ImageFileFormat::loadFrom (undecodable.data(), undecodable.size()).isValid());

    const auto* original = BinaryData::background_png;
    BinaryData::background_png = undecodable.data();
    const juce::ScopeGuard restore { [original] { BinaryData::background_png = original; } };

    auto image = snapshot();

    // Nothing behind the controls.
    for (auto p : groundSamples)
        EXPECT_EQ (image.getPixelAt (p.x, p.y).getAlpha(), 0) << p.toString();

    for (auto& knob : knobs)
    {
        const auto thumb = findThumb (image, knob.circle);
        ASSERT_TRUE (thumb.has_value()) << knob.name;
        EXPECT_GT (thumb->pixels, 120) << knob.name;
    }

    EXPECT_EQ (valueBoxOf (editor->filterSlider)->getText(), "120 Hz");
    EXPECT_TRUE (isGreen (image.getPixelAt (switchPillSample.x, switchPillSample.y)));

    typeIntoValueBox (editor->filterSlider, "300");
    EXPECT_FLOAT_EQ (valueOf (filterID), 300.0f);

    click ({ 512.0f, 345.0f });
    EXPECT_FLOAT_EQ (valueOf (monoID), 0.0f);
    image = snapshot();
    EXPECT_TRUE (isGrey (image.getPixelAt (switchPillSample.x, switchPillSample.y)));
}
