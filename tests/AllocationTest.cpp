// Counts heap allocations on the audio thread: after prepareToPlay, and once the front end's
// queues have reached their working size, processBlock must allocate nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "PluginProcessor.h"

namespace
{
    thread_local bool countingThisThread = false;
    std::atomic<long> allocationsCounted { 0 };

    // Only operator new and new[] reach this counter, so C allocation calls made directly are not
    // counted here. A zero-size request still takes one byte so that new returns a non-null
    // pointer, and a failed malloc becomes std::bad_alloc.
    void* allocate (std::size_t size)
    {
        if (countingThisThread)
            allocationsCounted.fetch_add (1, std::memory_order_relaxed);

        if (auto* p = std::malloc (size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }

    struct ScopedAllocationCount
    {
        // Opening a scope resets the shared total, so each scope reports only the allocations made
        // inside it.
        ScopedAllocationCount()   { allocationsCounted = 0; countingThisThread = true; }
        ~ScopedAllocationCount()  { countingThisThread = false; }
        long count() const        { return allocationsCounted.load(); }
    };
}

void* operator new (std::size_t size)                                    { return allocate (size); }
void* operator new[] (std::size_t size)                                  { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept    { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept  { try { return allocate (size); } catch (...) { return nullptr; } }
// Every form of new is backed by std::malloc, so every form of delete frees with std::free, and
// the sized forms ignore the size.
void operator delete (void* p) noexcept                                  { std::free (p); }
void operator delete[] (void* p) noexcept                                { std::free (p); }
void operator delete (void* p, std::size_t) noexcept                     { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept                   { std::free (p); }

TEST (Allocation, ProcessBlockAllocatesNothingInSteadyState)
{
    struct Case
    {
        double sampleRate;
        int numChannels;
        int blockSize;
    };

    const Case cases[] { { 48000.0, 2, 512 }, { 48000.0, 1, 512 }, { 44100.0, 2, 512 }, { 44100.0, 1, 512 },
                         { 44100.0, 2, 64 },  { 48000.0, 2, 2048 }, { 96000.0, 2, 128 } };

    for (const auto& c : cases)
    {
        QernoAudioProcessor processor;
        // The same one- or two-channel set is used on input and output, and the test stops if the
        // processor refuses it.
        const auto set = juce::AudioChannelSet::canonicalChannelSet (c.numChannels);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        ASSERT_TRUE (processor.setBusesLayout (layout));
        processor.prepareToPlay (c.sampleRate, c.blockSize);

        juce::AudioBuffer<float> buffer (c.numChannels, c.blockSize);
        juce::MidiBuffer midi;
        uint32_t seed = 1;

        const auto run = [&] (int numBlocks)
        {
            for (int b = 0; b < numBlocks; ++b)
            {
                for (int ch = 0; ch < c.numChannels; ++ch)
                    for (int i = 0; i < c.blockSize; ++i)
                    {
                        seed = seed * 1664525u + 1013904223u;
                        // The top 24 bits over 2^24 give [0, 1), which is shifted and scaled to
                        // [-0.1, 0.1). A shifted seed of 8388608 gives 0.5 and so a sample of 0.
                        buffer.setSample (ch, i, 0.2f * ((float) (seed >> 8) / 16777216.0f - 0.5f));
                    }

                // Bypass switches every 100 blocks: the delayed dry signal and the crossfades
                // must not allocate either.
                if ((b / 100) % 2 == 1)
                    processor.processBlockBypassed (buffer, midi);
                else
                    processor.processBlock (buffer, midi);
            }
        };

        // These 50 uncounted blocks let the queues reach their working size. Because b restarts at
        // 0 on each call, they never reach the bypassed range.
        run (50);

        long allocations = 0;
        {
            ScopedAllocationCount counter;
            // Within 2000 blocks, b / 100 is odd for blocks 100 to 199, 300 to 399 and so on, so
            // ten bypassed stretches alternate with ten normal ones.
            run (2000);
            allocations = counter.count();
        }

        // A parameter move from the host, then more blocks that glide to the new value.
        processor.apvts.getParameter ("filter")->setValueNotifyingHost (0.9f);
        {
            ScopedAllocationCount counter;
            run (50);
            allocations += counter.count();
        }

        std::cout << "[ allocations ] " << c.sampleRate << " Hz, " << c.numChannels << " ch, block "
                  << c.blockSize << ": " << allocations << "\n";
        // This uses EXPECT rather than ASSERT, so the remaining cases still run and print their
        // counts.
        EXPECT_EQ (allocations, 0);
    }
}
