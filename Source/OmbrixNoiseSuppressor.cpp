#include "OmbrixNoiseSuppressor.h"

#include <cmath>

namespace
{
    // The smoothers' ramp, as a single-precision constant: 4 steps at 44.1 and 48 kHz.
    constexpr float kRampSeconds = 0.0001f;

    // The interpolators' latency, in samples of their input. At 48 kHz both passes are exactly
    // this delay, which copying through a queue that starts with as many zeros gives for a
    // fraction of the cost.
    constexpr auto kInterpolatorLatency = (int) juce::LagrangeInterpolator::getBaseLatency();

    // Denoised samples held back at the least before the return interpolator, so that it is only
    // ever given real samples however the per-block lengths fall.
    constexpr int kMinReturnLead = 2;

    // What the delay's arithmetic in double precision may miss a whole number by.
    constexpr double kRoundingTolerance = 1.0e-9;

    // Anything beyond +40 dBFS is not audio but a fault upstream (an uninitialised buffer, a
    // blown-up filter). Such values, and NaN or Inf, would overflow RNNoise's energy sums and leave
    // its recurrent state, the interpolators and the filters non-finite for good.
    constexpr float kMaxInputLevel = 100.0f;

    bool isUsable (float sample) noexcept
    {
        return std::abs (sample) <= kMaxInputLevel;   // false for NaN as well
    }

    // Replaces unusable samples by silence before they reach any state, so that the stream after
    // them continues as if they had been quiet. Clean audio passes untouched.
    void silenceUnusableSamples (float* samples, int numSamples) noexcept
    {
        bool allUsable = true;

        for (int i = 0; i < numSamples; ++i)
            allUsable &= isUsable (samples[i]);

        if (allUsable)
            return;

        for (int i = 0; i < numSamples; ++i)
            if (! isUsable (samples[i]))
                samples[i] = 0.0f;
    }

    bool isPlainDelay (double ratio) noexcept
    {
        return juce::exactlyEqual (ratio, 1.0);
    }

    void dropFront (juce::AudioBuffer<float>& queue, int numChannels, int& queued, int consumed) noexcept
    {
        consumed = juce::jlimit (0, queued, consumed);
        const auto remaining = queued - consumed;

        if (consumed > 0 && remaining > 0)
            for (int c = 0; c < numChannels; ++c)
                std::memmove (queue.getWritePointer (c), queue.getReadPointer (c) + consumed,
                              (size_t) remaining * sizeof (float));

        queued = remaining;
    }
}

template <typename SampleType>
Ombrix<SampleType>::Ombrix() = default;

