#pragma once

#include <juce_core/juce_core.h>

/**
    Where ombrix-render looks for the plug-in when no --plugin is given, in order: next to the
    program in the build tree it was built in, the user's VST3 folder, then the system folders
    where packages and `make install` put VST3 plug-ins.
*/
class PluginLocator
{
public:
    static constexpr const char* bundleName = "Ombrix Noise Suppressor.vst3";

    /** The places searched, in order; buildTreeBundle is relative to the program's folder. */
    static juce::Array<juce::File> candidates (const juce::File& programFolder, const juce::String& buildTreeBundle);

    /** The first candidate that exists, or an empty File. */
    static juce::File find (const juce::Array<juce::File>& candidates);
};
