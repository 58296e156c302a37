#pragma once

#include "OmbrixNoiseSuppressor.h"

/**
    The tests' and benchmarks' one window into the engine and the denoiser front end: what they
    hold and what they last did, and the engine's stages run on their own. The two classes' own
    headers show only what the plug-in uses.
*/
struct TestProbe
{
    using Engine = Ombrix<float>;
    using FrontEnd = RnNoiseCommonPlugin;

    //==============================================================================
    static const juce::SmoothedValue<float>& cleanSmoother (const Engine& e)    { return e.cleanSmoother; }
    static const juce::SmoothedValue<float>& speedSmoother (const Engine& e)    { return e.speedSmoother; }
    static const juce::SmoothedValue<float>& cutoffSmoother (const Engine& e)   { return e.cutoffSmoother; }
    static bool isMonoEnabled (const Engine& e)                                  { return e.monoEnabled; }
    static float sampleRate (const Engine& e)                                    { return e.sampleRate; }
    static const juce::dsp::IIR::Filter<float>& highPassEven (const Engine& e)  { return e.highPassEven; }
    static const juce::dsp::IIR::Filter<float>& highPassOdd (const Engine& e)   { return e.highPassOdd; }
    static const FrontEnd* denoiser (const Engine& e)                            { return e.denoiser.get(); }
    static bool hasInterpolators (const Engine& e)                               { return e.toDenoiserEven != nullptr; }
    static juce::AudioBuffer<float>& workBuffer (Engine& e)                      { return e.workBuffer; }

    /** What the front end was handed in the last block: the smoothers' values, each taken once
        per block. */
    static float lastVoiceThreshold (const Engine& e)       { return Engine::voiceThresholdFor (e.cleanSmoother.getCurrentValue()); }
    static uint32_t lastGraceBlocks (const Engine& e)       { return Engine::graceBlocksFor (e.speedSmoother.getCurrentValue()); }

    /** 48 kHz samples handed to the front end since prepare. */
    static juce::int64 denoiserSamplesOut (const Engine& e)                     { return e.denoiserSamplesOut; }

    static int convertToDenoiserRate (Engine& e, const juce::AudioBuffer<float>& hostBlock, int numSamples)
    {
        return e.convertToDenoiserRate (hostBlock, numSamples);
    }

    static void convertFromDenoiserRate (Engine& e, juce::AudioBuffer<float>& hostBlock, int numSamples, int numDenoiserSamples)
    {
        e.convertFromDenoiserRate (hostBlock, numSamples, numDenoiserSamples);
    }

    static void applyHighPass (Engine& e, juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
    {
        e.applyHighPass (buffer, numChannels, numSamples);
    }

    //==============================================================================
    static uint32_t channelCount (const FrontEnd& f)                             { return f.channelCount; }
    static uint64_t nextChunkIndex (const FrontEnd& f)                           { return f.nextChunkIndex; }
    static uint64_t lastVoiceChunkIndex (const FrontEnd& f)                      { return f.lastVoiceChunkIndex; }
    /** The oldest chunk playback may still read from: the first queued one. */
    static uint64_t readChunkIndex (const FrontEnd& f)
    {
        const auto& queue = f.channels.front().outputQueue;
        return queue.empty() ? f.nextChunkIndex : queue.front()->index;
    }
    static const std::vector<FrontEnd::ChannelData>& channels (const FrontEnd& f) { return f.channels; }
};
