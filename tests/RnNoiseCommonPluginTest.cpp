/*
 * Checks the RnNoiseCommonPlugin front end against RNNoise run directly on each channel. The front
 * end cuts every call into frames, denoises them, gates all channels with one shared decision per
 * frame, and plays the result behind a fixed framing delay. denoiseReference and played build the
 * exact output expected for a given list of gate decisions. runInCalls feeds a signal in calls of
 * chosen lengths, checks the internal invariants through TestProbe after each call, and records
 * every new chunk's gate state and per-channel voice probability. Every run starts with reset,
 * which must precede process.
 */
#include "denoise/RnNoiseCommonPlugin.h"
#include "TestAudio.h"
#include "TestProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace
{
    using FrontEnd = RnNoiseCommonPlugin;
    using ChunkState = FrontEnd::ChunkState;
    using Signal = std::vector<std::vector<float>>; // one vector per channel

    // The front end's frame length; every helper cuts and walks signals in whole frames of this
    // size.
    constexpr size_t kFrame = FrontEnd::kDenoiseFrameSize;

    // Recording paths, resolved through testaudio::dataPath.
    const char* const kSpeech = "speech/allison_demo-abouttotry.wav";
    const char* const kShortSpeech = "speech/alsa_Front_Center.wav";
    const char* const kHiss = "noise/hiss_sonicpi_vinyl_hiss.wav";

    /** Loads recordings as the channels of one signal, cut to the shortest one and to whole frames.
        Throws, failing the test, if a recording cannot be read. */
    Signal loadChannels (const std::vector<std::string>& files, size_t maxFrames = 1000000)
    {
        Signal signal;
        // Starts at the frame cap, and each recording then shrinks it to its own whole-frame
        // length. With a frame of 480 samples, a recording of 1000 samples gives 960.
        size_t length = maxFrames * kFrame;

        for (const auto& file : files)
        {
            signal.push_back (testaudio::readMonoWav (testaudio::dataPath (file)));

            // An empty result counts as a failed read.
            if (signal.back().empty())
                throw std::runtime_error ("cannot read test recording " + testaudio::dataPath (file));

            length = std::min (length, signal.back().size() / kFrame * kFrame);
        }

        // All channels are cut to one length, so callers can take the length from the first
        // channel.
        for (auto& channel : signal)
            channel.resize (length);

        return signal;
    }

    /** What RNNoise itself makes of one channel: the denoised stream and each frame's voice probability. */
    struct Reference
    {
        std::vector<float> audio;
        std::vector<float> probabilities;
    };

    Reference denoiseReference (const std::vector<float>& input)
    {
        // The deleter frees the state on every path out. A null model selects RNNoise's built-in
        // one.
        std::unique_ptr<DenoiseState, void (*) (DenoiseState*)> state (rnnoise_create (nullptr), rnnoise_destroy);
        Reference ref;
        std::vector<float> in (kFrame), out (kFrame);

        // Only whole frames are denoised; a trailing partial frame is left out of the reference.
        for (size_t start = 0; start + kFrame <= input.size(); start += kFrame)
        {
            // RNNoise works on samples in the 16-bit range, so input is scaled up here and output
            // scaled back below.
            for (size_t i = 0; i < kFrame; ++i)
                in[i] = input[start + i] * 32767.0f;

            // rnnoise_process_frame returns the frame's voice probability, kept alongside the
            // audio.
            ref.probabilities.push_back (rnnoise_process_frame (state.get(), out.data(), in.data()));

            for (auto s : out)
                ref.audio.push_back (s / 32767.0f);
        }

        return ref;
    }

    /** What the front end plays for the reference stream with the given frames silenced: the
        same samples, behind the silence that starts every stream, cut to the input's length. */
    std::vector<float> played (const Reference& ref, const std::vector<ChunkState>& states)
    {
        auto audio = ref.audio;

        // Bounded by both the decisions and the audio, so frames with no recorded decision are
        // played as denoised. Each Silenced frame becomes zeros.
        for (size_t f = 0; f < states.size() && (f + 1) * kFrame <= audio.size(); ++f)
            if (states[f] == ChunkState::Silenced)
                std::fill_n (audio.begin() + static_cast<std::ptrdiff_t> (f * kFrame), kFrame, 0.0f);

        // The delay goes in front and the tail is cut back to the original length. For 10 frames
        // and delay D, the result is D zeros followed by the first 10·kFrame − D reference
        // samples.
        audio.insert (audio.begin(), FrontEnd::kFramingDelaySamples, 0.0f);
        audio.resize (ref.audio.size());
        return audio;
    }

    /** Checks the invariants that hold between any two calls. */
    ::testing::AssertionResult invariantsHold (const FrontEnd& fe)
    {
        const auto& channels = TestProbe::channels (fe);

        // There must be one channel record per configured channel.
        if (channels.size() != TestProbe::channelCount (fe))
            return ::testing::AssertionFailure() << channels.size() << " channels instead of " << TestProbe::channelCount (fe);

        for (uint32_t c = 0; c < channels.size(); ++c)
        {
            const auto& channel = channels[c];
            const auto& queue = channel.outputQueue;

            // Each record must sit at the position given by its own index and own a denoiser
            // state.
            if (channel.channelIndex != c || channel.denoiseState == nullptr)
                return ::testing::AssertionFailure() << "channel " << c << " badly set up";

            // Pending input must stay below one frame, since a full frame would already have been
            // processed. It must be the same in every channel, because all channels receive the
            // same sample count.
            if (channel.pendingInput.size() >= kFrame || channel.pendingInput.size() != channels[0].pendingInput.size())
                return ::testing::AssertionFailure() << "channel " << c << " holds " << channel.pendingInput.size() << " pending samples";

            // The queue holds exactly the chunks made but not yet fully read, counted by the gap
            // between the two chunk indices.
            if (queue.size() != TestProbe::nextChunkIndex (fe) - TestProbe::readChunkIndex (fe))
                return ::testing::AssertionFailure() << "channel " << c << " queues " << queue.size() << " chunks";

            for (size_t j = 0; j < queue.size(); ++j)
            {
                const auto& chunk = *queue[j];
                const auto& first = *channels[0].outputQueue[j];

                // Queued chunks must be consecutive, starting at the read index.
                if (chunk.index != TestProbe::readChunkIndex (fe) + j)
                    return ::testing::AssertionFailure() << "chunk " << chunk.index << " at queue position " << j;

                // The gate decision and the read position are shared, so every channel's chunk
                // must match channel 0's.
                if (chunk.state != first.state || chunk.readPosition != first.readPosition)
                    return ::testing::AssertionFailure() << "channels disagree on chunk " << chunk.index;

                // Only the front chunk may be partly read, and never past one frame.
                if (chunk.readPosition > kFrame || (j > 0 && chunk.readPosition != 0))
                    return ::testing::AssertionFailure() << "chunk " << chunk.index << " read up to " << chunk.readPosition;
            }
        }

        return ::testing::AssertionSuccess();
    }

    /** Output of a run, and each frame's gate decision and per-channel voice probability. */
    struct Run
    {
        // One vector per channel, each as long as the samples fed.
        Signal output;
        // Indexed by chunk index, which starts at 0 after reset.
        std::vector<ChunkState> states;
        // Per channel, in the same chunk order as the states.
        Signal probabilities;
    };

    /**
        Feeds the signal in calls of the given lengths, taken in turn (any remainder is dropped).
        Gate decisions are recorded only for calls of up to one frame, where every new chunk is
        still queued after the call that made it.
    */
    Run runInCalls (FrontEnd& fe, const Signal& input, const std::vector<size_t>& lengths, float threshold,
                    uint32_t graceBlocks)
    {
        const auto numChannels = input.size();
        // The longest length decides for the whole run, so one long entry in the list leaves
        // states and probabilities empty.
        const auto recordStates = *std::max_element (lengths.begin(), lengths.end()) <= kFrame;
        Run run { Signal (numChannels), {}, Signal (numChannels) };

        // Lengths are taken in turn until the next one would overrun. With lengths {256, 512} and
        // 1000 samples, the calls are 256 and 512, then 256 more would need 1024. The run stops
        // there, dropping 232 samples and leaving the output at 768.
        for (size_t call = 0, start = 0;; ++call)
        {
            const auto length = lengths[call % lengths.size()];

            if (start + length > input.front().size())
                break;

            std::vector<const float*> in;
            std::vector<float*> out;

            for (size_t c = 0; c < numChannels; ++c)
            {
                // Output grows with each call, so its length equals the samples fed.
                run.output[c].resize (start + length);
                in.push_back (input[c].data() + start);
                out.push_back (run.output[c].data() + start);
            }

            fe.process (in.data(), out.data(), length, threshold, graceBlocks);
            start += length;

            // The check runs again only to fetch its message; one failure ends the run.
            if (! invariantsHold (fe))
            {
                ADD_FAILURE() << "after call " << call + 1 << ": " << invariantsHold (fe).message();
                break;
            }

            if (! recordStates)
                continue;

            const auto& channels = TestProbe::channels (fe);

            for (size_t j = 0; j < channels[0].outputQueue.size(); ++j)
            {
                // Chunks already recorded have an index below the count recorded so far, so each
                // chunk is recorded once, in index order.
                if (channels[0].outputQueue[j]->index < run.states.size())
                    continue;

                // Channel 0's state stands for all channels, since invariantsHold has checked that
                // they agree.
                run.states.push_back (channels[0].outputQueue[j]->state);

                for (size_t c = 0; c < numChannels; ++c)
                    run.probabilities[c].push_back (channels[c].outputQueue[j]->voiceProbability);
            }
        }

        return run;
    }

    Run runInBlocks (FrontEnd& fe, const Signal& input, size_t blockSize, float threshold, uint32_t graceBlocks)
    {
        return runInCalls (fe, input, { blockSize }, threshold, graceBlocks);
    }

    Run runFresh (const Signal& input, size_t blockSize, float threshold, uint32_t graceBlocks)
    {
        FrontEnd fe (static_cast<uint32_t> (input.size()));
        // Without reset, process writes only zeros, as UnpreparedOrChannelFreeFrontEndIsHarmless
        // shows.
        fe.reset();
        return runInBlocks (fe, input, blockSize, threshold, graceBlocks);
    }

    Run runFresh (const Signal& input, float threshold, const std::vector<size_t>& lengths)
    {
        FrontEnd fe (static_cast<uint32_t> (input.size()));
        fe.reset();
        // This overload always uses a grace of zero blocks.
        return runInCalls (fe, input, lengths, threshold, 0);
    }

    // Copies the first length samples of each channel; length must not exceed any channel's size.
    Signal prefix (const Signal& signal, size_t length)
    {
        Signal result;

        for (const auto& channel : signal)
            result.emplace_back (channel.begin(), channel.begin() + static_cast<std::ptrdiff_t> (length));

        return result;
    }
}

