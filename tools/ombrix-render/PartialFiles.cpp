#include "PartialFiles.h"

#include <array>
#include <unistd.h>

namespace
{
    // A signal handler may only read what is already there: fixed slots of paths published
    // through lock-free atomics. A forgotten path is freed only when its slot is taken again, a
    // whole file later, so a handler that has just read it never reads freed memory, and a run
    // over a hundred thousand files does not keep a hundred thousand paths.
    constexpr size_t numSlots = 128;
    std::array<std::atomic<char*>, numSlots> slots {};
    std::array<char*, numSlots> forgotten {};
}

void PartialFiles::removeAll() noexcept
{
    for (auto& slot : slots)
        if (auto* path = slot.load())
            ::unlink (path);
}

int PartialFiles::add (const juce::File& file)
{
    auto* path = ::strdup (file.getFullPathName().toRawUTF8());

    for (size_t i = 0; i < slots.size(); ++i)
    {
        char* expected = nullptr;

        if (slots[i].compare_exchange_strong (expected, path))
        {
            ::free (std::exchange (forgotten[i], nullptr));
            return (int) i;
        }
    }

    ::free (path);
    return -1;
}

void PartialFiles::forget (int slot)
{
    if (slot < 0)
        return;

    forgotten[(size_t) slot] = slots[(size_t) slot].load();
    slots[(size_t) slot] = nullptr;
}
