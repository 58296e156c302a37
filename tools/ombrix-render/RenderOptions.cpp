#include "RenderOptions.h"
#include "PluginLocator.h"
#include "SoundFileReader.h"
#include "SoundFileWriter.h"

namespace
{
    // What each parameter's option does, for the help text; range, unit and default come from
    // the parameter table.
    const std::pair<const char*, const char*> parameterHelp[] {
        { "clean",  "voice threshold" },
        { "speed",  "how fast the gate closes after speech" },
        { "filter", "high-pass cutoff" },
        { "mono",   "average the channels into each" },
    };

    juce::String optionFor (const ParameterDefinition& parameter)
    {
        return "--" + juce::String (parameter.id);
    }

    int decimalsFor (const ParameterDefinition& parameter)
    {
        return juce::jmax (0, (int) -std::floor (std::log10 (parameter.step)));
    }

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

    for (size_t i = 0; i < options.parameterValues.size(); ++i)
        options.parameterValues[i] = parameterTable[i].defaultValue;

    options.pluginCandidates = pluginCandidates;
    options.jobs = juce::jlimit (1, maximumJobs, juce::SystemStats::getNumCpus());

    juce::StringArray positional;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        if (arg == "--help" || arg == "-h")           { options.help = true; continue; }
        if (arg == "--version")                        { options.version = true; continue; }
        if (arg == "--force")                          { options.force = true; continue; }
        if (arg == "--quiet" || arg == "-q")           { options.quiet = true; continue; }

        if (! arg.startsWith ("-") || arg == "-")
        {
            positional.add (arg);
            continue;
        }

        const auto parameter = std::find_if (std::begin (parameterTable), std::end (parameterTable),
                                             [&] (const auto& p) { return arg == optionFor (p); });
        const auto takesValue = arg == "-o" || arg == "--output-dir" || arg == "--block" || arg == "--jobs"
                                || arg == "--plugin" || arg == "--plot" || parameter != std::end (parameterTable);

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
        else
        {
            const auto index = (size_t) std::distance (std::begin (parameterTable), parameter);

            if (! parameter->isSwitch())
                options.parameterValues[index] = (float) parseNumber (arg, value, parameter->minimum, parameter->maximum, false);
            else if (value == "on" || value == "off")
                options.parameterValues[index] = value == "on" ? parameter->maximum : parameter->minimum;
            else
                throw UsageError { arg + " needs 'on' or 'off', not '" + value + "'" };
        }
    }

    if (options.help)
        return options;

    if (options.plugin == juce::File())
        options.plugin = PluginLocator::find (pluginCandidates);

    if (options.version)
        return options;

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

juce::String RenderOptions::formatValue (const ParameterDefinition& parameter, float value)
{
    if (parameter.isSwitch())
        return value >= 0.5f * (parameter.minimum + parameter.maximum) ? "on" : "off";

    auto text = juce::String (value, decimalsFor (parameter));
    return text.containsChar ('.') ? text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".") : text;
}

juce::String RenderOptions::helpText()
{
    juce::String parameterLines;

    for (const auto& parameter : parameterTable)
    {
        const auto range = parameter.isSwitch() ? juce::String ("on|off")
                                                : formatValue (parameter, parameter.minimum) + ".." + formatValue (parameter, parameter.maximum);
        const auto unit = juce::String (parameter.unit) == "%" ? juce::String ("percent") : juce::String (parameter.unit);
        auto what = juce::String (parameter.name).toLowerCase();

        for (const auto& [id, help] : parameterHelp)
            if (juce::String (id) == parameter.id)
                what = help;

        parameterLines << ("  " + optionFor (parameter) + " " + range).paddedRight (' ', 23) << what
                       << (unit.isEmpty() ? "" : ", in " + unit) << " (default " << formatValue (parameter, parameter.defaultValue) << ")\n";
    }

    return "usage: ombrix-render IN OUT [options]\n"
           "       ombrix-render IN... -o OUTDIR [options]\n"
           "       ... | ombrix-render - - [options] | ...     (audio in on standard input, WAV out on standard output)\n"
           "\n"
           "Cleans speech recordings with the Ombrix Noise Suppressor VST3 plug-in. Reads WAV, AIFF,\n"
           "FLAC, Ogg Vorbis, Ogg Opus and MP3 files; writes WAV, AIFF, FLAC or Ogg Vorbis, chosen by\n"
           "OUT's extension. Each file keeps its sample rate, channels (mono or stereo), length and\n"
           "bit depth where the output format has one. From a pipe or FIFO it reads\n"
           + SoundFileReader::streamableFormats() + ".\n"
           "\n"
           + parameterLines +
           "  --block 1..8192      samples per processing block (default 512)\n"
           "  -o, --output-dir DIR write every input into DIR under its own name\n"
           "  --jobs 1..64         files processed in parallel (default: the number of cores)\n"
           "  --force              overwrite existing output files (never an input)\n"
           "  --plot FILE.png      before/after spectrograms of a single input\n"
           "  --quiet, -q          print nothing but errors\n"
           "  --plugin PATH.vst3   the plug-in bundle (default: the first found next to this\n"
           "                       program in its build tree, in ~/.vst3, /usr/local/lib/vst3\n"
           "                       or /usr/lib/vst3)\n"
           "  --version            the versions of this program and of the plug-in it finds\n"
           "  --help, -h           this text\n";
}

juce::String RenderOptions::describeSettings() const
{
    juce::StringArray settings;

    for (size_t i = 0; i < parameterValues.size(); ++i)
    {
        const auto& parameter = parameterTable[i];
        const auto value = parameter.isSwitch() ? formatValue (parameter, parameterValues[i])
                                                : juce::String (parameterValues[i], decimalsFor (parameter)) + " " + parameter.unit;
        settings.add (juce::String (parameter.id) + " " + value);
    }

    return settings.joinIntoString (", ");
}