//==============================================================================
TEST (RnNoiseCommonPluginFraming, EveryCallPlaysInFullBehindTheSameFixedDelay)
{
    // Two words with a long pause between them in one channel, steady hiss in the other:
    // the gate closes and reopens, and channel 1 shows that channels are denoised apart.
    const auto input = loadChannels ({ kShortSpeech, kHiss });
    // Enough frames for the gate to close and reopen.
    ASSERT_GT (input[0].size(), 100 * kFrame);

    // Frame-sized calls record every gate decision, which the other call patterns below are
    // checked against.
    const auto trace = runFresh (input, kFrame, 0.6f, 0);
    const Reference refs[] = { denoiseReference (input[0]), denoiseReference (input[1]) };

    // Bit-for-bit equality with direct RNNoise shows that each channel's frames reach its own
    // denoiser unchanged.
    for (size_t c = 0; c < 2; ++c)
        EXPECT_EQ (trace.probabilities[c], refs[c].probabilities) << "channel " << c;

    // Looks for a Silenced frame followed by one that plays, proving the gate reopens.
    const auto reopens = std::adjacent_find (trace.states.begin(), trace.states.end(), [] (auto a, auto b)
                                             { return a == ChunkState::Silenced && b != ChunkState::Silenced; });
    ASSERT_NE (reopens, trace.states.end()) << "the gate never closes and reopens on this input";

    // Whatever the lengths of the calls and their order, no call waits for audio: the output is
    // the gated frames behind the same silence. Lengths that leave a frame less one sample
    // pending (479, then 1 before each frame completes) need all of that silence but a sample.
    std::minstd_rand random (11);
    // A fixed seed makes the random lengths repeatable; they range from one sample to several
    // frames.
    std::uniform_int_distribution<size_t> anyLength (1, 3000);
    std::vector<size_t> randomLengths (500);
    std::generate (randomLengths.begin(), randomLengths.end(), [&] { return anyLength (random); });

    const std::pair<const char*, std::vector<size_t>> cases[] {
        { "480",                { 480 } },
        { "1",                  { 1 } },
        { "17",                 { 17 } },
        { "128",                { 128 } },
        { "512",                { 512 } },
        { "1000",               { 1000 } },
        { "24100",              { 24100 } },
        { "short first call",   { 256, 512, 512, 512, 512, 512 } },
        { "479 then 1",         { 479, 1, 480, 480, 479, 1 } },
        { "random",             randomLengths },
    };

    for (const auto& [name, lengths] : cases)
    {
        SCOPED_TRACE (name);

        // Longer calls record no states, so the expected output reuses the frame-sized run's
        // decisions. This relies on gate decisions not depending on call lengths.
        const auto run = runFresh (input, 0.6f, lengths);
        // Guards against a case whose dropped remainder would leave too little output to compare.
        ASSERT_GT (run.output[0].size(), input[0].size() / 2);

        for (size_t c = 0; c < 2; ++c)
        {
            auto expected = played (refs[c], trace.states);
            // The run stops before a call would overrun, so the expected stream is cut to what was
            // played.
            expected.resize (run.output[c].size());
            EXPECT_EQ (run.output[c], expected) << "channel " << c;
        }
    }
}

