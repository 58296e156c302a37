#include "PartialFiles.h"

#include <array>
#include <csignal>
#include <unistd.h>

namespace
{
    // The handler may only read what is already there: fixed slots of paths published through
    // lock-free atomics. A path is never freed, so the handler cannot read one being freed; a
    // few bytes per output file is all that costs.
    std::array<std::atomic<char*>, 128> slots {};

    void deletePartialFilesAndDie (int signalNumber)
    {
        for (auto& slot : slots)
            if (auto* path = slot.load())
                ::unlink (path);

        std::signal (signalNumber, SIG_DFL);
        std::raise (signalNumber);
    }
}

void PartialFiles::removeOnInterrupt()
{
    for (auto signalNumber : { SIGINT, SIGTERM, SIGHUP })
        std::signal (signalNumber, deletePartialFilesAndDie);
}

int PartialFiles::add (const juce::File& file)
{
    auto* path = ::strdup (file.getFullPathName().toRawUTF8());

    for (size_t i = 0; i < slots.size(); ++i)
    {
        char* expected = nullptr;

        if (slots[i].compare_exchange_strong (expected, path))
            return (int) i;
    }

    ::free (path);
    return -1;
}

void PartialFiles::forget (int slot)
{
    if (slot >= 0)
        slots[(size_t) slot] = nullptr;
}
