#include "LatencyNotifier.h"

namespace
{
    // Hosts re-align at their own pace; a quarter of a second is quick enough and costs nothing.
    constexpr int kPollIntervalMs = 250;
}

LatencyNotifier::LatencyNotifier (juce::AudioProcessor& processorToUpdate)
    : processor (processorToUpdate)
{
}

LatencyNotifier::~LatencyNotifier()
{
    stopTimer();
}

void LatencyNotifier::start()
{
    pendingLatency.store (-1);

    // Without a message loop nothing would ever serve the timer.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        startTimer (kPollIntervalMs);
}

void LatencyNotifier::stop()
{
    stopTimer();
    pendingLatency.store (-1);
}

void LatencyNotifier::latencyGrew (int newLatency) noexcept
{
    pendingLatency.store (newLatency, std::memory_order_release);
}

void LatencyNotifier::timerCallback()
{
    const auto latency = pendingLatency.exchange (-1, std::memory_order_acquire);

    if (latency > processor.getLatencySamples())
        processor.setLatencySamples (latency);
}
