#include "RenderOptions.h"
#include "PluginLocator.h"
#include "SoundFileReader.h"
#include "SoundFileWriter.h"

namespace
{
    struct NumberOption
    {
        const char* name;
        float RenderOptions::* field;
        float low, high;
        bool wholeNumber;
    };

    const NumberOption numberOptions[] {
        { "--clean",  &RenderOptions::clean,  0.0f,  100.0f, false },
        { "--speed",  &RenderOptions::speed,  0.0f,  100.0f, false },
        { "--filter", &RenderOptions::filter, 20.0f, 500.0f, false },
    };

    constexpr int maximumBlockSize = 8192;
    constexpr int maximumJobs = 64;

    double parseNumber (const juce::String& option, const juce::String& text, double low, double high, bool wholeNumber)
    {
        const auto trimmed = text.trim();
        const auto isNumber = trimmed.isNotEmpty() && trimmed.containsOnly ("0123456789.-+eE")
                              && trimmed.containsAnyOf ("0123456789");
        const auto value = trimmed.getDoubleValue();

        if (! isNumber || ! std::isfinite (value) || value < low || value > high
            || (wholeNumber && value != std::floor (value)))
            throw UsageError { option + " needs " + (wholeNumber ? "a whole number" : "a number") + " from "
                               + juce::String (low) + " to " + juce::String (high) + ", not '" + text + "'" };

        return value;
    }

    juce::File fileArgument (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }
}

juce::File RenderOptions::outputFor (const juce::File& input) const
{
    return outputFolder != juce::File() ? outputFolder.getChildFile (input.getFileName()) : output;
}

RenderOptions RenderOptions::parse (const juce::StringArray& args, const juce::Array<juce::File>& pluginCandidates)
{
    RenderOptions options;
    options.pluginCandidates = pluginCandidates;
    options.jobs = juce::jlimit (1, maximumJobs, juce::SystemStats::getNumCpus());

    juce::StringArray positional;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        if (arg == "--help" || arg == "-h")           { options.help = true; continue; }
        if (arg == "--force")                          { options.force = true; continue; }
        if (arg == "--quiet" || arg == "-q")           { options.quiet = true; continue; }

        if (! arg.startsWith ("-") || arg == "-")
        {
            positional.add (arg);
            continue;
        }

        const auto takesValue = arg == "-o" || arg == "--output-dir" || arg == "--mono" || arg == "--block"
                                || arg == "--jobs" || arg == "--plugin" || arg == "--plot"
                                || std::any_of (std::begin (numberOptions), std::end (numberOptions),
                                                [&] (const auto& o) { return arg == o.name; });

        if (! takesValue)
            throw UsageError { "unknown option " + arg };

        if (i + 1 >= args.size())
            throw UsageError { arg + " needs a value" };

        const auto value = args[++i];

        if (arg == "-o" || arg == "--output-dir")    options.outputFolder = fileArgument (value);
        else if (arg == "--plugin")                   options.plugin = fileArgument (value);
        else if (arg == "--plot")                     options.plot = fileArgument (value);
        else if (arg == "--block")                    options.blockSize = (int) parseNumber (arg, value, 1, maximumBlockSize, true);
        else if (arg == "--jobs")                     options.jobs = (int) parseNumber (arg, value, 1, maximumJobs, true);
        else if (arg == "--mono")
        {
            if (value != "on" && value != "off")
                throw UsageError { "--mono needs 'on' or 'off', not '" + value + "'" };

            options.mono = value == "on";
        }
        else
        {
            for (const auto& o : numberOptions)
                if (arg == o.name)
                    options.*(o.field) = (float) parseNumber (arg, value, o.low, o.high, o.wholeNumber);
        }
    }

    if (options.help)
        return options;

    if (options.plugin == juce::File())
        options.plugin = PluginLocator::find (pluginCandidates);

    if (options.outputFolder != juce::File())
    {
        if (positional.isEmpty())
            throw UsageError { "no input files" };

        for (const auto& path : positional)
            options.inputs.add (fileArgument (path));
    }
    else
    {
        if (positional.size() != 2)
            throw UsageError { "expected IN OUT, or IN... -o OUTDIR" };

        options.inputs.add (positional[0] == "-" ? SoundFileReader::standardInput() : fileArgument (positional[0]));
        options.output = positional[1] == "-" ? SoundFileWriter::standardOutput() : fileArgument (positional[1]);
    }

    if (options.outputFolder != juce::File() && positional.contains ("-"))
        throw UsageError { "standard input (-) has no name to write under in -o OUTDIR: use ombrix-render - OUT" };

    for (const auto& input : options.inputs)
        if (const auto refusal = SoundFileWriter::refusalFor (options.outputFor (input)); refusal.isNotEmpty())
            throw UsageError { refusal };

    if (options.plot != juce::File() && options.inputs.size() != 1)
        throw UsageError { "--plot draws one file; give it a single input" };

    if (options.plot != juce::File() && ! options.plot.hasFileExtension ("png"))
        throw UsageError { "--plot writes a PNG file: " + options.plot.getFileName() };

    options.jobs = juce::jmin (options.jobs, options.inputs.size());
    return options;
}

juce::String RenderOptions::helpText()
{
    return "usage: ombrix-render IN OUT [options]\n"
           "       ombrix-render IN... -o OUTDIR [options]\n"
           "       ... | ombrix-render - - [options] | ...     (WAV in on standard input, WAV out on standard output)\n"
           "\n"
           "Cleans speech recordings with the Ombrix Noise Suppressor VST3 plug-in. Reads WAV, AIFF,\n"
           "FLAC, Ogg Vorbis and MP3; writes WAV, AIFF, FLAC or Ogg Vorbis, chosen by OUT's\n"
           "extension. Each file keeps its sample rate, channels (mono or stereo), length and bit\n"
           "depth where the output format has one.\n"
           "\n"
           "  --clean 0..100       voice threshold in percent (default 60)\n"
           "  --speed 0..100       how fast the gate closes after speech, in percent (default 100)\n"
           "  --filter 20..500     high-pass cutoff in Hz (default 120)\n"
           "  --mono on|off        average the channels into each (default on)\n"
           "  --block 1..8192      samples per processing block (default 512)\n"
           "  -o, --output-dir DIR write every input into DIR under its own name\n"
           "  --jobs 1..64         files processed in parallel (default: the number of cores)\n"
           "  --force              overwrite existing output files (never an input)\n"
           "  --plot FILE.png      before/after spectrograms of a single input\n"
           "  --quiet, -q          print nothing but errors\n"
           "  --plugin PATH.vst3   the plug-in bundle (default: the first found next to this\n"
           "                       program in its build tree, in ~/.vst3, /usr/local/lib/vst3\n"
           "                       or /usr/lib/vst3)\n"
           "  --help, -h           this text\n";
}

juce::String RenderOptions::describeSettings() const
{
    return "clean " + juce::String (clean, 2) + " %, speed " + juce::String (speed, 2) + " %, filter "
           + juce::String (juce::roundToInt (filter)) + " Hz, mono " + (mono ? "on" : "off");
}
