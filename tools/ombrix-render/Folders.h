#pragma once

#include <juce_core/juce_core.h>

/**
    Creates a folder and any of its missing parents. The workers of one run and the tasks of a job
    array create the same folders at the same moment; unlike juce::File::createDirectory, a folder
    that someone else made a moment ago counts as made. Returns whether the folder is there.
*/
bool createFolder (const juce::File& folder);