//==============================================================================
template <typename SampleType>
void Ombrix<SampleType>::prepare (double newSampleRate, int numChannels, int maximumBlockSize)
{
    sampleRate = (float) newSampleRate;

    evenDesignFrequency = std::numeric_limits<float>::quiet_NaN();
    oddDesignFrequency = std::numeric_limits<float>::quiet_NaN();
    updateEQCurves();

    // Cleared after the design: the first second-order design changes the filters' order, and a
    // reset now sizes their state here instead of on their first sample inside process.
    highPassEven.reset();
    highPassOdd.reset();

    numChannelsPrepared = juce::jlimit (0, kMaxChannels, numChannels);
    denoiser = std::make_shared<RnNoiseCommonPlugin> ((uint32_t) numChannelsPrepared);
    denoiser->reset();

    // A rate of 0 or less cannot be converted; such a host gets the audio at an unchanged rate
    // rather than a division by zero.
    ratio = sampleRate > 0.0f ? (double) (denoiserRate / sampleRate) : 1.0;
    hostSamplesIn = 0;
    denoiserSamplesOut = 0;

    // The delay comes out whole at any rate. The conversion in lags by whole host samples, the
    // front end by whole 48 kHz samples; the conversion back lags by the interpolator's latency, a
    // lead of whole 48 kHz samples and the fraction of one that its start phase adds, chosen so
    // that the three together make whole host samples.
    const auto frontEndDelay = (double) RnNoiseCommonPlugin::kLatencySamples;
    const auto leastReturnDelay = kInterpolatorLatency + (isPlainDelay (ratio) ? 0 : kMinReturnLead);
    const auto afterConversionIn = (int) std::ceil ((frontEndDelay + leastReturnDelay) / ratio - kRoundingTolerance);
    latencySamples = kInterpolatorLatency + afterConversionIn;

    const auto returnDelay = afterConversionIn * ratio - frontEndDelay;
    returnLead = (int) std::floor (returnDelay - kInterpolatorLatency + kRoundingTolerance);
    const auto returnStartPhase = juce::jmin (1.0, returnLead + kInterpolatorLatency + 1 - returnDelay);

    toDenoiserEven = std::make_unique<juce::LagrangeInterpolator>();
    toDenoiserOdd = std::make_unique<juce::LagrangeInterpolator>();
    fromDenoiserEven = std::make_unique<juce::LagrangeInterpolator>();
    fromDenoiserOdd = std::make_unique<juce::LagrangeInterpolator>();

    // A fresh interpolator takes one input and reads it at phase 0 for its first output, then
    // moves on by the speed; one output of a zero at the start phase as speed leaves it at that
    // phase, with the silent history it starts with anyway.
    for (auto* interpolator : { fromDenoiserEven.get(), fromDenoiserOdd.get() })
    {
        const float zero = 0.0f;
        float unused = 0.0f;
        interpolator->process (returnStartPhase, &zero, &unused, 1);
    }

    prepareStreams (maximumBlockSize > 0 ? maximumBlockSize : kDefaultBlockSize);
    denoiser->reserve ((size_t) std::ceil ((double) streamCapacity * ratio) + 2);
    toDenoiserQueued = isPlainDelay (ratio) ? kInterpolatorLatency : 0;
    fromDenoiserQueued = returnLead + (isPlainDelay (ratio) ? kInterpolatorLatency : 0);

    if (sampleRate > 0.0f)
    {
        cleanSmoother.setTargetValue (0.0f);
        speedSmoother.setTargetValue (0.0f);
        cutoffSmoother.setTargetValue (20.0f);
        cleanSmoother.reset ((double) sampleRate, (double) kRampSeconds);
        speedSmoother.reset ((double) sampleRate, (double) kRampSeconds);
        cutoffSmoother.reset ((double) sampleRate, (double) kRampSeconds);
        monoEnabled = true;

        pendingClean.store (0.0f);
        pendingSpeed.store (0.0f);
        pendingCutoff.store (20.0f);
        pendingMono.store (true);
    }
}

template <typename SampleType>
void Ombrix<SampleType>::release()
{
    denoiser.reset();
    toDenoiserEven.reset();
    toDenoiserOdd.reset();
    fromDenoiserEven.reset();
    fromDenoiserOdd.reset();
}

//==============================================================================
template <typename SampleType>
void Ombrix<SampleType>::setClean (float percent)                { pendingClean.store (percent); }

template <typename SampleType>
void Ombrix<SampleType>::setSpeed (float percent)                { pendingSpeed.store (percent); }

template <typename SampleType>
void Ombrix<SampleType>::setFilterFrequency (float hz)           { pendingCutoff.store (hz); }

template <typename SampleType>
void Ombrix<SampleType>::setMono (bool on)                       { pendingMono.store (on); }

template <typename SampleType>
void Ombrix<SampleType>::applyPendingParameters() noexcept
{
    // setTargetValue ignores an unchanged target, so only a changed value starts a ramp.
    cleanSmoother.setTargetValue (pendingClean.load (std::memory_order_relaxed));
    speedSmoother.setTargetValue (pendingSpeed.load (std::memory_order_relaxed));
    cutoffSmoother.setTargetValue (pendingCutoff.load (std::memory_order_relaxed));
    monoEnabled = pendingMono.load (std::memory_order_relaxed);
}

//==============================================================================
template <typename SampleType>
void Ombrix<SampleType>::prepareStreams (int maximumBlockSize)
{
    const auto channels = juce::jmax (1, numChannelsPrepared);
    streamCapacity = maximumBlockSize;

    // Room for one block plus what the interpolators leave over, at any supported ratio.
    const auto workSize = (int) std::ceil ((double) streamCapacity * juce::jmax (1.0, ratio)) + 16;

    toDenoiserQueue.setSize (channels, streamCapacity + 16, false, true, true);
    workBuffer.setSize (channels, workSize, false, true, true);
    fromDenoiserQueue.setSize (channels, returnLead + workSize + 16, false, true, true);
    toDenoiserQueue.clear();
    workBuffer.clear();
    fromDenoiserQueue.clear();
}

template <typename SampleType>
juce::LagrangeInterpolator& Ombrix<SampleType>::toDenoiserFor (int channel) noexcept
{
    return (channel % 2) == 0 ? *toDenoiserEven : *toDenoiserOdd;
}

