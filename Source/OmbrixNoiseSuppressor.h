#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <memory>

#include "denoise/RnNoiseCommonPlugin.h"

/**
    The suppression engine: host rate to 48 kHz, RNNoise with its voice gate, back to the host
    rate, a smoothed high-pass and an optional fold to mono.

    prepare, release and process run on the audio thread and never overlap. The four setters may
    be called from any thread: they only record the value, and process applies it at the start of
    the next block, so the audio thread alone touches the smoothers.

    The engine keeps its converters and filters per channel for up to kMaxChannels channels (the
    processor accepts mono and stereo); further channels are left as they are.

    Both rate conversions run as continuous streams: input that the interpolator has not consumed
    is carried into the next block, and the number of 48 kHz samples per block follows the exact
    ratio over time (557 or 558 for 512 samples at 44.1 kHz).
*/
template <typename SampleType>
class Ombrix
{
public:
    Ombrix();

    /** Resets the filters, builds a new front end and new interpolators, restarts the smoothers.
        maximumBlockSize (kDefaultBlockSize when 0 or less) sizes the stream buffers, so that
        process allocates nothing; process must never be given a longer block.
    */
    void prepare (double newSampleRate, int numChannels, int maximumBlockSize = 0);

    /** Drops the front end and the interpolators; filters and smoothers keep their state. */
    void release();

    void setClean (float percent);
    void setSpeed (float percent);
    void setFilterFrequency (float hz);
    void setMono (bool on);

    /** Runs the whole chain in place on every channel and sample of the buffer. Samples that are
        NaN, infinite or beyond +40 dBFS are taken as silence, so that no state is ever poisoned.
        A block longer than prepared is a caller's fault: it asserts, and comes out silent.
    */
    void process (juce::AudioBuffer<SampleType>& buffer);

    /** Replaces every sample that is NaN, infinite or beyond +40 dBFS by silence, in place. */
    static void silenceUnusableSamples (juce::AudioBuffer<SampleType>& buffer) noexcept;

    /** Advances the cutoff smoother two steps: the first value designs the even channels'
        filter, the second the odd channels'.
    */
    void updateEQCurves();

    /** The most channels the engine keeps state for: the processor's widest layout. */
    static constexpr int kMaxChannels = 2;

    /** Block size the stream buffers are sized for when the caller names no maximum. */
    static constexpr int kDefaultBlockSize = OMBRIX_DEFAULT_BLOCK_SIZE;

    //==============================================================================
    /** The delay from input to output at the prepared rate, a whole number of host samples: the
        conversion to 48 kHz, the front end's framing and RNNoise's own delay, and the conversion
        back, whose start is set so that the sum comes out whole. It is the same for blocks of any
        length in any order, from the first block until the next prepare.
    */
    int getLatencySamples() const noexcept                  { return latencySamples; }

private:
    friend struct TestProbe;

    /** The conversion passes of the chain. The first takes a block at the host rate into the
        48 kHz work buffer and returns its length; the second turns the work buffer's content back
        into numSamples samples at the host rate.
    */
    int convertToDenoiserRate (const juce::AudioBuffer<SampleType>& hostBlock, int numSamples);
    void convertFromDenoiserRate (juce::AudioBuffer<SampleType>& hostBlock, int numSamples, int numDenoiserSamples);

    /** The high-pass stage of the chain: filters the first numSamples samples of the first
        numChannels channels (at most kMaxChannels) in place, with the coefficients that a
        call of updateEQCurves before every sample of every channel, channel after channel, gives.
    */
    void applyHighPass (juce::AudioBuffer<SampleType>& buffer, int numChannels, int numSamples);

    void applyPendingParameters() noexcept;
    void prepareStreams (int maximumBlockSize);
    void delayThroughQueue (juce::AudioBuffer<float>& queue, int& queued, juce::AudioBuffer<SampleType>& destination,
                            int numChannels, int numOut);
    bool isHighPassSettled() const noexcept;
    void designHighPass (juce::dsp::IIR::Filter<float>& filter, float& designedFrequency, float frequency);
    juce::LagrangeInterpolator& toDenoiserFor (int channel) noexcept;
    juce::LagrangeInterpolator& fromDenoiserFor (int channel) noexcept;

    /** What the front end is handed for the Clean and Speed values of a block. */
    static float voiceThresholdFor (float clean) noexcept        { return clean / 100.0f; }
    static uint32_t graceBlocksFor (float speed) noexcept        { return (uint32_t) (((speed / -100.0f) + 1.0f) * 500.0f); }

    float sampleRate = 44100.0f;
    juce::SmoothedValue<float> cleanSmoother { 0.0f };
    juce::SmoothedValue<float> speedSmoother { 0.0f };
    juce::SmoothedValue<float> cutoffSmoother { 20.0f };
    bool monoEnabled = true;
    juce::dsp::IIR::Filter<float> highPassEven;
    juce::dsp::IIR::Filter<float> highPassOdd;
    std::shared_ptr<RnNoiseCommonPlugin> denoiser;
    float denoiserRate = 48000.0f;
    std::unique_ptr<juce::LagrangeInterpolator> toDenoiserEven;
    std::unique_ptr<juce::LagrangeInterpolator> toDenoiserOdd;
    std::unique_ptr<juce::LagrangeInterpolator> fromDenoiserEven;
    std::unique_ptr<juce::LagrangeInterpolator> fromDenoiserOdd;

    // Values handed over by the setters, applied by process.
    std::atomic<float> pendingClean { 0.0f };
    std::atomic<float> pendingSpeed { 0.0f };
    std::atomic<float> pendingCutoff { 20.0f };
    std::atomic<bool> pendingMono { true };

    // Streaming state of the two conversions.
    int numChannelsPrepared = 0;
    double ratio = 1.0;
    int latencySamples = 0;
    int returnLead = 0;   // zeros queued ahead of the denoised samples for the return conversion
    juce::int64 hostSamplesIn = 0;
    juce::int64 denoiserSamplesOut = 0;
    int streamCapacity = 0;
    juce::AudioBuffer<float> toDenoiserQueue;
    int toDenoiserQueued = 0;
    juce::AudioBuffer<float> workBuffer;
    juce::AudioBuffer<float> fromDenoiserQueue;
    int fromDenoiserQueued = 0;

    // The frequency each filter was last designed at; NaN forces a design.
    float evenDesignFrequency = std::numeric_limits<float>::quiet_NaN();
    float oddDesignFrequency = std::numeric_limits<float>::quiet_NaN();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Ombrix)
};
