/*
 * Turns the command line into RenderOptions. Defaults come from the parameter table; then each
 * argument is taken as a flag, a positional path or an option with a value, and parameter values
 * are checked against their table ranges. After the loop, help and version return early. Otherwise
 * the code checks the two modes (IN OUT, or inputs written into a folder), checks each input and
 * output, refuses shared outputs and keeps only this shard's inputs. The help text and the
 * settings summary read the same table, so their ranges and defaults match what parse accepts.
 */
#include "RenderOptions.h"
#include "PluginLocator.h"
#include "SoundFileReader.h"
#include "SoundFileWriter.h"
#include "ExitStatus.h"

#include <iostream>
#include <unordered_map>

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

    // Each parameter's option is its id after two dashes, so an id of speed gives --speed; parse
    // matches arguments with this too, so help and parsing agree.
    juce::String optionFor (const ParameterDefinition& parameter)
    {
        return "--" + juce::String (parameter.id);
    }

    // The decimals follow the step: a step of 0.01 gives -floor(-2) = 2, a step of 0.5 gives
    // -floor(-0.30) = 1, and a step of 1 or more gives 0 through jmax.
    int decimalsFor (const ParameterDefinition& parameter)
    {
        return juce::jmax (0, (int) -std::floor (std::log10 (parameter.step)));
    }

    // Upper bounds for --block and --jobs; the default job count is also capped at maximumJobs.
    constexpr int maximumBlockSize = 8192;
    constexpr int maximumJobs = 64;

    // The character check refuses text such as 12abc that getDoubleValue would read in part, and
    // the digit check refuses a lone sign or dot that would read as 0. isfinite refuses an
    // infinite or NaN result, and wholeNumber makes 2.5 for --jobs an error instead of truncating
    // it.
    double parseNumber (const juce::String& option, const juce::String& text, double low, double high, bool wholeNumber)
    {
        const auto trimmed = text.trim();
        const auto isNumber = trimmed.isNotEmpty() && trimmed.containsOnly ("0123456789.-+eE")
                              && trimmed.containsAnyOf ("0123456789");
        const auto value = trimmed.getDoubleValue();

        // The message names the option, the range and the untrimmed text, for example "--jobs
        // needs a whole number from 1 to 64, not 'x'".
        if (! isNumber || ! std::isfinite (value) || value < low || value > high
            || (wholeNumber && value != std::floor (value)))
            throw UsageError { option + " needs " + (wholeNumber ? "a whole number" : "a number") + " from "
                               + juce::String (low) + " to " + juce::String (high) + ", not '" + text + "'" };

        return value;
    }

    // Relative paths resolve against the working directory; getChildFile keeps an absolute path as
    // it is.
    juce::File fileArgument (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }

    // One path a line, from a file or from standard input ("-"); blank lines are skipped, and
    // so are the carriage returns of a list written on Windows.
    juce::StringArray readList (const juce::String& source)
    {
        juce::StringArray lines;

        if (source == "-")
        {
            // Reads standard input to its end.
            for (std::string line; std::getline (std::cin, line);)
                lines.add (juce::String::fromUTF8 (line.data(), (int) line.size()).trimCharactersAtEnd ("\r"));
        }
        else
        {
            const auto file = fileArgument (source);

            if (! file.existsAsFile())
                throw UsageError { "--from: cannot read the list " + file.getFullPathName() };

            file.readLines (lines);
        }

        // false keeps lines of spaces, so only lines that are truly empty are dropped.
        lines.removeEmptyStrings (false);
        return lines;
    }

    // Two inputs that would write one output are refused before any work, naming both.
    void refuseSharedOutputs (const RenderOptions& options)
    {
        // Keyed by the full output path; emplace keeps the first writer, so a clash names the
        // earlier input first.
        std::unordered_map<juce::String, int> writerOf;
        writerOf.reserve ((size_t) options.inputs.size());

        for (int i = 0; i < options.inputs.size(); ++i)
        {
            const auto output = options.outputFor (options.inputs.getReference (i)).getFullPathName();
            const auto [existing, added] = writerOf.emplace (output, i);

            if (added)
                continue;

            const auto& first = options.inputs.getReference (existing->second);
            const auto& second = options.inputs.getReference (i);

            // Equal files mean one input was given twice (say on the command line and in --from),
            // which gets its own message.
            if (first == second)
                throw UsageError { first.getFullPathName() + " is listed twice" };

            throw UsageError { first.getFullPathName() + " and " + second.getFullPathName() + " would both write " + output
                               + (options.root == juce::File() ? " (--root keeps their folders apart)" : "") };
        }
    }
}

