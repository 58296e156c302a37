#include "Parameters.h"

const juce::String cleanID { "clean" };
const juce::String cleanName { "Clean" };
const juce::String speedID { "speed" };
const juce::String speedName { "Speed" };
const juce::String filterID { "filter" };
const juce::String filterName { "Filter" };
const juce::String monoID { "mono" };
const juce::String monoName { "Mono" };
