// The saved state: the exact bytes hosts store, what a load restores, and how blocks that are
// damaged or hostile are refused without harm.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "Parameters.h"
#include "PluginProcessor.h"
#include "TestProbe.h"

namespace
{
    // The XML declaration with its trailing space, exactly as the writer starts its text;
    // parametersXml and the hand-built blocks below put it in front so that their text looks like
    // the writer's.
    const char* const declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

    // Clean's default is snapped to its 0.01 step in single precision, which lands one ulp above 60.
    const char* const defaultXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMETERS>"
                                   "<PARAM id=\"clean\" value=\"60.00000381469727\"/>"
                                   "<PARAM id=\"filter\" value=\"120.0\"/>"
                                   "<PARAM id=\"mono\" value=\"1.0\"/>"
                                   "<PARAM id=\"speed\" value=\"100.0\"/>"
                                   "</PARAMETERS>";

    // The four plain parameter values in one comparable record. Brace initialisers such as
    // defaults, start and the case tables rely on the field order clean, speed, filter, mono.
    struct Values
    {
        float clean, speed, filter, mono;

        // Compares exactly, with no tolerance, so a load that lands one step or one ulp away
        // fails. EXPECT_EQ uses this, and operator<< below prints a failing pair.
        bool operator== (const Values& other) const
        {
            return juce::exactlyEqual (clean, other.clean) && juce::exactlyEqual (speed, other.speed)
                && juce::exactlyEqual (filter, other.filter) && juce::exactlyEqual (mono, other.mono);
        }
    };

    std::ostream& operator<< (std::ostream& out, const Values& v)
    {
        return out << "{ " << v.clean << ", " << v.speed << ", " << v.filter << ", " << v.mono << " }";
    }

    // Plain defaults in Values order: clean 60, speed 100, filter 120 Hz, mono on. The stored
    // clean is one ulp above 60, so clean is compared with this only within a tolerance.
    const Values defaults { 60.0f, 100.0f, 120.0f, 1.0f };

    // Reads each parameter's raw value, in plain units rather than 0 to 1. The ids come from
    // Parameters.h.
    Values valuesOf (QernoAudioProcessor& processor)
    {
        auto raw = [&] (const juce::String& id) { return processor.apvts.getRawParameterValue (id)->load(); };
        return { raw (cleanID), raw (speedID), raw (filterID), raw (monoID) };
    }

    void setValues (QernoAudioProcessor& processor, const Values& values)
    {
        // Goes through the host-facing path: the plain value is turned into the normalised range
        // first, so it passes through the parameter's range just as a host change would.
        auto set = [&] (const juce::String& id, float plain)
        {
            auto* parameter = processor.apvts.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
        };

        set (cleanID, values.clean);
        set (speedID, values.speed);
        set (filterID, values.filter);
        set (monoID, values.mono);
    }

