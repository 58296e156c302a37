/*
 * Builds a before/after spectrogram picture while audio streams through. addTo mixes each block to
 * mono in a per-signal ring. Every hop samples it Hann-windows the latest fftSize samples,
 * transforms them and hands the power spectrum to that signal's Columns, which average and
 * pair-merge so memory stays bounded. addGateFrame feeds a one-value Columns the same way. draw
 * lays out title, input spectrogram, gate lane, output spectrogram and time axis, mapping columns
 * to pixels with columnsForPixel and power to colour with heat.
 */
#include "SpectrogramPlot.h"

namespace
{
    // 2^10 = 1024-sample windows give 512 bins from 0 Hz up to just below Nyquist; at 48 kHz each
    // bin spans 46.875 Hz.
    constexpr int fftOrder = 10;
    constexpr int fftSize = 1 << fftOrder;
    constexpr int numBins = fftSize / 2;
    // Zero power and anything below -100 dBFS draw as the coldest colour.
    constexpr float floorDb = -100.0f;

    // Steps between analysis windows: about one per pixel for a short file, and never more than
    // a window's length, so that a long file's columns average every stretch of it. A stream of
    // unknown length starts fine and merges its columns as it goes on.
    constexpr int defaultHop = 256;
    // Example: a 5 s file at 48 kHz has 240000 samples over 1080 plot pixels, so hop is 222. A 30
    // s file gives 1333, clamped to 1024. Very short files get 32.
    constexpr int smallestHop = 32;

    // Margins and band heights in pixels: with the 1200×720 image, plotWidth is 1080 and each
    // spectrogram is (720 − 56 − 26 − 28 − 40) / 2 = 285 pixels tall.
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
        // Eight stops make seven segments. A proportion of 0.5 lands at 3.5, halfway between the
        // fourth and fifth stops. index is capped at 6, so 1.0 returns the last stop exactly.
        const auto position = juce::jlimit (0.0f, 1.0f, proportion) * (float) (std::size (stops) - 1);
        const auto index = juce::jmin ((int) position, (int) std::size (stops) - 2);
        return stops[index].interpolatedWith (stops[index + 1], position - (float) index);
    }

    void drawFrequencyLabels (juce::Graphics& g, juce::Rectangle<int> area, double sampleRate, const juce::String& name)
    {
        g.setColour (juce::Colours::white);
        g.setFont (juce::FontOptions (15.0f, juce::Font::bold));
        g.drawText (name, 8, area.getY(), left - 14, 20, juce::Justification::centredLeft);

        g.setFont (juce::FontOptions (12.0f));
        g.setColour (juce::Colours::grey);
        const auto nyquist = sampleRate / 2.0;

        // Labels every 5 kHz when Nyquist exceeds 12 kHz, else every 2 kHz: 48 kHz audio gets 0,
        // 5, 10, 15 and 20 kHz.
        for (double hz = 0.0; hz < nyquist; hz += nyquist > 12000.0 ? 5000.0 : 2000.0)
        {
            // 0 Hz sits at the bottom edge, rising linearly to Nyquist at the top.
            const auto y = area.getBottom() - (int) (hz / nyquist * area.getHeight());
            g.drawText (juce::String (hz / 1000.0, 0) + " kHz", 8, y - 8, left - 14, 16, juce::Justification::centredRight);
        }
    }

    // The columns that pixel x of a plot width wide covers: at least one.
    juce::Range<int> columnsForPixel (int x, int numColumns, int plotPixels)
    {
        // Example with 2000 columns over 1080 pixels: pixel 1 covers columns 1 and 2. With 500
        // columns, pixel 3 gets [1, 2), because to is raised to from + 1, so columns repeat across
        // neighbouring pixels. The caller keeps numColumns above 0.
        const auto from = juce::jmin (numColumns - 1, (int) ((juce::int64) x * numColumns / plotPixels));
        const auto to = juce::jmax (from + 1, (int) ((juce::int64) (x + 1) * numColumns / plotPixels));
        return { from, juce::jmin (to, numColumns) };
    }
}