template <typename SampleType>
juce::LagrangeInterpolator& Ombrix<SampleType>::fromDenoiserFor (int channel) noexcept
{
    return (channel % 2) == 0 ? *fromDenoiserEven : *fromDenoiserOdd;
}

template <typename SampleType>
int Ombrix<SampleType>::convertToDenoiserRate (const juce::AudioBuffer<SampleType>& hostBlock, int numSamples)
{
    const auto numChannels = juce::jmin (hostBlock.getNumChannels(), numChannelsPrepared);

    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::copy (toDenoiserQueue.getWritePointer (c) + toDenoiserQueued,
                                           hostBlock.getReadPointer (c), numSamples);

    toDenoiserQueued += numSamples;
    hostSamplesIn += numSamples;

    // The 48 kHz length follows the exact ratio over the whole stream, so no sample is lost or
    // invented at block boundaries.
    const auto totalOut = (juce::int64) std::floor ((double) hostSamplesIn * ratio);
    const auto numOut = (int) (totalOut - denoiserSamplesOut);
    denoiserSamplesOut = totalOut;

    if (isPlainDelay (ratio))
    {
        delayThroughQueue (toDenoiserQueue, toDenoiserQueued, workBuffer, numChannels, numOut);
        return numOut;
    }

    int consumed = 0;

    for (int c = 0; c < numChannels; ++c)
    {
        auto* out = workBuffer.getWritePointer (c);
        const auto used = toDenoiserFor (c).process (1.0 / ratio, toDenoiserQueue.getReadPointer (c), out,
                                                      numOut, toDenoiserQueued, 0);
        if (c == 0)
            consumed = used;
    }

    dropFront (toDenoiserQueue, numChannels, toDenoiserQueued, consumed);
    return numOut;
}

template <typename SampleType>
void Ombrix<SampleType>::convertFromDenoiserRate (juce::AudioBuffer<SampleType>& hostBlock, int numSamples,
                                                  int numDenoiserSamples)
{
    const auto numChannels = juce::jmin (hostBlock.getNumChannels(), numChannelsPrepared);

    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::copy (fromDenoiserQueue.getWritePointer (c) + fromDenoiserQueued,
                                           workBuffer.getReadPointer (c), numDenoiserSamples);

    fromDenoiserQueued += numDenoiserSamples;

    if (isPlainDelay (ratio))
    {
        delayThroughQueue (fromDenoiserQueue, fromDenoiserQueued, hostBlock, numChannels, numSamples);
        return;
    }

    int consumed = 0;

    for (int c = 0; c < numChannels; ++c)
    {
        const auto used = fromDenoiserFor (c).process (ratio, fromDenoiserQueue.getReadPointer (c),
                                                        hostBlock.getWritePointer (c), numSamples,
                                                        fromDenoiserQueued, 0);
        if (c == 0)
            consumed = used;
    }

    dropFront (fromDenoiserQueue, numChannels, fromDenoiserQueued, consumed);
}

template <typename SampleType>
void Ombrix<SampleType>::delayThroughQueue (juce::AudioBuffer<float>& queue, int& queued,
                                            juce::AudioBuffer<SampleType>& destination, int numChannels, int numOut)
{
    // The queue starts with the delay's worth of zeros and gains as many samples as it gives.
    jassert (queued >= numOut + kInterpolatorLatency);

    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::copy (destination.getWritePointer (c), queue.getReadPointer (c), numOut);

    dropFront (queue, numChannels, queued, numOut);
}

//==============================================================================
template <typename SampleType>
void Ombrix<SampleType>::process (juce::AudioBuffer<SampleType>& buffer)
{
    applyPendingParameters();

    const auto numSamples = buffer.getNumSamples();
    const auto numChannels = juce::jmin (buffer.getNumChannels(), numChannelsPrepared);

    if (numSamples == 0 || numChannels == 0 || denoiser == nullptr)
        return;

    if (numSamples > streamCapacity)
    {
        jassertfalse;   // the processor cuts longer blocks into prepared ones
        buffer.clear();
        return;
    }

    silenceUnusableSamples (buffer);

    const auto numDenoiserSamples = convertToDenoiserRate (buffer, numSamples);

    float* channelTable[kMaxChannels] = {};

    for (int c = 0; c < numChannels; ++c)
        channelTable[c] = workBuffer.getWritePointer (c);

    const auto clean = cleanSmoother.getNextValue();
    const auto speed = speedSmoother.getNextValue();

    denoiser->process (channelTable, channelTable, (size_t) numDenoiserSamples, voiceThresholdFor (clean),
                       graceBlocksFor (speed));

    convertFromDenoiserRate (buffer, numSamples, numDenoiserSamples);

    applyHighPass (buffer, numChannels, numSamples);

    if (monoEnabled && numChannels > 1)
    {
        const auto divisor = (float) numChannels;

        for (int i = 0; i < numSamples; ++i)
        {
            float sum = 0.0f;

            for (int c = 0; c < numChannels; ++c)
                sum += buffer.getSample (c, i);

            const auto average = sum / divisor;

            for (int c = 0; c < numChannels; ++c)
                buffer.setSample (c, i, average);
        }
    }
}