    // Exactly the block a host would store for this processor.
    juce::MemoryBlock stateOf (QernoAudioProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    // The envelope around a text, with the length field and marker as given.
    juce::MemoryBlock envelope (const juce::String& text, std::optional<int> lengthField = {},
                                juce::uint32 marker = 0x21324356)
    {
        // MemoryOutputStream writes ints little-endian, so the block starts with the marker's
        // bytes low byte first, which is what FreshBlockBytes checks.
        juce::MemoryOutputStream out;
        out.writeInt ((int) marker);
        // With no length field given, this is the true UTF-8 byte count of the text, without the
        // zero byte appended below. A given value is written as it stands, so a case can make it
        // disagree with the text.
        out.writeInt (lengthField.value_or ((int) text.getNumBytesAsUTF8()));
        out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
        // A correct block is 8 header bytes, the text and this zero byte, so its size is the text
        // length + 9.
        out.writeByte (0);
        return out.getMemoryBlock();
    }

    // Values go in as raw text, so a case can feed strings no float prints, such as "nan", "1e999"
    // or " -NaN". root renames the element, and extra is spliced in before the closing tag. The
    // PARAM order here differs from the writer's, so the reader must not depend on order.
    juce::String parametersXml (const char* clean, const char* speed, const char* filter, const char* mono,
                                const juce::String& root = "PARAMETERS", const juce::String& extra = {})
    {
        return juce::String (declaration) + "<" + root + ">"
             + "<PARAM id=\"clean\" value=\"" + clean + "\"/>"
             + "<PARAM id=\"speed\" value=\"" + speed + "\"/>"
             + "<PARAM id=\"filter\" value=\"" + filter + "\"/>"
             + "<PARAM id=\"mono\" value=\"" + mono + "\"/>"
             + extra + "</" + root + ">";
    }

    juce::String textOf (const juce::MemoryBlock& block)
    {
        // Skips the 8-byte header and drops the trailing zero byte. It needs a block of at least 9
        // bytes, which every block getStateInformation writes here has.
        return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
    }

    // Processes one block at 8 kHz, where the smoothers have no ramp steps and take new values at once.
    void processOneBlock (QernoAudioProcessor& processor)
    {
        // Two channels of 64 samples, the block size that every prepared processor in this file is
        // prepared with.
        juce::AudioBuffer<float> buffer (2, 64);
        buffer.clear();
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
    }

    Values engineValuesOf (QernoAudioProcessor& processor)
    {
        // The values the engine itself last took, read through TestProbe in Values order. The
        // cutoff smoother stands for filter, and mono becomes 1 or 0 so that it compares with the
        // parameter's value.
        return { TestProbe::cleanSmoother (processor.engine).getCurrentValue(),
                 TestProbe::speedSmoother (processor.engine).getCurrentValue(),
                 TestProbe::cutoffSmoother (processor.engine).getCurrentValue(),
                 TestProbe::isMonoEnabled (processor.engine) ? 1.0f : 0.0f };
    }

    // A start distinct from the defaults, so that an ignored block and a reset are told apart.
    const Values start { 11.0f, 22.0f, 33.0f, 0.0f };

    // Loads a block into a prepared processor holding the start values and returns what it then holds.
    struct LoadResult
    {
        // Plain parameter values after the load.
        Values values;
        // Whether the state written after the load equals, byte for byte, the one written before
        // it. A refused block leaves this true.
        bool stateUnchanged;
        // The XML the processor writes after the load, used to check what a reload keeps.
        juce::String textWritten;
    };

    LoadResult load (const void* data, size_t size)
    {
        // A fresh processor on each call, so one case never sees another's state.
        QernoAudioProcessor processor;
        processor.prepareToPlay (8000.0, 64);
        // The start values are set before the snapshot is taken, so that a load of defaults and a
        // partial load both show up as a change.
        setValues (processor, start);
        const auto before = stateOf (processor);

        processor.setStateInformation (data, (int) size);

        const auto after = stateOf (processor);
        return { valuesOf (processor), before == after, textOf (after) };
    }

    LoadResult load (const juce::MemoryBlock& block)
    {
        return load (block.getData(), block.getSize());
    }

    // A block and what loading it must give: the values, or, when empty, an ignored block.
    struct Case
    {
        const char* name;
        juce::MemoryBlock block;
        // An empty {} in the case tables gives nullopt here.
        std::optional<Values> loaded;
    };

    // The array is taken by reference so that numCases is deduced and every row runs. SCOPED_TRACE
    // tags any failure with its case name.
    template <size_t numCases>
    void expectLoads (const Case (&cases)[numCases])
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            const auto result = load (c.block);

            // A case that expects values does not look at stateUnchanged. A case that expects
            // refusal is judged only by the unchanged bytes.
            if (c.loaded.has_value())
            {
                EXPECT_EQ (result.values, *c.loaded);
            }
            else
            {
                EXPECT_TRUE (result.stateUnchanged);
            }
        }
    }
}

TEST (State, FreshBlockBytes)
{
    // This processor is never prepared or touched, so it must write exactly defaultXml inside the
    // envelope.
    QernoAudioProcessor processor;
    const auto block = stateOf (processor);
    const auto* bytes = static_cast<const juce::uint8*> (block.getData());

    ASSERT_GE (block.getSize(), 9u);
    // The marker's four bytes, lowest first, as envelope's writeInt puts them.
    EXPECT_EQ (bytes[0], 0x56);
    EXPECT_EQ (bytes[1], 0x43);
    EXPECT_EQ (bytes[2], 0x32);
    EXPECT_EQ (bytes[3], 0x21);
    // The length field counts only the text. It excludes the 8-byte header and the trailing zero.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);
    EXPECT_EQ (juce::String::fromUTF8 ((const char*) bytes + 8, (int) block.getSize() - 9), defaultXml);
    // With the text pinned, this size check catches any bytes after the zero. For example, a text
    // of n bytes must give a block of n + 9.
    EXPECT_EQ (block.getSize(), std::strlen (defaultXml) + 9);
}