//==============================================================================
TEST (RnNoiseCommonPluginGate, FirstFramesAfterResetPassWhateverTheThreshold)
{
    // effectiveGrace is the grace the gate applies after reset: requests below 20 act as 20, and
    // larger ones apply as given.
    struct Case { uint32_t graceBlocks; size_t effectiveGrace; };
    const Case cases[] = { { 0, 20 }, { 5, 20 }, { 20, 20 }, { 21, 21 } };

    // Forty frames of hiss.
    const auto input = loadChannels ({ kHiss }, 40);
    const auto ref = denoiseReference (input[0]);

    for (const auto& tc : cases)
    {
        SCOPED_TRACE ("graceBlocks " + std::to_string (tc.graceBlocks));

        // A threshold above 1 can never be reached by a probability, so only the grace window
        // plays.
        const auto run = runFresh (input, kFrame, 1.01f, tc.graceBlocks);

        std::vector<ChunkState> expected (40, ChunkState::Silenced);
        // Frames 0 through effectiveGrace are Grace, which is effectiveGrace + 1 frames.
        // graceBlocks 5 gives 21 Grace frames, then 19 Silenced.
        std::fill_n (expected.begin(), tc.effectiveGrace + 1, ChunkState::Grace);

        EXPECT_EQ (run.states, expected);
        // Grace frames play denoised audio; only Silenced frames turn to zeros.
        EXPECT_EQ (run.output[0], played (ref, expected));
    }
}

