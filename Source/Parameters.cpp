/*
 * Copies the id and name of the clean, speed, filter and mono table entries into the JUCE strings
 * that the header declares for them.
 */
#include "Parameters.h"

const juce::String cleanID { cleanParameter.id };
const juce::String cleanName { cleanParameter.name };
const juce::String speedID { speedParameter.id };
const juce::String speedName { speedParameter.name };
const juce::String filterID { filterParameter.id };
const juce::String filterName { filterParameter.name };
const juce::String monoID { monoParameter.id };
const juce::String monoName { monoParameter.name };