//==============================================================================
template <typename SampleType>
bool Ombrix<SampleType>::isHighPassSettled() const noexcept
{
    const auto target = cutoffSmoother.getTargetValue();

    return ! cutoffSmoother.isSmoothing()
        && juce::exactlyEqual (evenDesignFrequency, target)
        && juce::exactlyEqual (oddDesignFrequency, target);
}

template <typename SampleType>
void Ombrix<SampleType>::applyHighPass (juce::AudioBuffer<SampleType>& buffer, int numChannels, int numSamples)
{
    numChannels = juce::jlimit (0, juce::jmin (buffer.getNumChannels(), kMaxChannels), numChannels);
    numSamples = juce::jlimit (0, buffer.getNumSamples(), numSamples);

    // A call before every sample, channel after channel, for as long as a call can still change
    // a design. Once the ramp has ended and both designs are at its target, further calls would
    // change nothing.
    int firstSettled[kMaxChannels] {};
    bool settled = false;

    for (int c = 0; c < numChannels; ++c)
    {
        auto& filter = (c % 2) == 0 ? highPassEven : highPassOdd;
        auto* samples = buffer.getWritePointer (c);
        int i = 0;

        for (; i < numSamples && ! isHighPassSettled(); ++i)
        {
            updateEQCurves();
            samples[i] = filter.processSample (samples[i]);
        }

        firstSettled[c] = i;
        settled = i < numSamples;

        if (settled)
            break;
    }

    if (! settled)
        return;

    // With fixed coefficients the two filters no longer depend on each other's calls: each pair of
    // channels runs side by side, so the processor can overlap the two filters' work. Each
    // filter still sees its channels in order, and each channel's samples in order.
    for (int c = 0; c < numChannels; c += 2)
    {
        auto* even = buffer.getWritePointer (c) + firstSettled[c];
        const auto evenLength = numSamples - firstSettled[c];

        if (c + 1 == numChannels)
        {
            for (int i = 0; i < evenLength; ++i)
                even[i] = highPassEven.processSample (even[i]);

            break;
        }

        auto* odd = buffer.getWritePointer (c + 1) + firstSettled[c + 1];
        const auto oddLength = numSamples - firstSettled[c + 1];
        const auto together = juce::jmin (evenLength, oddLength);

        for (int i = 0; i < together; ++i)
        {
            even[i] = highPassEven.processSample (even[i]);
            odd[i] = highPassOdd.processSample (odd[i]);
        }

        for (int i = together; i < evenLength; ++i)
            even[i] = highPassEven.processSample (even[i]);

        for (int i = together; i < oddLength; ++i)
            odd[i] = highPassOdd.processSample (odd[i]);
    }
}

template <typename SampleType>
void Ombrix<SampleType>::designHighPass (juce::dsp::IIR::Filter<float>& filter, float& designedFrequency, float frequency)
{
    // A design costs two tangents; once a ramp has ended the value repeats for every sample.
    if (juce::exactlyEqual (frequency, designedFrequency))
        return;

    *filter.coefficients = juce::dsp::IIR::ArrayCoefficients<float>::makeHighPass ((double) sampleRate, frequency);
    designedFrequency = frequency;
}

template <typename SampleType>
void Ombrix<SampleType>::updateEQCurves()
{
    const auto evenFrequency = cutoffSmoother.getNextValue();
    const auto oddFrequency = cutoffSmoother.getNextValue();

    designHighPass (highPassEven, evenDesignFrequency, evenFrequency);
    designHighPass (highPassOdd, oddDesignFrequency, oddFrequency);
}

//==============================================================================
template <typename SampleType>
void Ombrix<SampleType>::silenceUnusableSamples (juce::AudioBuffer<SampleType>& buffer) noexcept
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        ::silenceUnusableSamples (buffer.getWritePointer (c), buffer.getNumSamples());
}

template class Ombrix<float>;