//==============================================================================
SpectrogramPlot::Columns::Columns (int valuesPerColumn)
    : valuesPer (valuesPerColumn), pending ((size_t) valuesPerColumn)
{
    // Room for 2 × width finished columns plus the one that triggers a merge, so finished never
    // reallocates.
    finished.reserve ((size_t) (2 * width + 1) * (size_t) valuesPer);
}

void SpectrogramPlot::Columns::add (const float* values)
{
    // pending holds sums, not averages, until span values have arrived.
    for (int i = 0; i < valuesPer; ++i)
        pending[(size_t) i] += values[i];

    if (++pendingCount < span)
        return;

    for (auto& value : pending)
        value /= (float) span;

    finished.insert (finished.end(), pending.begin(), pending.end());
    std::fill (pending.begin(), pending.end(), 0.0f);
    pendingCount = 0;

    // width here is the image's full 1200, so merging starts when the 2401st column finishes.
    if (finished.size() <= (size_t) (2 * width) * (size_t) valuesPer)
        return;

    // Twice as many columns as pixels: merge neighbours, each column now spans twice as much.
    const auto count = finished.size() / (size_t) valuesPer;

    // Pair c's mean of columns 2c and 2c+1 is written in place; slot c is never beyond 2c, so no
    // column is overwritten before it is read.
    for (size_t c = 0; c < count / 2; ++c)
        for (size_t i = 0; i < (size_t) valuesPer; ++i)
            finished[c * (size_t) valuesPer + i] = 0.5f * (finished[2 * c * (size_t) valuesPer + i]
                                                          + finished[(2 * c + 1) * (size_t) valuesPer + i]);

    // An odd column left over becomes the start of the next, wider one.
    if (count % 2 == 1)
    {
        // The leftover is an average of span values. Multiplying it back by span makes it a sum
        // with pendingCount = span, which is half of the doubled span. With 2401 columns, 1200
        // stay finished and the last one waits for more values.
        for (size_t i = 0; i < (size_t) valuesPer; ++i)
            pending[i] = finished[(count - 1) * (size_t) valuesPer + i] * (float) span;

        pendingCount = span;
    }

    finished.resize (count / 2 * (size_t) valuesPer);
    span *= 2;
}

int SpectrogramPlot::Columns::size() const noexcept
{
    // A partly filled pending column counts, so the picture reaches the latest audio.
    return (int) (finished.size() / (size_t) valuesPer) + (pendingCount > 0 ? 1 : 0);
}

std::vector<float> SpectrogramPlot::Columns::column (int index) const
{
    const auto numFinished = (int) (finished.size() / (size_t) valuesPer);

    if (index < numFinished)
        return { finished.begin() + (std::ptrdiff_t) index * valuesPer, finished.begin() + (std::ptrdiff_t) (index + 1) * valuesPer };

    // An index at or past the finished count returns the pending sums divided by the number that
    // have arrived; jmax gives zeros rather than dividing by zero when pending is empty.
    std::vector<float> partial (pending);

    for (auto& value : partial)
        value /= (float) juce::jmax (1, pendingCount);

    return partial;
}

SpectrogramPlot::Spectrum::Spectrum()
    : window ((size_t) fftSize), columns (numBins)
{
}

//==============================================================================
SpectrogramPlot::SpectrogramPlot (double rate, juce::int64 expectedLength)
    : sampleRate (rate),
      hop (expectedLength > 0 ? (int) juce::jlimit ((juce::int64) smallestHop, (juce::int64) fftSize, expectedLength / plotWidth)
                              : defaultHop),
      frame ((size_t) (2 * fftSize)),
      fft (fftOrder),
      hann ((size_t) fftSize, juce::dsp::WindowingFunction<float>::hann, false)
{
}

