#pragma once

#include <juce_core/juce_core.h>

/**
    One of N shares of a list of files, for running one task per share on many machines.

    A file's share follows from a stable hash of its path relative to the output folder (the
    path below --root), never from its place in the list: adding files to an archive never moves
    the others to another share, and every machine agrees whatever order it lists them in.
*/
struct Shard
{
    int index = 0;      ///< K, from 0
    int count = 1;      ///< N

    /** Parses "K/N"; throws UsageError. */
    static Shard parse (const juce::String& option, const juce::String& text);

    /** True when the file with this relative path belongs to this share. */
    bool contains (const juce::String& relativePath) const noexcept;
};
