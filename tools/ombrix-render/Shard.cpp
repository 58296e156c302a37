/*
 * Parses --shard K/N and decides whether a path falls in share K by hashing its relative path
 * modulo N. Membership depends only on the path's UTF-8 bytes, so it does not depend on list order
 * or machine.
 */
#include "Shard.h"
#include "RenderOptions.h"

namespace
{
    constexpr int maximumShards = 1000000;

    // 64-bit FNV-1a over the UTF-8 bytes, then MurmurHash3's finaliser, whose mixing spreads
    // paths that differ in one character evenly over the shares.
    juce::uint64 stableHash (const juce::String& text) noexcept
    {
        juce::uint64 hash = 0xcbf29ce484222325ull;

        // Hashing raw bytes rather than characters gives a non-ASCII path the same value
        // everywhere.
        for (auto* c = text.toRawUTF8(); *c != 0; ++c)
        {
            hash ^= (juce::uint8) *c;
            hash *= 0x100000001b3ull;
        }

        hash ^= hash >> 33;
        hash *= 0xff51afd7ed558ccdull;
        hash ^= hash >> 33;
        hash *= 0xc4ceb9fe1a85ec53ull;
        hash ^= hash >> 33;
        return hash;
    }
}

Shard Shard::parse (const juce::String& option, const juce::String& text)
{
    const auto index = text.upToFirstOccurrenceOf ("/", false, false).trim();
    const auto count = text.fromFirstOccurrenceOf ("/", false, false).trim();
    // At most seven digits keeps getIntValue from overflowing, yet still lets counts above
    // maximumShards reach the range check and be rejected.
    const auto isWholeNumber = [] (const juce::String& s) { return s.isNotEmpty() && s.length() <= 7 && s.containsOnly ("0123456789"); };

    // "2/3" passes; "3/3" fails because K must be below N, and "0/0" fails on N < 1.
    if (! text.containsChar ('/') || ! isWholeNumber (index) || ! isWholeNumber (count)
        || count.getIntValue() < 1 || count.getIntValue() > maximumShards || index.getIntValue() >= count.getIntValue())
        throw UsageError { option + " needs K/N, share K (from 0) of N shares with K < N <= " + juce::String (maximumShards)
                           + ", not '" + text + "'" };

    return { index.getIntValue(), count.getIntValue() };
}

bool Shard::contains (const juce::String& relativePath) const noexcept
{
    // count is at least 1 after parse; with the default 0/1 every path lands in share 0.
    return stableHash (relativePath) % (juce::uint64) count == (juce::uint64) index;
}
