#pragma once

#include <juce_core/juce_core.h>

#include "ParameterTable.h"

// The parameter table's IDs and names as JUCE strings.
extern const juce::String cleanID;
extern const juce::String cleanName;
extern const juce::String speedID;
extern const juce::String speedName;
extern const juce::String filterID;
extern const juce::String filterName;
extern const juce::String monoID;
extern const juce::String monoName;
