/*
 * Lists the places the plug-in bundle may be, build tree first, then the user's and the system's
 * VST3 folders, and picks the first that exists as a folder.
 */
#include "PluginLocator.h"

juce::Array<juce::File> PluginLocator::candidates (const juce::File& programFolder, const juce::String& buildTreeBundle)
{
    return { programFolder.getChildFile (buildTreeBundle),
             juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3").getChildFile (bundleName),
             juce::File ("/usr/local/lib/vst3").getChildFile (bundleName),
             juce::File ("/usr/lib/vst3").getChildFile (bundleName) };
}

juce::File PluginLocator::find (const juce::Array<juce::File>& candidates)
{
    // A VST3 bundle is a directory, so isDirectory is the test.
    for (const auto& candidate : candidates)
        if (candidate.isDirectory())
            return candidate;

    return {};
}