// When the options do not write into a folder, every input maps to the one output. With --root the
// input's path below root is kept: root /data and input /data/a/b.wav give OUTDIR/a/b.wav. Without
// it only the name is kept, giving OUTDIR/b.wav.
juce::File RenderOptions::outputFor (const juce::File& input) const
{
    if (! writesIntoFolder())
        return output;

    return root != juce::File() ? outputFolder.getChildFile (input.getRelativePathFrom (root))
                                : outputFolder.getChildFile (input.getFileName());
}

RenderOptions RenderOptions::parse (const juce::StringArray& args, const juce::Array<juce::File>& pluginCandidates)
{
    RenderOptions options;

    // parameterValues is indexed like parameterTable, so each slot starts at its row's default
    // before options override it.
    for (size_t i = 0; i < options.parameterValues.size(); ++i)
        options.parameterValues[i] = parameterTable[i].defaultValue;

    options.pluginCandidates = pluginCandidates;
    // The default is the number of CPUs held to 1..64; the end of parse lowers it to the number of
    // inputs.
    options.jobs = juce::jlimit (1, maximumJobs, juce::SystemStats::getNumCpus());

    juce::StringArray positional;
    juce::String listSource;
    // Shard has a value of its own even when --shard is absent, so whether it was given is kept
    // apart for the check that it needs -o.
    bool shardGiven = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        if (arg == "--help" || arg == "-h")           { options.help = true; continue; }
        if (arg == "--version")                        { options.version = true; continue; }
        if (arg == "--force")                          { options.force = true; continue; }
        if (arg == "--quiet" || arg == "-q")           { options.quiet = true; continue; }

        // A lone - is a path (standard input or output), not an option; any other argument
        // starting with a dash must be a known option.
        if (! arg.startsWith ("-") || arg == "-")
        {
            positional.add (arg);
            continue;
        }

        // A parameter option is found by comparing the argument with each row's --id; end() means
        // the argument is not a parameter.
        const auto parameter = std::find_if (std::begin (parameterTable), std::end (parameterTable),
                                             [&] (const auto& p) { return arg == optionFor (p); });
        const auto takesValue = arg == "-o" || arg == "--output-dir" || arg == "--block" || arg == "--jobs"
                                || arg == "--plugin" || arg == "--plot" || arg == "--from" || arg == "--root"
                                || arg == "--shard" || arg == "--report" || parameter != std::end (parameterTable);

        if (! takesValue)
            throw UsageError { "unknown option " + arg };

        // The value is the next argument even when it starts with a dash, so --block -5 reaches
        // parseNumber and is refused there.
        if (i + 1 >= args.size())
            throw UsageError { arg + " needs a value" };

        const auto value = args[++i];

        if (arg == "-o" || arg == "--output-dir")    options.outputFolder = fileArgument (value);
        else if (arg == "--plugin")                   options.plugin = fileArgument (value);
        else if (arg == "--plot")                     options.plot = fileArgument (value);
        else if (arg == "--from")                     listSource = value;
        else if (arg == "--root")                     options.root = fileArgument (value);
        else if (arg == "--report")                   options.report = fileArgument (value);
        else if (arg == "--shard")                    { options.shard = Shard::parse (arg, value); shardGiven = true; }
        else if (arg == "--block")                    options.blockSize = (int) parseNumber (arg, value, 1, maximumBlockSize, true);
        else if (arg == "--jobs")                     options.jobs = (int) parseNumber (arg, value, 1, maximumJobs, true);
        else
        {
            const auto index = (size_t) std::distance (std::begin (parameterTable), parameter);

            // Switches take only on or off, stored as the parameter's maximum or minimum; other
            // parameters take any number in their range, which parse does not round to the step.
            if (! parameter->isSwitch())
                options.parameterValues[index] = (float) parseNumber (arg, value, parameter->minimum, parameter->maximum, false);
            else if (value == "on" || value == "off")
                options.parameterValues[index] = value == "on" ? parameter->maximum : parameter->minimum;
            else
                throw UsageError { arg + " needs 'on' or 'off', not '" + value + "'" };
        }
    }

    // Help returns before the plug-in search and every later check, so it works with any arguments
    // that parsed.
    if (options.help)
        return options;

    // The plug-in is searched for even for --version, which reports it; it stays empty when no
    // candidate is a folder.
    if (options.plugin == juce::File())
        options.plugin = PluginLocator::find (pluginCandidates);

    if (options.version)
        return options;

    // Without a folder, --from, --root and --shard are refused, checked in that order, so the
    // first one given is the one named.
    if (! options.writesIntoFolder())
        for (const auto& [given, option] : { std::pair { listSource.isNotEmpty(), "--from" }, std::pair { options.root != juce::File(), "--root" },
                                             std::pair { shardGiven, "--shard" } })
            if (given)
                throw UsageError { juce::String (option) + " needs -o OUTDIR" };

    if (options.writesIntoFolder())
    {
        if (listSource.isNotEmpty())
            positional.addArray (readList (listSource));

        if (positional.isEmpty())
            throw UsageError { "no input files" };

        for (const auto& path : positional)
            options.inputs.add (fileArgument (path));
    }
    else
    {
        // IN OUT mode needs exactly two positionals; a - maps to standard input or standard
        // output.
        if (positional.size() != 2)
            throw UsageError { "expected IN OUT, or IN... -o OUTDIR" };

        options.inputs.add (positional[0] == "-" ? SoundFileReader::standardInput() : fileArgument (positional[0]));
        options.output = positional[1] == "-" ? SoundFileWriter::standardOutput() : fileArgument (positional[1]);
    }

    // A - input is refused in folder mode because outputFor names each output after its input's
    // file name.
    if (options.outputFolder != juce::File() && positional.contains ("-"))
        throw UsageError { "standard input (-) has no name to write under in -o OUTDIR: use ombrix-render - OUT" };

    // Every input must lie below --root; for any other file getRelativePathFrom would give a path
    // with .. that climbs out of OUTDIR.
    if (options.root != juce::File())
        for (const auto& input : options.inputs)
            if (! input.isAChildOf (options.root))
                throw UsageError { input.getFullPathName() + " is not below --root " + options.root.getFullPathName() };

    // Each output is put to the writer's own check before any work starts; the first refusal ends
    // parsing.
    for (const auto& input : options.inputs)
        if (const auto refusal = SoundFileWriter::refusalFor (options.outputFor (input)); refusal.isNotEmpty())
            throw UsageError { refusal };

    if (options.plot != juce::File() && options.inputs.size() != 1)
        throw UsageError { "--plot draws one file; give it a single input" };

    if (options.plot != juce::File() && ! options.plot.hasFileExtension ("png"))
        throw UsageError { "--plot writes a PNG file: " + options.plot.getFileName() };

    // listedInputs takes every input's path before sharding drops any, so it holds the whole list,
    // not just this share.
    for (const auto& input : options.inputs)
        options.listedInputs.insert (input.getFullPathName());

    if (options.writesIntoFolder())
    {
        // Clashes are checked on the whole list before sharding, so the result does not depend on
        // which share runs.
        refuseSharedOutputs (options);

        // A file's share follows from its output path below OUTDIR (with --root, its path below
        // root), so the same file lands in the same share whatever the list's order.
        options.inputs.removeIf ([&options] (const juce::File& input)
        {
            return ! options.shard.contains (options.outputFor (input).getRelativePathFrom (options.outputFolder));
        });
    }

    // Jobs never exceed the inputs but stay at least 1: 8 jobs and 3 inputs give 3 jobs, and a
    // share with no inputs gives 1.
    options.jobs = juce::jlimit (1, juce::jmax (1, options.inputs.size()), options.jobs);
    return options;
}