void SpectrogramPlot::addTo (Spectrum& spectrum, const juce::AudioBuffer<float>& audio, int numSamples)
{
    const auto numChannels = audio.getNumChannels();
    // A full-scale sine under a Hann window peaks near fftSize / 4 in its bin, so 4 / fftSize
    // brings it near 1, which is 0 dBFS once squared.
    const auto scale = 4.0f / (float) fftSize;

    for (int i = 0; i < numSamples; ++i)
    {
        float mono = 0.0f;

        for (int c = 0; c < numChannels; ++c)
            mono += audio.getSample (c, i);

        // Channels are averaged, not summed, so identical stereo channels read at the mono level;
        // a buffer without channels writes 0.
        spectrum.window[(size_t) spectrum.writeIndex] = mono / (float) juce::jmax (1, numChannels);
        // After this step, writeIndex points at the oldest sample in the ring.
        spectrum.writeIndex = (spectrum.writeIndex + 1) % fftSize;

        // A column is made every hop samples, so windows overlap whenever hop < fftSize; the first
        // columns still contain the ring's initial zeros.
        if (++spectrum.sinceColumn < hop)
            continue;

        spectrum.sinceColumn = 0;
        // The transform uses frame as a 2 × fftSize work buffer; clearing it keeps the previous
        // transform's values out of this one.
        std::fill (frame.begin(), frame.end(), 0.0f);

        // Unrolls the ring from oldest to newest so the window is applied in time order.
        for (int k = 0; k < fftSize; ++k)
            frame[(size_t) k] = spectrum.window[(size_t) ((spectrum.writeIndex + k) % fftSize)];

        hann.multiplyWithWindowingTable (frame.data(), fftSize);
        fft.performFrequencyOnlyForwardTransform (frame.data(), true);

        // Only the first numBins magnitudes are kept, each turned into power.
        for (int bin = 0; bin < numBins; ++bin)
            frame[(size_t) bin] = juce::square (frame[(size_t) bin] * scale);

        spectrum.columns.add (frame.data());
    }
}

void SpectrogramPlot::addInput (const juce::AudioBuffer<float>& audio, int numSamples)
{
    addTo (input, audio, numSamples);
    // Only the input advances length, which sets the time axis; the output is added to line up
    // with it.
    length += numSamples;
}

void SpectrogramPlot::addOutput (const juce::AudioBuffer<float>& audio, int numSamples)
{
    addTo (output, audio, numSamples);
}

void SpectrogramPlot::addGateFrame (bool silenced)
{
    // Stored as 1 or 0, so a merged gate column holds the share of its frames that were silenced.
    const auto value = silenced ? 1.0f : 0.0f;
    gate.add (&value);
}

// Power in dBFS, one column per pixel, one row per pixel (top = highest frequency).
void SpectrogramPlot::drawSpectrogram (juce::Image& image, juce::Rectangle<int> area, const Spectrum& spectrum) const
{
    const auto numColumns = spectrum.columns.size();

    if (numColumns == 0)
        return;

    std::vector<float> power ((size_t) numBins);

    for (int x = 0; x < area.getWidth(); ++x)
    {
        const auto covered = columnsForPixel (x, numColumns, area.getWidth());
        std::fill (power.begin(), power.end(), 0.0f);

        for (auto c = covered.getStart(); c < covered.getEnd(); ++c)
        {
            const auto column = spectrum.columns.column (c);

            for (int bin = 0; bin < numBins; ++bin)
                power[(size_t) bin] += column[(size_t) bin] / (float) covered.getLength();
        }

        for (int y = 0; y < area.getHeight(); ++y)
        {
            // Rows count bins down from the top: with 285 rows and 512 bins, row 0 takes bins 510
            // and 511, and toBin is at least fromBin + 1, so no row is empty.
            const auto fromBin = (area.getHeight() - 1 - y) * numBins / area.getHeight();
            const auto toBin = juce::jmax (fromBin + 1, (area.getHeight() - y) * numBins / area.getHeight());
            float strongest = 0.0f;

            // The loudest bin in the band wins, so a narrow tone is not diluted by quieter
            // neighbouring bins.
            for (int bin = fromBin; bin < toBin; ++bin)
                strongest = juce::jmax (strongest, power[(size_t) bin]);

            // Power is already relative to full scale, so 10·log10 gives dBFS: power 0.01 is −20
            // dB, drawn at heat 0.8.
            const auto db = strongest > 0.0f ? juce::jmax (floorDb, 10.0f * std::log10 (strongest)) : floorDb;
            image.setPixelAt (area.getX() + x, area.getY() + y, heat ((db - floorDb) / -floorDb));
        }
    }
}

