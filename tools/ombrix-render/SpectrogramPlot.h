#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>
#include <juce_graphics/juce_graphics.h>

#include <vector>

/**
    A before/after picture of one cleaned file: the input's and the output's spectrograms in
    the same colour scale, stacked, with a lane between them marking the 10 ms frames that the
    voice gate silenced.

    Built as the audio streams by, in memory that does not grow with the file's length: each
    column holds the average power of the analysis windows it covers, and whenever the columns
    outnumber twice the picture's width, neighbours are merged in pairs.
*/
class SpectrogramPlot
{
public:
    static constexpr int width = 1200;
    static constexpr int height = 720;

    /** expectedLength (in samples, or 0 or less when unknown) picks a step that needs no merging. */
    SpectrogramPlot (double sampleRate, juce::int64 expectedLength);

    /** Adds the next numSamples samples of the input, or of the output that lines up with it. */
    void addInput (const juce::AudioBuffer<float>& audio, int numSamples);
    void addOutput (const juce::AudioBuffer<float>& audio, int numSamples);

    /** Adds the gate's decision for the next 10 ms frame. */
    void addGateFrame (bool silenced);

    juce::Image draw (const juce::String& title) const;

    /** Writes the picture as a PNG file; returns false when it cannot. */
    static bool write (const juce::File& file, const juce::Image& image);

private:
    /** Columns of values that merge in pairs whenever more arrive than twice the width. */
    struct Columns
    {
        explicit Columns (int valuesPerColumn);

        /** Adds one value per row; a column is finished once it holds its span of them. */
        void add (const float* values);

        /** Column i's average; the last one may still be filling. */
        int size() const noexcept;
        std::vector<float> column (int index) const;

        int valuesPer;
        int span = 1;                ///< added values that one finished column averages
        int pendingCount = 0;
        std::vector<float> pending, finished;
    };

    /** One signal's analysis: the latest window of samples and its spectrum columns. */
    struct Spectrum
    {
        Spectrum();

        std::vector<float> window;   ///< ring of the latest samples, mixed to mono
        int writeIndex = 0;
        int sinceColumn = 0;
        Columns columns;
    };

    void addTo (Spectrum& spectrum, const juce::AudioBuffer<float>& audio, int numSamples);
    void drawSpectrogram (juce::Image& image, juce::Rectangle<int> area, const Spectrum& spectrum) const;

    double sampleRate;
    int hop;
    juce::int64 length = 0;
    Spectrum input, output;
    Columns gate { 1 };
    std::vector<float> frame;
    juce::dsp::FFT fft;
    juce::dsp::WindowingFunction<float> hann;
};