TEST (RnNoiseCommonPluginGate, DigitalSilenceHasZeroProbabilityAndThresholdZeroPassesIt)
{
    // One hundred frames of exact zeros.
    const Signal silence (1, std::vector<float> (100 * kFrame, 0.0f));
    const auto run = runFresh (silence, kFrame, 0.0f, 0);

    EXPECT_EQ (run.probabilities[0], std::vector<float> (100, 0.0f));
    // A probability of 0 meets a threshold of 0, so every frame is Voice.
    EXPECT_EQ (run.states, std::vector<ChunkState> (100, ChunkState::Voice));
}

TEST (RnNoiseCommonPluginGate, ProbabilityEqualToThresholdCountsAsVoice)
{
    const auto input = loadChannels ({ kHiss });
    const auto ref = denoiseReference (input[0]);

    // The most voice-like frame after the initial grace window.
    const auto k = static_cast<size_t> (std::max_element (ref.probabilities.begin() + 30, ref.probabilities.end())
                                        - ref.probabilities.begin());
    const auto p = ref.probabilities[k];
    // p must lie strictly inside (0, 1) for the threshold just above it to stay meaningful.
    ASSERT_GT (p, 0.0f);
    ASSERT_LT (p, 1.0f);

    // The input ends at frame k, and frame-sized calls record it.
    const auto atThreshold = runFresh (prefix (input, (k + 1) * kFrame), kFrame, p, 0);
    EXPECT_EQ (atThreshold.states[k], ChunkState::Voice);

    // nextafter gives the smallest float above p. The frame may still play as Grace after earlier
    // voice, so the check only rules out Voice.
    const auto aboveThreshold = runFresh (prefix (input, (k + 1) * kFrame), kFrame, std::nextafter (p, 2.0f), 0);
    EXPECT_NE (aboveThreshold.states[k], ChunkState::Voice);
}