TEST (State, RoundTripRestoresEveryValueExactly)
{
    QernoAudioProcessor source;
    // Every parameter is off its default, including mono.
    setValues (source, { 12.34f, 56.78f, 333.0f, 0.0f });
    const auto saved = stateOf (source);

    QernoAudioProcessor restored;
    restored.setStateInformation (saved.getData(), (int) saved.getSize());

    EXPECT_EQ (valuesOf (restored), valuesOf (source));
    // The values must come through the parameter ranges unchanged, not merely agree between the
    // two processors.
    EXPECT_EQ (valuesOf (restored), (Values { 12.34f, 56.78f, 333.0f, 0.0f }));
    // Writing the restored processor reproduces the same bytes, so the writer's text stays the
    // same across a load.
    EXPECT_EQ (stateOf (restored), saved);
}

TEST (State, MalformedBlocks)
{
    // Every value differs from both the defaults and start, so a load, a reset and an ignored
    // block each give different values.
    const auto valid = parametersXml ("5.0", "6.0", "70.0", "1.0");
    const Values validValues { 5.0f, 6.0f, 70.0f, 1.0f };
    // The &amp; checks that an escaped attribute stays escaped through a reload and a rewrite.
    const auto foreign = juce::String ("<EXTRA note=\"kept &amp; written\"><INNER a=\"1\"/></EXTRA>");

    // Only the header of a valid block, one byte short of the nine-byte minimum.
    juce::MemoryBlock eightBytes (envelope (valid).getData(), 8);

    // The rows show the reader's rules. A length field of 0 or below is refused, while one past
    // the end of the block is still accepted. The root name is matched regardless of case, and any
    // other name is refused. Parameters the block leaves out go back to their defaults.
    // Out-of-range values are clamped: clean -5 gives 0, speed 1e999 gives 100 and mono 7 gives 1.
    // Filter 70.6 snaps to 71.
    const Case cases[] {
        { "well formed",            envelope (valid),                                       validValues },
        { "fewer than 9 bytes",     eightBytes,                                             {} },
        { "wrong marker",           envelope (valid, {}, 0x21324357),                       {} },
        { "length field 0",         envelope (valid, 0),                                    {} },
        { "negative length field",  envelope (valid, -1),                                   {} },
        { "length past the end",    envelope (valid, 0x7fffffff),                           validValues },
        { "not XML",                envelope ("<PARAMETERS><PARAM id=\"clean\""),          {} },
        { "another root name",      envelope (parametersXml ("5", "6", "70", "1", "SETTINGS")), {} },
        { "root name in lower case", envelope (parametersXml ("5", "6", "70", "1", "parameters")), validValues },
        { "only clean",             envelope (juce::String (declaration) + "<PARAMETERS><PARAM id=\"clean\" value=\"42.0\"/></PARAMETERS>"),
                                    Values { 42.0f, 100.0f, 120.0f, 1.0f } },
        { "foreign children",       envelope (parametersXml ("5", "6", "70", "1", "PARAMETERS", foreign)), validValues },
        { "out of range, clamped and snapped", envelope (parametersXml ("-5", "1e999", "70.6", "7")),
                                    Values { 0.0f, 100.0f, 71.0f, 1.0f } },
    };

    expectLoads (cases);

    // Foreign children and attributes stay in the tree and are written out again.
    const auto withForeign = load (envelope (parametersXml ("5", "6", "70", "1", "PARAMETERS", foreign)));
    // After a reload and a rewrite, the foreign element must appear in the written text exactly as
    // it was given, escaped ampersand included.
    EXPECT_TRUE (withForeign.textWritten.contains (foreign)) << withForeign.textWritten;
}

TEST (State, LoadReappliesTheValuesToTheEngine)
{
    QernoAudioProcessor processor;
    processor.prepareToPlay (8000.0, 64);
    // One block after prepare lets the engine take the parameters' values, so the engine and the
    // parameters can be compared.
    processOneBlock (processor);
    EXPECT_EQ (engineValuesOf (processor), valuesOf (processor));
    // Clean is compared within a tolerance because the stored default is one ulp above 60.
    EXPECT_NEAR (valuesOf (processor).clean, defaults.clean, 1.0e-5f);

    const auto block = envelope (parametersXml ("25.0", "75.0", "300.0", "0.0"));
    processor.setStateInformation (block.getData(), (int) block.getSize());
    processOneBlock (processor);

    EXPECT_EQ (engineValuesOf (processor), (Values { 25.0f, 75.0f, 300.0f, 0.0f }));
    // For clean 25, the voice threshold handed to the front end must be 0.25.
    EXPECT_FLOAT_EQ (TestProbe::lastVoiceThreshold (processor.engine), 0.25f);

    // A block that resets a parameter to its default re-applies that default too.
    const auto onlyClean = envelope (juce::String (declaration) + "<PARAMETERS><PARAM id=\"clean\" value=\"5.0\"/></PARAMETERS>");
    processor.setStateInformation (onlyClean.getData(), (int) onlyClean.getSize());
    processOneBlock (processor);

    // Speed, filter and mono are missing from the block, so they return to their defaults in the
    // engine as well as in the parameters.
    EXPECT_EQ (engineValuesOf (processor), (Values { 5.0f, 100.0f, 120.0f, 1.0f }));
}

