#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <unordered_set>

#include "ParameterTable.h"
#include "Shard.h"

/** What the user asked ombrix-render to do, parsed and checked. */
struct RenderOptions
{
    juce::Array<juce::File> inputs;
    juce::File output;          ///< the single output file, when no output folder is given
    juce::File outputFolder;    ///< -o: every input is written here under its own name
    juce::File root;            ///< --root: outputs mirror each input's path below it under outputFolder
    juce::File report;          ///< --report: one JSON line per input
    Shard shard;                ///< --shard: inputs holds only this share of the inputs listed

    juce::File plugin;          ///< empty when --plugin was not given and no candidate exists
    juce::Array<juce::File> pluginCandidates;

    /** The plug-in's parameters in plain units, in the order of parameterTable: one option each,
        named after the parameter's ID (--clean), set through the loaded plug-in's parameters. */
    std::array<float, std::size (parameterTable)> parameterValues;

    int blockSize = 512;
    int jobs = 1;
    bool force = false;
    bool quiet = false;
    juce::File plot;
    std::unordered_set<juce::String> listedInputs;     ///< every input's full path, before --shard
    bool help = false;
    bool version = false;

    /** The output file for one of the inputs. */
    juce::File outputFor (const juce::File& input) const;

    /** True when the file is one of the inputs listed, in this share or another. */
    bool isInput (const juce::File& file) const { return listedInputs.count (file.getFullPathName()) != 0; }

    /** True when the inputs are written into an output folder, where an output that exists is
        taken as done. */
    bool writesIntoFolder() const               { return outputFolder != juce::File(); }

    /** Parses the command line (without the program name). Without --plugin, the plug-in is the
        first of pluginCandidates that exists. Throws UsageError. */
    static RenderOptions parse (const juce::StringArray& args, const juce::Array<juce::File>& pluginCandidates);

    /** The --help text. */
    static juce::String helpText();

    /** The settings as a short text, for titles and summaries. */
    juce::String describeSettings() const;

    /** A parameter's value as the options and the help text write it: "60", "0.5", "on". */
    static juce::String formatValue (const ParameterDefinition& parameter, float value);
};

/** A mistake on the command line: the message names the option or the file. */
struct UsageError
{
    juce::String message;
};
