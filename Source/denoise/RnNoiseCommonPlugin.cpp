#include "RnNoiseCommonPlugin.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace
{
    // Grows geometrically so that a channel's chunk lists only reallocate when the
    // channel takes on a new chunk, never in a call that merely recycles them.
    template <typename Vector>
    void reserveAtLeast (Vector& v, size_t size)
    {
        if (v.capacity() < size)
            v.reserve (std::max (size, 2 * v.capacity()));
    }

    constexpr auto kChannelsNeverDiffered = std::numeric_limits<uint64_t>::max();

    // Compares bit patterns, not values: 0.0 and -0.0 are equal numbers but RNNoise could answer
    // them differently.
    size_t firstDifference (const float* a, const float* b, size_t length) noexcept
    {
        if (std::memcmp (a, b, length * sizeof (float)) == 0)
            return length;

        size_t i = 0;

        while (std::memcmp (a + i, b + i, sizeof (float)) == 0)
            ++i;

        return i;
    }
}

RnNoiseCommonPlugin::RnNoiseCommonPlugin (uint32_t numChannels)
    : channelCount (numChannels)
{
}

void RnNoiseCommonPlugin::reset()
{
    channels.clear();
    createDenoiseState();
}

void RnNoiseCommonPlugin::reserve (size_t maxSamplesPerCall)
{
    // Between calls less than a frame is left unplayed, so at most one chunk stays queued; a call
    // adds the frames its samples complete.
    const auto maxChunks = (kFramingDelaySamples + maxSamplesPerCall) / kDenoiseFrameSize + 1;

    for (auto& channel : channels)
    {
        reserveAtLeast (channel.pendingInput, kDenoiseFrameSize - 1 + maxSamplesPerCall);
        reserveAtLeast (channel.outputQueue, maxChunks);
        reserveAtLeast (channel.freeChunks, maxChunks);

        while (channel.outputQueue.size() + channel.freeChunks.size() < maxChunks)
            channel.freeChunks.push_back (std::make_unique<OutputChunk>());
    }
}

void RnNoiseCommonPlugin::createDenoiseState()
{
    nextChunkIndex = 0;
    lastVoiceChunkIndex = 0;
    leadingSilence = kFramingDelaySamples;
    firstDistinctChunkIndex = kChannelsNeverDiffered;

    channels.reserve (channelCount);

    for (uint32_t i = 0; i < channelCount; ++i)
    {
        ChannelData channel;
        channel.channelIndex = i;

        if (auto* state = rnnoise_create (nullptr))
            channel.denoiseState.reset (state, rnnoise_destroy);

        channels.push_back (std::move (channel));
    }
}

