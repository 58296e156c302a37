#include "SpectrogramPlot.h"

#include <juce_dsp/juce_dsp.h>

namespace
{
    constexpr int fftOrder = 10;
    constexpr int fftSize = 1 << fftOrder;
    constexpr float floorDb = -100.0f;

    constexpr int left = 90, right = 30, titleHeight = 56, laneHeight = 26, gap = 14, axisHeight = 40;
    constexpr int plotWidth = SpectrogramPlot::width - left - right;
    constexpr int spectrogramHeight = (SpectrogramPlot::height - titleHeight - laneHeight - 2 * gap - axisHeight) / 2;

    const juce::Colour ground { 0xff0b0b0d };
    const juce::Colour gateRed { 166, 24, 14 };

    // Black through deep violet, red and orange to pale yellow: loudness reads as heat.
    juce::Colour heat (float proportion)
    {
        static const juce::Colour stops[] { juce::Colour (0, 0, 4), juce::Colour (40, 11, 84), juce::Colour (101, 21, 110),
                                            juce::Colour (159, 42, 99), juce::Colour (212, 72, 66), juce::Colour (245, 125, 21),
                                            juce::Colour (250, 193, 39), juce::Colour (252, 255, 164) };
        const auto position = juce::jlimit (0.0f, 1.0f, proportion) * (float) (std::size (stops) - 1);
        const auto index = juce::jmin ((int) position, (int) std::size (stops) - 2);
        return stops[index].interpolatedWith (stops[index + 1], position - (float) index);
    }

    // Magnitudes in dBFS, one column per pixel, one row per pixel (top = highest frequency).
    void drawSpectrogram (juce::Image& image, juce::Rectangle<int> area, const juce::AudioBuffer<float>& audio)
    {
        juce::dsp::FFT fft (fftOrder);
        juce::dsp::WindowingFunction<float> window (fftSize, juce::dsp::WindowingFunction<float>::hann, false);
        std::vector<float> frame (2 * fftSize);
        const auto length = audio.getNumSamples();
        const auto scale = 4.0f / (float) fftSize;
        const auto numBins = fftSize / 2;

        for (int x = 0; x < area.getWidth(); ++x)
        {
            const auto centre = (int) ((double) x * length / area.getWidth());
            std::fill (frame.begin(), frame.end(), 0.0f);

            for (int i = 0; i < fftSize; ++i)
            {
                const auto index = centre - fftSize / 2 + i;

                if (index >= 0 && index < length)
                    for (int c = 0; c < audio.getNumChannels(); ++c)
                        frame[(size_t) i] += audio.getSample (c, index) / (float) audio.getNumChannels();
            }

            window.multiplyWithWindowingTable (frame.data(), fftSize);
            fft.performFrequencyOnlyForwardTransform (frame.data(), true);

            for (int y = 0; y < area.getHeight(); ++y)
            {
                const auto fromBin = (area.getHeight() - 1 - y) * numBins / area.getHeight();
                const auto toBin = juce::jmax (fromBin + 1, (area.getHeight() - y) * numBins / area.getHeight());
                float magnitude = 0.0f;

                for (int bin = fromBin; bin < toBin; ++bin)
                    magnitude = juce::jmax (magnitude, frame[(size_t) bin]);

                const auto db = juce::Decibels::gainToDecibels (magnitude * scale, floorDb);
                image.setPixelAt (area.getX() + x, area.getY() + y, heat ((db - floorDb) / -floorDb));
            }
        }
    }

    void drawFrequencyLabels (juce::Graphics& g, juce::Rectangle<int> area, double sampleRate, const juce::String& name)
    {
        g.setColour (juce::Colours::white);
        g.setFont (juce::FontOptions (15.0f, juce::Font::bold));
        g.drawText (name, 8, area.getY(), left - 14, 20, juce::Justification::centredLeft);

        g.setFont (juce::FontOptions (12.0f));
        g.setColour (juce::Colours::grey);
        const auto nyquist = sampleRate / 2.0;

        for (double hz = 0.0; hz < nyquist; hz += nyquist > 12000.0 ? 5000.0 : 2000.0)
        {
            const auto y = area.getBottom() - (int) (hz / nyquist * area.getHeight());
            g.drawText (juce::String (hz / 1000.0, 0) + " kHz", 8, y - 8, left - 14, 16, juce::Justification::centredRight);
        }
    }
}

juce::Image SpectrogramPlot::draw (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output,
                                   double sampleRate, const std::vector<bool>& silencedFrames, int frameLength,
                                   const juce::String& title)
{
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (ground);

    g.setColour (juce::Colours::white);
    g.setFont (juce::FontOptions (20.0f, juce::Font::bold));
    g.drawText (title, left, 8, plotWidth, 26, juce::Justification::centredLeft);
    g.setFont (juce::FontOptions (13.0f));
    g.setColour (juce::Colours::lightgrey);
    g.drawText ("Both spectrograms share one colour scale, " + juce::String ((int) floorDb)
                    + " to 0 dBFS. Red in the gate lane: frames the voice gate silenced.",
                left, 32, plotWidth, 18, juce::Justification::centredLeft);

    const juce::Rectangle<int> inputArea (left, titleHeight, plotWidth, spectrogramHeight);
    const juce::Rectangle<int> laneArea (left, inputArea.getBottom() + gap, plotWidth, laneHeight);
    const juce::Rectangle<int> outputArea (left, laneArea.getBottom() + gap, plotWidth, spectrogramHeight);

    drawSpectrogram (image, inputArea, input);
    drawSpectrogram (image, outputArea, output);
    drawFrequencyLabels (g, inputArea, sampleRate, "Input");
    drawFrequencyLabels (g, outputArea, sampleRate, "Output");

    const auto length = juce::jmax (1, input.getNumSamples());

    for (int x = 0; x < plotWidth; ++x)
    {
        const auto frame = (size_t) ((double) x * length / plotWidth / frameLength);
        const auto silenced = frame < silencedFrames.size() && silencedFrames[frame];
        g.setColour (silenced ? gateRed : juce::Colour (0xff3a3d42));
        g.fillRect (laneArea.getX() + x, laneArea.getY(), 1, laneArea.getHeight());
    }

    g.setColour (juce::Colours::white);
    g.setFont (juce::FontOptions (15.0f, juce::Font::bold));
    g.drawText ("Gate", 8, laneArea.getY(), left - 14, laneArea.getHeight(), juce::Justification::centredLeft);

    g.setFont (juce::FontOptions (12.0f));
    g.setColour (juce::Colours::grey);
    const auto seconds = (double) length / sampleRate;
    const auto step = seconds > 60.0 ? 10.0 : (seconds > 10.0 ? 2.0 : (seconds > 2.0 ? 0.5 : 0.1));

    for (double t = 0.0; t <= seconds; t += step)
    {
        const auto x = left + (int) (t / seconds * plotWidth);
        g.fillRect (x, outputArea.getBottom(), 1, 5);
        g.drawText (juce::String (t, step < 1.0 ? 1 : 0) + " s", x - 30, outputArea.getBottom() + 6, 60, 16,
                    juce::Justification::centred);
    }

    return image;
}

bool SpectrogramPlot::write (const juce::File& file, const juce::Image& image)
{
    const auto temporary = file.getSiblingFile ("." + file.getFileName() + ".partial");
    temporary.deleteFile();

    {
        std::unique_ptr<juce::FileOutputStream> stream (temporary.createOutputStream());

        if (stream == nullptr || ! juce::PNGImageFormat().writeImageToStream (image, *stream))
            return false;
    }

    return temporary.moveFileTo (file);
}
