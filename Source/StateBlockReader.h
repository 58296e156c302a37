#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/**
    Reads the XML out of a saved-state block in the framework's binary envelope, as
    juce::AudioProcessor::getXmlFromBinary does, but only from blocks shaped like the ones the
    plug-in writes itself.

    Project and preset files travel between people, so a block may be damaged or hostile. Text
    that is not valid UTF-8, larger than 64 KiB, nested deeper than 32 elements, or containing
    anything but elements, quoted attributes, standard character references, comments and
    processing instructions is refused before the framework's parser sees it, as is a document
    with a "value" that reads as NaN.
*/
class StateBlockReader
{
public:
    /** The block's XML, or null when the block is malformed or refused. */
    static std::unique_ptr<juce::XmlElement> read (const void* data, int sizeInBytes);
};