void RnNoiseCommonPlugin::process (const float* const* inputs, float** outputs, size_t numSamples,
                                   float voiceThreshold, uint32_t graceBlocks)
{
    if (numSamples == 0)
        return;

    if (channels.empty())
    {
        for (uint32_t i = 0; i < channelCount; ++i)
            std::fill_n (outputs[i], numSamples, 0.0f);

        return;
    }

    const uint64_t grace = std::max (graceBlocks, kMinGraceBlocks);

    // All input is taken in before any output is written, so outputs may alias inputs.
    for (auto& channel : channels)
    {
        auto& pending = channel.pendingInput;

        // Enough room for the largest backlog this block length can leave, so that
        // repeated calls of the same length never reallocate.
        pending.reserve (kDenoiseFrameSize - 1 + numSamples);

        const auto start = pending.size();
        const float* input = inputs[channel.channelIndex];
        pending.insert (pending.end(), input, input + numSamples);

        for (auto i = start; i < pending.size(); ++i)
            pending[i] *= kSampleScale;
    }

    if (firstDistinctChunkIndex == kChannelsNeverDiffered)
    {
        const auto& first = channels.front().pendingInput;
        const auto start = first.size() - numSamples;
        auto differsAt = first.size();

        for (auto channel = std::next (channels.begin()); channel != channels.end(); ++channel)
            differsAt = start + firstDifference (first.data() + start, channel->pendingInput.data() + start,
                                                 differsAt - start);

        if (differsAt < first.size())
            firstDistinctChunkIndex = nextChunkIndex + differsAt / kDenoiseFrameSize;
    }

    const size_t numFrames = channels.front().pendingInput.size() / kDenoiseFrameSize;

    for (size_t i = 0; i < numFrames; ++i)
    {
        const auto index = nextChunkIndex + i;
        const auto& leader = channels.front();

        // The other channels' states have sat unused so far; from here on each needs its own,
        // with the history the leader has built. A plain copy of the bytes makes one, because
        // RNNoise 0.2's state is one flat block of rnnoise_get_size() bytes whose only pointers
        // lead to the model's weights, which every state shares and none owns (rnnoise_create
        // with no model). TwinChannelsShareADenoiserWithTheSameResultAsSeparateOnes checks the
        // result bit for bit against channels denoised on their own; an RNNoise that breaks this
        // fails it.
        if (index == firstDistinctChunkIndex && leader.denoiseState != nullptr)
            for (auto& channel : channels)
                if (&channel != &leader && channel.denoiseState != nullptr)
                    std::memcpy (channel.denoiseState.get(), leader.denoiseState.get(), (size_t) rnnoise_get_size());

        for (auto& channel : channels)
        {
            auto& queue = channel.outputQueue;
            std::unique_ptr<OutputChunk> chunk;

            if (channel.freeChunks.empty())
            {
                chunk = std::make_unique<OutputChunk>();
                reserveAtLeast (queue, queue.size() + 1);
                reserveAtLeast (channel.freeChunks, queue.size() + 1);
            }
            else
            {
                chunk = std::move (channel.freeChunks.back());
                channel.freeChunks.pop_back();
            }

            chunk->readPosition = 0;
            chunk->index = index;
            chunk->state = ChunkState::Voice;

            const float* frame = channel.pendingInput.data() + i * kDenoiseFrameSize;

            if (index < firstDistinctChunkIndex && &channel != &leader)
            {
                const auto& shared = *leader.outputQueue.back();
                chunk->voiceProbability = shared.voiceProbability;
                chunk->samples = shared.samples;
            }
            else if (channel.denoiseState != nullptr)
            {
                chunk->voiceProbability = rnnoise_process_frame (channel.denoiseState.get(),
                                                                 chunk->samples.data(), frame);
            }
            else
            {
                // Without a denoiser this channel stays silent rather than passing noise through.
                chunk->voiceProbability = 0.0f;
                chunk->samples.fill (0.0f);
            }

            queue.push_back (std::move (chunk));
        }
    }

    for (auto& channel : channels)
        channel.pendingInput.erase (channel.pendingInput.begin(),
                                    channel.pendingInput.begin() + static_cast<std::ptrdiff_t> (numFrames * kDenoiseFrameSize));

    nextChunkIndex += numFrames;

    for (size_t i = 0; i < numFrames; ++i)
    {
        const auto position = channels.front().outputQueue.size() - numFrames + i;

        float maxProbability = 0.0f;

        for (const auto& channel : channels)
            maxProbability = std::max (maxProbability, channel.outputQueue[position]->voiceProbability);

        const auto index = channels.front().outputQueue[position]->index;

        if (maxProbability >= voiceThreshold)
        {
            lastVoiceChunkIndex = index;
            continue;
        }

        const auto state = index - lastVoiceChunkIndex > grace ? ChunkState::Silenced
                                                                : ChunkState::Grace;

        for (auto& channel : channels)
            channel.outputQueue[position]->state = state;
    }

    for (auto& channel : channels)
    {
        auto& queue = channel.outputQueue;

        for (auto i = queue.size() - numFrames; i < queue.size(); ++i)
            for (auto& sample : queue[i]->samples)
                sample /= kSampleScale;
    }

    // The silence that starts the stream, then the frames in order. What has come in and not
    // been played is the silence left plus the frames' unplayed samples, less the pending input;
    // the pending input is below a frame, so this call's samples are always there.
    const auto silence = std::min (leadingSilence, numSamples);
    leadingSilence -= silence;

    for (auto& channel : channels)
    {
        float* output = outputs[channel.channelIndex];
        std::fill_n (output, silence, 0.0f);
        size_t written = silence;

        for (auto& chunk : channel.outputQueue)
        {
            if (written == numSamples)
                break;

            const auto n = std::min (static_cast<size_t> (kDenoiseFrameSize - chunk->readPosition),
                                     numSamples - written);

            if (chunk->state == ChunkState::Silenced)
                std::fill_n (output + written, n, 0.0f);
            else
                std::copy_n (chunk->samples.data() + chunk->readPosition, n, output + written);

            chunk->readPosition += n;
            written += n;
        }
    }

    const auto& firstQueue = channels.front().outputQueue;

    if (firstQueue.empty())
        return;

    // A fully played chunk stays queued while it is the newest one.
    const auto firstUnplayed = std::find_if (firstQueue.begin(), firstQueue.end(),
                                             [] (const auto& chunk) { return chunk->readPosition < kDenoiseFrameSize; });

    const auto stop = firstUnplayed != firstQueue.end() ? firstUnplayed : std::prev (firstQueue.end());
    const auto numReleased = std::distance (firstQueue.begin(), stop);

    for (auto& channel : channels)
    {
        auto& queue = channel.outputQueue;
        std::move (queue.begin(), queue.begin() + numReleased, std::back_inserter (channel.freeChunks));
        queue.erase (queue.begin(), queue.begin() + numReleased);
    }
}