//==============================================================================
namespace
{
    // Builds depth empty elements, one inside the next. For example, depth 2 gives <a><a></a></a>.
    // Each level adds 7 bytes, so 20000 levels come to 140000 bytes of text.
    juce::String nested (const juce::String& name, int depth)
    {
        juce::String open, close;

        for (int i = 0; i < depth; ++i)
        {
            open << "<" << name << ">";
            close << "</" << name << ">";
        }

        return open + close;
    }

    // One element with count distinct attributes, each set to "1". For example, count 2 gives
    // <EXTRA a0="1" a1="1"/>.
    juce::String manyAttributes (int count)
    {
        juce::String element ("<EXTRA");

        for (int i = 0; i < count; ++i)
            element << " a" << i << "=\"1\"";

        return element + "/>";
    }

    // Like envelope, but splices raw bytes between two texts, so the block can carry broken UTF-8
    // or a zero byte that a juce::String would not hold. Unlike envelope, it appends no zero byte
    // at the end.
    juce::MemoryBlock withBytes (const juce::String& before, std::initializer_list<juce::uint8> bytes, const juce::String& after)
    {
        juce::MemoryBlock text;
        text.append (before.toRawUTF8(), before.getNumBytesAsUTF8());

        for (auto b : bytes)
            text.append (&b, 1);

        text.append (after.toRawUTF8(), after.getNumBytesAsUTF8());

        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        // The length field is the true byte count of everything spliced together.
        out.writeInt ((int) text.getSize());
        out << text;
        return out.getMemoryBlock();
    }
}

