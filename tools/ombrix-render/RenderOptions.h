#pragma once

#include <juce_core/juce_core.h>

/** What the user asked ombrix-render to do, parsed and checked. */
struct RenderOptions
{
    juce::Array<juce::File> inputs;
    juce::File output;          ///< the single output file, when no output folder is given
    juce::File outputFolder;    ///< -o: every input is written here under its own name

    juce::File plugin;          ///< empty when --plugin was not given and no candidate exists
    juce::Array<juce::File> pluginCandidates;
    float clean = 60.0f;
    float speed = 100.0f;
    float filter = 120.0f;
    bool mono = true;
    int blockSize = 512;
    int jobs = 1;
    bool force = false;
    bool quiet = false;
    juce::File plot;
    bool help = false;

    /** The output file for one of the inputs. */
    juce::File outputFor (const juce::File& input) const;

    /** Parses the command line (without the program name). Without --plugin, the plug-in is the
        first of pluginCandidates that exists. Throws UsageError. */
    static RenderOptions parse (const juce::StringArray& args, const juce::Array<juce::File>& pluginCandidates);

    /** The --help text. */
    static juce::String helpText();

    /** The settings as a short text, for titles and summaries. */
    juce::String describeSettings() const;
};

/** A mistake on the command line: the message names the option or the file. */
struct UsageError
{
    juce::String message;
};