TEST (RnNoiseCommonPluginGate, LoudestChannelDecidesForAllAndGraceFollowsLastVoiceFrame)
{
    const float threshold = 0.6f;
    // Above the floor of 20, so this grace applies as given.
    const uint32_t grace = 25;

    // Speech followed by digital silence in one channel, steady hiss in the other.
    auto speech = loadChannels ({ kShortSpeech })[0];
    // Eighty frames of digital silence follow the speech, giving the grace room to run out and the
    // gate room to close.
    speech.resize (speech.size() + 80 * kFrame, 0.0f);
    auto hiss = loadChannels ({ kHiss })[0];
    // The hiss is cut or zero-padded to the speech length.
    hiss.resize (speech.size());

    for (size_t speechChannel = 0; speechChannel < 2; ++speechChannel)
    {
        SCOPED_TRACE ("speech in channel " + std::to_string (speechChannel));

        // Swapping channels shows that the decision does not depend on channel order.
        const auto hissChannel = 1 - speechChannel;
        Signal input (2);
        input[speechChannel] = speech;
        input[hissChannel] = hiss;

        const auto run = runFresh (input, kFrame, threshold, grace);
        const auto hissRef = denoiseReference (hiss);
        const auto numFrames = run.states.size();

        size_t v = 0;
        bool carriedByOtherChannel = false;

        for (size_t f = 0; f < numFrames; ++f)
        {
            // The higher of the two channels' probabilities decides.
            const auto loudest = std::max (run.probabilities[0][f], run.probabilities[1][f]);

            if (loudest >= threshold)
            {
                // v ends as the last frame where either channel reached the threshold.
                v = f;
                EXPECT_EQ (run.states[f], ChunkState::Voice) << "frame " << f;
                // This is set when the hiss channel alone would not have opened the gate, proving
                // that the speech channel opened it for both.
                carriedByOtherChannel |= run.probabilities[hissChannel][f] < threshold;
            }
        }

        ASSERT_TRUE (carriedByOtherChannel);
        // Enough frames must follow the last voice frame to see the grace run out and silence
        // follow.
        ASSERT_GT (numFrames, v + grace + 10);

        for (size_t f = v + 1; f < numFrames; ++f)
            EXPECT_EQ (run.states[f], f <= v + grace ? ChunkState::Grace : ChunkState::Silenced) << "frame " << f;

        // Whatever the speech channel decides is applied to the hiss channel too.
        EXPECT_EQ (run.output[hissChannel], played (hissRef, run.states));
    }
}

//==============================================================================
TEST (RnNoiseCommonPluginBuffers, InPlaceMatchesSeparateBuffers)
{
    const auto input = loadChannels ({ kSpeech, kHiss }, 400);
    // The sizes are below, equal to and above a frame, plus lengths that do not divide evenly into
    // frames.
    const size_t blockSizes[] = { 100, 512, 37, 1024, 480, 4000, 1, 24100 };

    FrontEnd separate (2), inPlace (2);
    separate.reset();
    inPlace.reset();

    size_t position = 0;

    for (size_t call = 0; position < input[0].size(); ++call)
    {
        // The last call is cut to what remains, so the whole input is used.
        const auto n = std::min (blockSizes[call % std::size (blockSizes)], input[0].size() - position);
        SCOPED_TRACE ("call " + std::to_string (call + 1));

        // Fresh copies each call. shared is the input for both front ends and the output for
        // inPlace.
        Signal shared (2), out (2, std::vector<float> (n));

        for (size_t c = 0; c < 2; ++c)
            shared[c].assign (input[c].begin() + static_cast<std::ptrdiff_t> (position),
                              input[c].begin() + static_cast<std::ptrdiff_t> (position + n));

        const float* in[] = { shared[0].data(), shared[1].data() };
        float* separateOut[] = { out[0].data(), out[1].data() };
        float* inPlaceOut[] = { shared[0].data(), shared[1].data() };

        // separate must run first: inPlace then overwrites shared, which both front ends read.
        separate.process (in, separateOut, n, 0.6f, 0);
        inPlace.process (in, inPlaceOut, n, 0.6f, 0);

        // shared now holds inPlace's output.
        ASSERT_EQ (shared, out);
        position += n;
    }
}