juce::Image SpectrogramPlot::draw (const juce::String& title) const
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

    // Stacked top to bottom are input, gate lane and output, separated by gap pixels, with the
    // time axis below the output.
    const juce::Rectangle<int> inputArea (left, titleHeight, plotWidth, spectrogramHeight);
    const juce::Rectangle<int> laneArea (left, inputArea.getBottom() + gap, plotWidth, laneHeight);
    const juce::Rectangle<int> outputArea (left, laneArea.getBottom() + gap, plotWidth, spectrogramHeight);

    // The spectrograms are set pixel by pixel; the labels are then drawn into the left margin with
    // Graphics.
    drawSpectrogram (image, inputArea, input);
    drawSpectrogram (image, outputArea, output);
    drawFrequencyLabels (g, inputArea, sampleRate, "Input");
    drawFrequencyLabels (g, outputArea, sampleRate, "Output");

    // A pixel is red when most of the frames it covers were silenced.
    const auto numGateColumns = gate.size();

    for (int x = 0; x < plotWidth; ++x)
    {
        float silencedShare = 0.0f;

        if (numGateColumns > 0)
        {
            // The gate uses the same pixel mapping as the spectrograms, so its marks line up under
            // them.
            const auto covered = columnsForPixel (x, numGateColumns, plotWidth);

            for (auto c = covered.getStart(); c < covered.getEnd(); ++c)
                silencedShare += gate.column (c)[0] / (float) covered.getLength();
        }

        // A pixel that is exactly half silenced stays grey.
        g.setColour (silencedShare > 0.5f ? gateRed : juce::Colour (0xff3a3d42));
        g.fillRect (laneArea.getX() + x, laneArea.getY(), 1, laneArea.getHeight());
    }

    g.setColour (juce::Colours::white);
    g.setFont (juce::FontOptions (15.0f, juce::Font::bold));
    g.drawText ("Gate", 8, laneArea.getY(), left - 14, laneArea.getHeight(), juce::Justification::centredLeft);

    g.setFont (juce::FontOptions (12.0f));
    g.setColour (juce::Colours::grey);
    // length is in input samples; jmax keeps an empty input from dividing by zero when placing
    // ticks.
    const auto seconds = (double) juce::jmax ((juce::int64) 1, length) / sampleRate;
    // Example: 300 s picks 60 s ticks labelled in minutes, 30 s picks 2 s ticks, and 1.5 s picks
    // 0.1 s ticks shown with one decimal.
    const auto step = seconds > 7200.0 ? 1800.0 : seconds > 2400.0 ? 600.0 : seconds > 600.0 ? 120.0 : seconds > 180.0 ? 60.0
                    : seconds > 60.0 ? 10.0 : seconds > 10.0 ? 2.0 : seconds > 2.0 ? 0.5 : 0.1;

    for (double t = 0.0; t <= seconds; t += step)
    {
        const auto x = left + (int) (t / seconds * plotWidth);
        g.fillRect (x, outputArea.getBottom(), 1, 5);
        const auto label = step >= 60.0 ? juce::String ((int) (t / 60.0)) + " min"
                                        : juce::String (t, step < 1.0 ? 1 : 0) + " s";
        g.drawText (label, x - 30, outputArea.getBottom() + 6, 60, 16, juce::Justification::centred);
    }

    return image;
}

bool SpectrogramPlot::write (const juce::File& file, const juce::Image& image)
{
    // A hidden ".NAME.partial" sibling is used, and any existing file of that name is deleted
    // first.
    const auto temporary = file.getSiblingFile ("." + file.getFileName() + ".partial");
    temporary.deleteFile();

    {
        // The stream is scoped so that it is flushed and closed before the rename.
        std::unique_ptr<juce::FileOutputStream> stream (temporary.createOutputStream());

        if (stream == nullptr || ! juce::PNGImageFormat().writeImageToStream (image, *stream))
            return false;
    }

    // The picture takes its final name only once it has been fully written.
    return temporary.moveFileTo (file);
}
