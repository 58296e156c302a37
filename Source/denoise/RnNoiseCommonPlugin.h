#pragma once

#include <rnnoise.h>

#include <array>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/**
    Denoiser front end: gathers each channel into 480-sample frames, denoises every
    frame with that channel's own RNNoise state and gates the frames jointly for all
    channels by the highest voice probability that RNNoise reports for them.

    Audio comes back out in blocks of the length it went in, every call in full, behind a fixed
    delay of kLatencySamples: the output starts with kFramingDelaySamples of silence, which is
    what calls of any length, in any order, need for a whole frame to be denoised before its
    first sample is due.

    While every channel's input has been the same, sample for sample, since the last reset (a
    mono voice on a stereo track), one RNNoise state serves them all. At the first frame where a
    channel differs, every channel takes a copy of that state and goes its own way; the result is
    the same, bit for bit, as denoising each channel on its own from the start.

    Not thread-safe: construction, reset and destruction must not overlap process.
*/
class RnNoiseCommonPlugin
{
public:
    /** Samples per RNNoise frame and per output chunk. */
    static constexpr size_t kDenoiseFrameSize = 480;

    /** Factor between full-scale float samples and the 16-bit range RNNoise works in. */
    static constexpr float kSampleScale = 32767.0f;

    /** Smallest grace period, in frames, whatever the caller asks for. */
    static constexpr uint32_t kMinGraceBlocks = 20;

    /** Silence played ahead of the denoised frames. The input not yet making a whole frame is
        never more than a frame less one sample, so with that much already queued every call can
        be answered in full from frames already denoised; a whole frame makes the front end's
        delay whole frames, which are whole samples at 44.1 and 88.2 kHz as well (3 frames are
        1323 samples at 44.1 kHz).
    */
    static constexpr size_t kFramingDelaySamples = kDenoiseFrameSize;

    /** RNNoise 0.2's own delay: a frame for its overlap-add synthesis and a frame of look-ahead,
        so it answers each frame with the audio of the frame before the last. */
    static constexpr size_t kDenoiserDelaySamples = 2 * kDenoiseFrameSize;

    /** From a sample going in to the same sample coming out, whatever the lengths of the calls. */
    static constexpr size_t kLatencySamples = kFramingDelaySamples + kDenoiserDelaySamples;

    /** Gate decision for one frame. Voice and Grace are both played. */
    enum class ChunkState : uint32_t
    {
        Silenced = 0,
        Voice    = 1,
        Grace    = 2
    };

    /** One denoised frame of one channel. */
    struct OutputChunk
    {
        uint64_t index = 0;                              ///< Same for every channel's chunk of the same input frame.
        float voiceProbability = 0.0f;                   ///< As returned by RNNoise for this frame of this channel.
        ChunkState state = ChunkState::Voice;
        std::array<float, kDenoiseFrameSize> samples {}; ///< Host scale once process has returned.
        uint64_t readPosition = 0;                       ///< How many samples have been played so far.
    };

    /** Everything one channel owns. Move-only: a denoiser state is never shared between channels
        (while the channels' inputs are identical the others' states sit unused; see process). */
    struct ChannelData
    {
        ChannelData() = default;
        ChannelData (ChannelData&&) noexcept = default;
        ChannelData& operator= (ChannelData&&) noexcept = default;
        ChannelData (const ChannelData&) = delete;
        ChannelData& operator= (const ChannelData&) = delete;

        uint32_t channelIndex = 0;                                ///< Position in the inputs and outputs arrays.
        std::shared_ptr<DenoiseState> denoiseState;               ///< Null only if RNNoise could not allocate it.
        std::vector<float> pendingInput;                          ///< Scaled input not yet making a whole frame.
        std::vector<std::unique_ptr<OutputChunk>> outputQueue;    ///< Unreleased chunks, oldest first.
        std::vector<std::unique_ptr<OutputChunk>> freeChunks;     ///< Released chunks; the last is reused first.
    };

    /** Fixes the channel count; the front end has no channels until reset is called. */
    explicit RnNoiseCommonPlugin (uint32_t numChannels);

    RnNoiseCommonPlugin (const RnNoiseCommonPlugin&) = delete;
    RnNoiseCommonPlugin& operator= (const RnNoiseCommonPlugin&) = delete;

    /** Drops all buffered audio and denoiser states and starts a new stream, beginning with
        kFramingDelaySamples of silence. Allocates.
    */
    void reset();

    /** Sizes every channel's buffers and chunk pool for calls of up to maxSamplesPerCall
        samples, so that process allocates nothing from its first call on. Allocates; call it
        after reset.
    */
    void reserve (size_t maxSamplesPerCall);

    /**
        Denoises and gates numSamples samples of each channel and writes numSamples
        samples to each output: the stream of gated frames, kLatencySamples behind the input.

        outputs may alias inputs. Frames whose highest voice probability across the
        channels reaches voiceThreshold count as voice; the graceBlocks frames after
        the last voice frame (never fewer than kMinGraceBlocks) are let through too,
        later ones are silenced. A call with numSamples 0 does nothing at all.
        Before the first reset every output is silence.
    */
    void process (const float* const* inputs, float** outputs, size_t numSamples,
                  float voiceThreshold, uint32_t graceBlocks);

private:
    friend struct TestProbe;

    void createDenoiseState();

    uint32_t channelCount;
    uint64_t nextChunkIndex = 0;
    uint64_t lastVoiceChunkIndex = 0;
    size_t leadingSilence = 0;   // of the silence that starts every stream, what is still to be played
    uint64_t firstDistinctChunkIndex = 0;   // the first frame in which the channels' inputs differ
    std::vector<ChannelData> channels;
};