TEST (RnNoiseCommonPluginBuffers, SteadyStateRecyclesChunksAndKeepsStorage)
{
    const auto input = loadChannels ({ kSpeech, kHiss });

    // Buffer addresses and capacities, plus every chunk owned, whether queued or free. Equal
    // snapshots mean nothing was reallocated and no chunk was created or freed.
    struct Storage
    {
        const void* pending;
        size_t pendingCapacity;
        const void* queue;
        size_t queueCapacity;
        const void* pool;
        size_t poolCapacity;
        std::set<const FrontEnd::OutputChunk*> chunks;

        bool operator== (const Storage& o) const
        {
            return pending == o.pending && pendingCapacity == o.pendingCapacity && queue == o.queue
                && queueCapacity == o.queueCapacity && pool == o.pool && poolCapacity == o.poolCapacity
                && chunks == o.chunks;
        }
    };

    const auto storageOf = [] (const FrontEnd& fe)
    {
        std::vector<Storage> result;

        for (const auto& channel : TestProbe::channels (fe))
        {
            Storage s { channel.pendingInput.data(), channel.pendingInput.capacity(),
                        channel.outputQueue.data(), channel.outputQueue.capacity(),
                        channel.freeChunks.data(), channel.freeChunks.capacity(), {} };

            // The set ignores which list a chunk sits in, so chunks moving between the queue and
            // the free list leave it equal.
            for (const auto& chunk : channel.outputQueue)
                s.chunks.insert (chunk.get());

            for (const auto& chunk : channel.freeChunks)
                s.chunks.insert (chunk.get());

            result.push_back (s);
        }

        return result;
    };

    // The warm-up calls let the buffers and chunk pool reach their steady size before the
    // snapshot.
    struct Case { size_t blockSize, warmUpCalls, checkedCalls; };
    // The checked calls span at least one full cycle of how each block length lines up with the frames.
    const Case cases[] = { { 128, 30, 100 }, { 441, 60, 200 }, { 512, 30, 100 }, { 1000, 30, 100 }, { 24100, 15, 30 } };

    for (const auto& tc : cases)
    {
        SCOPED_TRACE ("block " + std::to_string (tc.blockSize));

        FrontEnd fe (2);
        fe.reset();

        std::vector<float> out0 (tc.blockSize), out1 (tc.blockSize);
        float* out[] = { out0.data(), out1.data() };
        std::vector<Storage> settled;

        for (size_t call = 0; call < tc.warmUpCalls + tc.checkedCalls; ++call)
        {
            // The start wraps within the recording and always leaves room for one block. With
            // 10000 samples and blocks of 1000, call 9 gives 9000 % 9000 = 0.
            const auto start = static_cast<std::ptrdiff_t> ((call * tc.blockSize) % (input[0].size() - tc.blockSize));
            const float* in[] = { input[0].data() + start, input[1].data() + start };

            fe.process (in, out, tc.blockSize, 0.6f, 0);

            // The snapshot is taken after the last warm-up call; every later call must match it.
            if (call + 1 == tc.warmUpCalls)
                settled = storageOf (fe);
            else if (call + 1 > tc.warmUpCalls && ! (storageOf (fe) == settled))
            {
                ADD_FAILURE() << "storage changed at call " << call + 1;
                break;
            }
        }

        // These calls bypass runInCalls, so the invariants are checked here.
        EXPECT_TRUE (invariantsHold (fe));
    }
}

TEST (RnNoiseCommonPluginBuffers, ZeroLengthCallWritesAndChangesNothing)
{
    const auto input = loadChannels ({ kSpeech, kHiss }, 100);
    // Interleaving zero-length calls must give the same output as an uninterrupted run.
    const auto expected = runFresh (input, 256, 0.6f, 0).output;

    // Counters and sizes from channel 0, plus how far the front chunk has been read.
    const auto observable = [] (const FrontEnd& fe)
    {
        const auto& channel = TestProbe::channels (fe)[0];
        return std::vector<uint64_t> { TestProbe::nextChunkIndex (fe), TestProbe::readChunkIndex (fe), TestProbe::lastVoiceChunkIndex (fe),
                                       channel.pendingInput.size(), channel.outputQueue.size(), channel.freeChunks.size(),
                                       channel.outputQueue.empty() ? 0 : channel.outputQueue.front()->readPosition };
    };

    FrontEnd fe (2);
    fe.reset();
    Signal output (2);

    for (size_t start = 0; start + 256 <= input[0].size(); start += 256)
    {
        // Both channels point at one small sentinel buffer, which a zero-length call must leave
        // untouched.
        std::vector<float> untouched (4, 123.0f);
        float* sentinel[] = { untouched.data(), untouched.data() };
        const float* in[] = { input[0].data() + start, input[1].data() + start };

        const auto before = observable (fe);
        // The threshold differs from the real calls', so a zero-length call that changed gating
        // would show up in the output.
        fe.process (in, sentinel, 0, 0.0f, 0);
        ASSERT_EQ (observable (fe), before);
        ASSERT_EQ (untouched, std::vector<float> (4, 123.0f));

        std::vector<float> out0 (256), out1 (256);
        float* out[] = { out0.data(), out1.data() };
        fe.process (in, out, 256, 0.6f, 0);
        output[0].insert (output[0].end(), out0.begin(), out0.end());
        output[1].insert (output[1].end(), out1.begin(), out1.end());
    }

    EXPECT_EQ (output, expected);
}