// Blocks that the parser could not survive, or that would carry a value the parameters cannot
// clamp, are refused whole before they reach it. What our own writer produces stays well inside.
TEST (State, HostileBlocksAreRefused)
{
    // A valid start that sets clean to 5, so every accepted case here gives cleanFive: clean 5 and
    // the other three at their defaults.
    const auto head = juce::String (declaration) + "<PARAMETERS><PARAM id=\"clean\" value=\"5.0\"/>";
    const auto tail = juce::String ("</PARAMETERS>");
    const Values cleanFive { 5.0f, 100.0f, 120.0f, 1.0f };

    // Each limit is paired with its neighbour: 31 nested levels pass and 32 fail, 64 attributes
    // pass and 65 fail. A NaN refuses the block even on a non-parameter element or written with a
    // space and a minus sign, while a 5000-digit number is accepted and clamped to 100. A zero
    // byte after the root closes the text, but a zero byte before it is refused.
    const Case cases[] {
        { "nesting far past the limit",  envelope (head + nested ("a", 20000) + tail),                       {} },
        { "nesting just past the limit", envelope (head + nested ("a", 32) + tail),                          {} },
        { "nesting within the limit",    envelope (head + nested ("a", 31) + tail),                          cleanFive },
        { "self-referencing entity",     envelope (juce::String (declaration) + "<!DOCTYPE p [<!ENTITY a \"&a;\">]>"
                                                   "<PARAMETERS><PARAM id=\"clean\" value=\"&a;\"/></PARAMETERS>"), {} },
        { "entity expanding to elements", envelope (juce::String (declaration) + "<!DOCTYPE p [<!ENTITY e \"<x/>\">]>"
                                                   "<PARAMETERS>&e;</PARAMETERS>"),                         {} },
        { "text content",                envelope (head + "text" + tail),                                    {} },
        { "CDATA",                       envelope (head + "<![CDATA[x]]>" + tail),                           {} },
        { "too many attributes",         envelope (head + manyAttributes (65) + tail),                       {} },
        { "the same attribute twice",    envelope (head + "<PARAM id=\"x\" id=\"speed\" value=\"7.0\"/>" + tail), {} },
        { "attributes within the limit", envelope (head + manyAttributes (64) + tail),                       cleanFive },
        { "text over 64 KiB",            envelope (head + "<EXTRA a=\"" + juce::String::repeatedString ("x", 70000) + "\"/>" + tail), {} },
        { "NaN value",                   envelope (parametersXml ("nan", "6", "70", "1")),                   {} },
        { "negative NaN value",          envelope (parametersXml ("5", "6", "70", " -NaN")),                 {} },
        { "NaN on a foreign element with a parameter's id", envelope (head + "<OTHER id=\"speed\" value=\"nan\"/>" + tail), {} },
        { "enormous number",             envelope (parametersXml (juce::String::repeatedString ("9", 5000).toRawUTF8(), "6", "70", "1")),
                                         Values { 100.0f, 6.0f, 70.0f, 1.0f } },
        { "truncated UTF-8 at the end",  withBytes (head + "<EXTRA a=\"", { 0xf0 }, {}),                     {} },
        { "truncated UTF-8 in a value",  withBytes (head + "<EXTRA a=\"", { 0xe2, 0x82 }, "\"/>" + tail),    {} },
        { "stray continuation byte",     withBytes (head + "<EXTRA a=\"", { 0x80 }, "\"/>" + tail),          {} },
        { "valid UTF-8 in a value",      withBytes (head + "<EXTRA a=\"", { 0xe2, 0x82, 0xac }, "\"/>" + tail), cleanFive },
        { "text ends at a zero byte",    withBytes (head + tail, { 0 }, "<garbage"),                         cleanFive },
        { "zero byte inside the XML",    withBytes (head, { 0 }, tail),                                      {} },
        { "character reference out of range", envelope (head + "<EXTRA a=\"&#x110000;\"/>" + tail),         {} },
        { "character references",        envelope (head + "<EXTRA a=\"&#65;&#x42;&lt;&gt;&quot;&apos;&amp;\"/>" + tail), cleanFive },
        { "comments and whitespace",     envelope (juce::String (declaration) + "<!-- c -->\n<PARAMETERS>\n  <PARAM id=\"clean\"\tvalue='5.0' />\n</PARAMETERS>\n"),
                                         cleanFive },
    };

    expectLoads (cases);
}

// Inputs the fuzzer turned up, kept as fixtures: each must leave valid, finite parameters that
// reach the engine finite, and a state that reloads to the same values.
TEST (State, FuzzerFindings)
{
    // The fixtures are the *.bin files directly in the state folder; the false argument keeps the
    // search out of subfolders.
    const auto dir = juce::File (OMBRIX_TEST_DATA_DIR).getChildFile ("state");
    const auto files = dir.findChildFiles (juce::File::findFiles, false, "*.bin");
    // An empty folder fails the test instead of passing it without checking anything.
    EXPECT_FALSE (files.isEmpty());

    for (const auto& file : files)
    {
        SCOPED_TRACE (file.getFileName().toStdString());
        juce::MemoryBlock block;
        ASSERT_TRUE (file.loadFileAsData (block));

        QernoAudioProcessor processor;
        processor.prepareToPlay (8000.0, 64);
        processor.setStateInformation (block.getData(), (int) block.getSize());
        // Processing one block pushes the loaded values into the engine, so the engine's values
        // can be checked as well.
        processOneBlock (processor);

        const auto values = valuesOf (processor);
        const auto engine = engineValuesOf (processor);

        for (auto v : { values.clean, values.speed, values.filter, values.mono,
                        engine.clean, engine.speed, engine.filter, engine.mono })
            EXPECT_TRUE (std::isfinite (v));

        // The range checks cover clean and speed from 0 to 100 and filter from 20 to 500 Hz. Mono
        // is only checked for being finite.
        EXPECT_TRUE (values.clean >= 0.0f && values.clean <= 100.0f);
        EXPECT_TRUE (values.speed >= 0.0f && values.speed <= 100.0f);
        EXPECT_TRUE (values.filter >= 20.0f && values.filter <= 500.0f);

        // A fresh, unprepared processor reloads what was saved. Equal values show that whatever
        // the writer emits, the reader takes back unchanged.
        QernoAudioProcessor reloaded;
        const auto saved = stateOf (processor);
        reloaded.setStateInformation (saved.getData(), (int) saved.getSize());
        EXPECT_EQ (valuesOf (reloaded), values);
    }
}