// A switch reads on at or above the midpoint of its range; a range of 0..1 is on from 0.5.
juce::String RenderOptions::formatValue (const ParameterDefinition& parameter, float value)
{
    if (parameter.isSwitch())
        return value >= 0.5f * (parameter.minimum + parameter.maximum) ? "on" : "off";

    // Numbers are printed at the step's decimals, then trailing zeros and a bare dot are trimmed:
    // 12.50 becomes 12.5 and 3.00 becomes 3. The dot check keeps 100 from becoming 1.
    auto text = juce::String (value, decimalsFor (parameter));
    return text.containsChar ('.') ? text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".") : text;
}

juce::String RenderOptions::helpText()
{
    juce::String parameterLines;

    // Lines come from the table, so ranges and defaults match what parse accepts. Option and range
    // are padded to 23 characters to line up the descriptions, and an id found in parameterHelp
    // replaces the lowercase name.
    for (const auto& parameter : parameterTable)
    {
        const auto range = parameter.isSwitch() ? juce::String ("on|off")
                                                : formatValue (parameter, parameter.minimum) + ".." + formatValue (parameter, parameter.maximum);
        // % is spelled out as percent.
        const auto unit = juce::String (parameter.unit) == "%" ? juce::String ("percent") : juce::String (parameter.unit);
        auto what = juce::String (parameter.name).toLowerCase();

        for (const auto& [id, help] : parameterHelp)
            if (juce::String (id) == parameter.id)
                what = help;

        parameterLines << ("  " + optionFor (parameter) + " " + range).paddedRight (' ', 23) << what
                       << (unit.isEmpty() ? "" : ", in " + unit) << " (default " << formatValue (parameter, parameter.defaultValue) << ")\n";
    }

    // Exit status numbers are read from ExitStatus, so the text follows their values.
    return "usage: ombrix-render IN OUT [options]\n"
           "       ombrix-render IN... -o OUTDIR [options]\n"
           "       ombrix-render --from LIST --root DIR -o OUTDIR [--shard K/N] [--report FILE] [options]\n"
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
           "  -o, --output-dir DIR write every input into DIR under its own name; an output that\n"
           "                       exists is skipped, so running the same command again resumes\n"
           "  --from LIST          also clean the files LIST names, one path a line (- reads\n"
           "                       standard input)\n"
           "  --root DIR           write each input under its path below DIR, folders and all\n"
           "  --shard K/N          clean only share K (from 0) of N shares of the inputs; a file's\n"
           "                       share follows from its path below --root, never from the list\n"
           "  --report FILE        one JSON line per input as it ends; a rerun keeps the lines of\n"
           "                       the files it skips\n"
           "  --jobs 1..64         files processed in parallel (default: the number of cores)\n"
           "  --force              overwrite existing output files (never an input)\n"
           "  --plot FILE.png      before/after spectrograms of a single input\n"
           "  --quiet, -q          print nothing but errors\n"
           "  --plugin PATH.vst3   the plug-in bundle (default: the first found next to this\n"
           "                       program in its build tree, in ~/.vst3, /usr/local/lib/vst3\n"
           "                       or /usr/lib/vst3)\n"
           "  --version            the versions of this program and of the plug-in it finds\n"
           "  --help, -h           this text\n"
           "\n"
           "Exit status: " + juce::String (ExitStatus::allDone) + " every file done; "
           + juce::String (ExitStatus::someFailed) + " some files failed (named); "
           + juce::String (ExitStatus::usageError) + " a mistake on the command line;\n"
           "  " + juce::String (ExitStatus::interrupted) + " interrupted by SIGTERM, SIGINT or SIGHUP: run the same command again\n"
           "  to finish (partial outputs are removed).\n";
}

// Unlike formatValue, numbers keep their trailing zeros and carry their unit: 0.5 at two decimals
// shows as 0.50 and then the unit. Switches still read on or off. The plot's title uses this line.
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
