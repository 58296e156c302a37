#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <unordered_set>

#include "FileRenderer.h"
#include "RenderOptions.h"

/**
    The record of a run that --report asks for: one line of JSON per input (FileReport::toJson),
    written whole and flushed as its file ends, so a task that is killed leaves a valid record of
    what it finished, and the reports of the shares of a list concatenate into the list's record.

    Running the same command again continues the record rather than starting another: the lines
    of the files that the rerun skips (cleaned before, their output still there) are kept as they
    were, lines of the files it cleans again are replaced by the new ones, and lines about files
    that are not among its inputs are left alone. So each input has one line, the latest word.
*/
class ReportFile
{
public:
    /** Rewrites the file (through a temporary one, so a kill keeps the old) with the lines worth
        keeping, then opens it for the run's lines. Throws std::runtime_error when it cannot. */
    explicit ReportFile (const RenderOptions& options);
    ~ReportFile();

    /** Adds the line of a file that ended; a skipped file whose line was kept adds nothing.
        Interrupted files are not done and get no line. Safe to call from any thread. */
    void add (const FileReport& report);

private:
    void append (const juce::String& line);

    const juce::File file;
    std::unordered_set<juce::String> keptInputs;
    std::mutex writing;
    int descriptor = -1;

    JUCE_DECLARE_NON_COPYABLE (ReportFile)
};
