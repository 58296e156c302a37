#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

/**
    Tells the host about a latency that grew while playing.

    The audio thread may only record the new figure: telling the host goes through the
    processor's listener lock and, in the VST3 client, posts a message, and posting takes a lock
    and can allocate. So latencyGrew stores one atomic, and a slow timer on the message thread
    hands the figure to the host. The timer runs only between start and stop, and only where a
    message loop exists to serve it.
*/
class LatencyNotifier : private juce::Timer
{
public:
    explicit LatencyNotifier (juce::AudioProcessor& processorToUpdate);
    ~LatencyNotifier() override;

    /** Starts watching; call from prepareToPlay, after the prepared latency has been set. */
    void start();

    /** Stops watching and forgets a figure not yet handed over. */
    void stop();

    /** Audio thread: records a new, larger latency. Lock-free, allocates nothing. */
    void latencyGrew (int newLatency) noexcept;

private:
    void timerCallback() override;

    juce::AudioProcessor& processor;
    std::atomic<int> pendingLatency { -1 };

    static_assert (std::atomic<int>::is_always_lock_free);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LatencyNotifier)
};