//==============================================================================
TEST (RnNoiseCommonPluginChannels, IdenticalChannelsGiveIdenticalOutput)
{
    const auto speech = loadChannels ({ kSpeech }, 300)[0];
    // Identical channels must give identical outputs and probabilities.
    const auto run = runFresh ({ speech, speech }, 256, 0.6f, 0);

    EXPECT_EQ (run.output[0], run.output[1]);
    EXPECT_EQ (run.probabilities[0], run.probabilities[1]);
    auto expected = denoiseReference (speech).probabilities;
    // Calls of 256 drop any remainder shorter than a call, so the run may complete fewer frames
    // than the reference.
    expected.resize (run.probabilities[0].size());
    EXPECT_EQ (run.probabilities[0], expected);
}

TEST (RnNoiseCommonPluginChannels, TwinChannelsShareADenoiserWithTheSameResultAsSeparateOnes)
{
    // Identical channels are denoised once until they part; whatever the input, the result must
    // be what denoising every channel on its own gives: the same probabilities, gate decisions
    // and samples, bit for bit.
    const auto speech = loadChannels ({ kSpeech }, 300)[0];
    const auto hiss = loadChannels ({ kHiss }, 300)[0];

    const auto partingAt = [&] (size_t sample)
    {
        // The channels are identical before sample and a speech–hiss mix from there on.
        auto other = speech;

        for (auto i = sample; i < other.size(); ++i)
            other[i] = 0.5f * speech[i] + 0.3f * hiss[i];

        return Signal { speech, other };
    };

    // The channels differ only in the sign of one zero, which compares equal as a float but
    // differs in bits.
    auto signedZero = Signal { speech, speech };
    signedZero[0][100 * kFrame + 7] = 0.0f;
    signedZero[1][100 * kFrame + 7] = -0.0f;

    std::minstd_rand random (23);
    std::uniform_int_distribution<size_t> anyLength (1, 2000);
    std::vector<size_t> randomLengths (400);
    // A fixed seed makes the random lengths repeatable.
    std::generate (randomLengths.begin(), randomLengths.end(), [&] { return anyLength (random); });

    const std::pair<const char*, Signal> cases[] {
        { "identical throughout",            { speech, speech } },
        { "identical in three channels",     { speech, speech, speech } },
        { "parting at a frame boundary",     partingAt (120 * kFrame) },
        { "parting mid-frame",               partingAt (120 * kFrame + 123) },
        { "parting in the first frame",      partingAt (5) },
        { "never identical",                 { speech, hiss } },
        { "only the sign of a zero differs", signedZero },
    };

    for (const auto& [name, input] : cases)
    {
        SCOPED_TRACE (name);

        std::vector<Reference> refs;

        for (const auto& channel : input)
            refs.push_back (denoiseReference (channel));

        // After a reset the sharing starts again: the front end has seen other audio first.
        for (const auto afterAReset : { false, true })
        {
            SCOPED_TRACE (afterAReset ? "after a reset" : "fresh");

            FrontEnd fe (static_cast<uint32_t> (input.size()));
            fe.reset();

            if (afterAReset)
            {
                // Channel 0 gets speech and the rest get hiss, so the channels differ during that
                // first run.
                Signal parted (input.size(), hiss);
                parted[0] = speech;
                runInCalls (fe, parted, { 333 }, 0.6f, 0);
                fe.reset();
            }

            const auto trace = runInBlocks (fe, input, kFrame, 0.6f, 0);
            // The reset makes the random-call run a new stream, comparable with the same
            // decisions.
            fe.reset();
            const auto inRandomCalls = runInCalls (fe, input, randomLengths, 0.6f, 0);

            for (size_t c = 0; c < input.size(); ++c)
            {
                EXPECT_EQ (trace.probabilities[c], refs[c].probabilities) << "channel " << c;
                EXPECT_EQ (trace.output[c], played (refs[c], trace.states)) << "channel " << c;

                auto expected = played (refs[c], trace.states);
                // Random lengths drop a remainder, so the expected stream is cut to match.
                expected.resize (inRandomCalls.output[c].size());
                EXPECT_EQ (inRandomCalls.output[c], expected) << "channel " << c;
            }
        }
    }
}

