#include "StateBlockReader.h"

#include <cmath>
#include <cstring>
#include <string_view>

namespace
{
    // Bounds far above anything this plug-in writes (about 250 bytes, two levels, two attributes
    // an element) that keep a hostile block from exhausting the parser's stack, time or memory.
    constexpr size_t kMaxStateTextBytes = 64 * 1024;
    constexpr int kMaxStateNesting = 32;
    constexpr int kMaxStateAttributes = 64;

    /*  Accepts only text shaped like what JUCE's XML writer produces: an optional declaration,
        elements with quoted attributes and standard character references, valid UTF-8, and
        only whitespace, comments or processing instructions between elements. JUCE's recursive
        parser walks such text exactly as this does, so the nesting counted here is the depth it
        would reach. Everything else (document type declarations and their entities, text,
        CDATA) is refused.
    */
    class StateTextCheck
    {
    public:
        StateTextCheck (const char* text, size_t numBytes) : p (text), end (text + numBytes) {}

        bool isAcceptable()
        {
            if (! isValidUtf8())
                return false;

            skipSpace();

            for (int depth = 0;;)
            {
                bool selfClosing = false;

                if (! readStartTag (selfClosing))
                    return false;

                if (! selfClosing && ++depth > kMaxStateNesting)
                    return false;

                for (;;)
                {
                    if (depth == 0)
                    {
                        skipSpace();
                        return p == end;
                    }

                    skipSpace();

                    if (! startsWith ("</"))
                        break;

                    // Like the parser, take everything up to the next '>' as the end tag.
                    if (! skipPast (">"))
                        return false;

                    --depth;
                }
            }
        }

    private:
        static bool isSpace (char c)        { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
        static bool isNameChar (char c)
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '_' || c == '-' || c == ':' || c == '.';
        }

        // JUCE's character pointer steps over as many bytes as a lead byte announces without
        // looking at them, so a truncated sequence would carry the parser past the text's end.
        bool isValidUtf8() const
        {
            for (auto q = p; q < end;)
            {
                const auto lead = (unsigned char) *q;
                const int numContinuations = lead < 0x80 ? 0
                                           : lead >= 0xc2 && lead <= 0xdf ? 1
                                           : lead >= 0xe0 && lead <= 0xef ? 2
                                           : lead >= 0xf0 && lead <= 0xf4 ? 3
                                           : -1;

                if (numContinuations < 0 || end - q <= numContinuations)
                    return false;

                for (int i = 1; i <= numContinuations; ++i)
                    if (((unsigned char) q[i] & 0xc0) != 0x80)
                        return false;

                q += numContinuations + 1;
            }

            return true;
        }

        bool startsWith (const char* s) const
        {
            const auto length = std::strlen (s);
            return (size_t) (end - p) >= length && std::memcmp (p, s, length) == 0;
        }

        bool skipPast (const char* terminator)
        {
            const auto length = std::strlen (terminator);

            for (auto q = p; (size_t) (end - q) >= length; ++q)
            {
                if (std::memcmp (q, terminator, length) == 0)
                {
                    p = q + length;
                    return true;
                }
            }

            return false;
        }

        void skipSpace()
        {
            for (;;)
            {
                while (p < end && isSpace (*p))
                    ++p;

                if (startsWith ("<!--"))
                {
                    const auto start = p;
                    p += 4;

                    if (skipPast ("-->"))
                        continue;

                    p = start;
                }
                else if (startsWith ("<?"))
                {
                    const auto start = p;
                    p += 2;

                    if (skipPast ("?>"))
                        continue;

                    p = start;
                }

                return;
            }
        }

        bool readName()
        {
            const auto start = p;

            while (p < end && isNameChar (*p))
                ++p;

            return p != start;
        }

        bool readStartTag (bool& selfClosing)
        {
            if (p == end || *p != '<')
                return false;

            ++p;

            if (! readName())
                return false;

            // Two attributes of one name would not survive a save and a load unchanged.
            std::string_view names[kMaxStateAttributes];

            for (int numAttributes = 0;; ++numAttributes)
            {
                skipSpace();

                if (startsWith ("/>"))
                {
                    p += 2;
                    selfClosing = true;
                    return true;
                }

                if (startsWith (">"))
                {
                    ++p;
                    selfClosing = false;
                    return true;
                }

                const auto nameStart = p;

                if (numAttributes == kMaxStateAttributes || ! readName())
                    return false;

                names[numAttributes] = { nameStart, (size_t) (p - nameStart) };

                for (int i = 0; i < numAttributes; ++i)
                    if (names[i] == names[numAttributes])
                        return false;

                skipSpace();

                if (! startsWith ("="))
                    return false;

                ++p;
                skipSpace();

                if (! readQuotedValue())
                    return false;
            }
        }

        bool readQuotedValue()
        {
            if (p == end || (*p != '"' && *p != '\''))
                return false;

            const auto quote = *p++;

            while (p < end)
            {
                const auto c = *p;

                if (c == quote)
                {
                    ++p;
                    return true;
                }

                if (c == '&')
                {
                    if (! readReference())
                        return false;
                }
                else
                {
                    ++p;
                }
            }

            return false;
        }

        bool readReference()
        {
            for (auto* named : { "&amp;", "&quot;", "&apos;", "&lt;", "&gt;" })
            {
                if (startsWith (named))
                {
                    p += std::strlen (named);
                    return true;
                }
            }

            if (! startsWith ("&#"))
                return false;

            p += 2;
            const bool hex = p < end && *p == 'x';
            p += hex ? 1 : 0;

            uint32_t code = 0;
            int numDigits = 0;

            for (; p < end && *p != ';'; ++p, ++numDigits)
            {
                const auto digit = hex ? juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) *p)
                                       : (juce::CharacterFunctions::isDigit (*p) ? *p - '0' : -1);

                if (digit < 0 || numDigits == 7)
                    return false;

                code = code * (hex ? 16u : 10u) + (uint32_t) digit;
            }

            if (p == end || numDigits == 0 || code == 0 || code > 0x10ffff)
                return false;

            ++p;
            return true;
        }

        const char* p;
        const char* const end;
    };

    std::unique_ptr<juce::XmlElement> readAcceptableXml (const void* data, int sizeInBytes)
    {
        if (data == nullptr || sizeInBytes < 9)
            return {};

        const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

        if (length <= 0)
            return {};

        const auto* text = static_cast<const char*> (data) + 8;
        auto numBytes = (size_t) juce::jmin (sizeInBytes - 8, length);

        // The parser's text ends at the first zero byte.
        if (const auto* zero = static_cast<const char*> (std::memchr (text, 0, numBytes)))
            numBytes = (size_t) (zero - text);

        if (numBytes > kMaxStateTextBytes || ! StateTextCheck (text, numBytes).isAcceptable())
            return {};

        return juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);
    }

    // A "value" of NaN would pass through the parameters' clamping and reach the engine.
    bool hasNaNValue (const juce::XmlElement& root)
    {
        for (auto* child : root.getChildIterator())
            if (std::isnan (child->getDoubleAttribute ("value")))
                return true;

        return false;
    }
}

std::unique_ptr<juce::XmlElement> StateBlockReader::read (const void* data, int sizeInBytes)
{
    auto xml = readAcceptableXml (data, sizeInBytes);

    if (xml == nullptr || hasNaNValue (*xml))
        return {};

    return xml;
}