//==============================================================================
TEST (RnNoiseCommonPluginLifecycle, ResetStartsANewStream)
{
    const auto speech = loadChannels ({ kSpeech, kShortSpeech }, 140);
    const auto noise = loadChannels ({ kHiss, kHiss }, 300);

    FrontEnd fe (2);
    fe.reset();
    // Noise goes through first, so reset has state to clear.
    runInBlocks (fe, noise, 256, 0.6f, 0);
    ASSERT_GT (TestProbe::nextChunkIndex (fe), 0u);

    fe.reset();

    EXPECT_EQ (TestProbe::nextChunkIndex (fe), 0u);
    EXPECT_EQ (TestProbe::readChunkIndex (fe), 0u);
    EXPECT_EQ (TestProbe::lastVoiceChunkIndex (fe), 0u);
    ASSERT_EQ (TestProbe::channels (fe).size(), 2u);

    // Reset empties pending input, queued chunks and free chunks in every channel.
    for (const auto& channel : TestProbe::channels (fe))
        EXPECT_TRUE (channel.pendingInput.empty() && channel.outputQueue.empty() && channel.freeChunks.empty());

    // Above-one threshold: only the initial grace window of the new stream is played.
    EXPECT_EQ (runInBlocks (fe, speech, 256, 1.01f, 0).output, runFresh (speech, 256, 1.01f, 0).output);
}

TEST (RnNoiseCommonPluginLifecycle, UnpreparedOrChannelFreeFrontEndIsHarmless)
{
    // One buffer serves as both input and output.
    std::vector<float> buffer (512, 0.5f);
    const float* in[] = { buffer.data() };
    float* out[] = { buffer.data() };

    FrontEnd unprepared (1);
    // Without reset, process writes silence over the whole buffer, here its input too.
    unprepared.process (in, out, buffer.size(), 0.6f, 0);
    EXPECT_EQ (buffer, std::vector<float> (512, 0.0f));

    // With no channels, process and reset leave everything empty, even with null buffers and 512
    // samples.
    FrontEnd empty (0);
    empty.reset();
    empty.process (nullptr, nullptr, 512, 0.6f, 0);
    empty.reset();
    EXPECT_TRUE (TestProbe::channels (empty).empty());
    EXPECT_EQ (TestProbe::nextChunkIndex (empty), 0u);
}

//==============================================================================
TEST (RnNoiseCommonPluginRecordings, GateStaysOpenOnSpeech)
{
    for (const auto* file : { kSpeech, kShortSpeech })
    {
        SCOPED_TRACE (file);

        const auto input = loadChannels ({ file });
        const auto run = runFresh (input, kFrame, 0.6f, 0);

        size_t spoken = 0, silenced = 0;

        for (size_t f = 0; f < run.states.size(); ++f)
        {
            double energy = 0.0;

            for (size_t i = 0; i < kFrame; ++i)
                energy += input[0][f * kFrame + i] * input[0][f * kFrame + i];

            // A frame counts as spoken when its mean power is above −35 dB, about 3.2e-4 in mean
            // square. The small constant keeps log10 away from zero.
            if (10.0 * std::log10 (energy / kFrame + 1e-20) > -35.0)
            {
                ++spoken;
                silenced += run.states[f] == ChunkState::Silenced ? 1u : 0u;
            }
        }

        ASSERT_GT (spoken, 50u);
        // At most 2% of spoken frames may be silenced.
        EXPECT_LE (silenced * 100, spoken * 2) << silenced << " of " << spoken << " spoken frames silenced";
    }
}

TEST (RnNoiseCommonPluginRecordings, GateClosesOnSteadyNoiseAfterGrace)
{
    const auto input = loadChannels ({ kHiss });
    const auto run = runFresh (input, kFrame, 0.6f, 0);

    // Skips the first 21 frames, the initial grace window when graceBlocks is 0.
    const auto afterGrace = run.states.size() - 21;
    const auto silenced = static_cast<size_t> (std::count (run.states.begin() + 21, run.states.end(), ChunkState::Silenced));

    ASSERT_GT (afterGrace, 500u);
    // At least 90% of the frames after the grace window must be silenced.
    EXPECT_GE (silenced * 100, afterGrace * 90) << silenced << " of " << afterGrace << " frames silenced";
}
