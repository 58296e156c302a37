/*
 * Rebuilds the --report file when a run starts and then appends one line per finished input. The
 * constructor reads the earlier lines and keeps those about other inputs, plus the last
 * still-valid line about each of this run's inputs. It writes them to a hidden sibling file, moves
 * that over the report, and only then opens the report for appending. add filters the reports and
 * passes each line to append, which writes it under the mutex.
 */
#include "ReportFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Folders.h"

namespace
{
    std::runtime_error cannotWrite (const juce::File& file, int error)
    {
        return std::runtime_error ("cannot write the report " + file.getFullPathName().toStdString() + ": " + std::strerror (error));
    }
}

ReportFile::ReportFile (const RenderOptions& options)
    : file (options.report)
{
    // The full paths of this run's inputs; a line about any other path is kept unchanged.
    std::unordered_set<juce::String> inputs;

    for (const auto& input : options.inputs)
        inputs.insert (input.getFullPathName());

    // The last line about each input that still holds; other inputs' lines in their order.
    juce::StringArray kept;
    std::unordered_map<juce::String, int> keptLineOf;
    juce::StringArray earlier;

    if (file.existsAsFile())
        file.readLines (earlier);

    for (const auto& line : earlier)
    {
        const auto parsed = juce::JSON::parse (line);
        const auto input = parsed["input"].toString();

        // A line torn by a crash, or not ours, is dropped.
        if (input.isEmpty())
            continue;

        if (inputs.count (input) == 0)
        {
            kept.add (line);
            continue;
        }

        const auto status = parsed["status"].toString();
        const auto output = options.outputFor (juce::File (input));
        // A line still holds only without --force, when the output it names is the one this run
        // would write, that output exists, and its status was cleaned or skipped; any other line
        // about the input is dropped, and the new run writes a fresh one.
        const auto stillDone = ! options.force && output.getFullPathName() == parsed["output"].toString() && output.existsAsFile()
                               && (status == FileReport::nameOf (FileReport::Status::cleaned)
                                   || status == FileReport::nameOf (FileReport::Status::skipped));

        if (const auto found = keptLineOf.find (input); found != keptLineOf.end())
        {
            kept.set (found->second, {});
            keptLineOf.erase (found);
        }

        if (stillDone)
        {
            keptLineOf[input] = kept.size();
            kept.add (line);
        }
    }

    // Drops the blanked lines, along with any blank lines kept from other inputs.
    kept.removeEmptyStrings (false);

    // add consults these so that a skipped input whose old line survived gets no second line.
    for (const auto& [input, index] : keptLineOf)
        keptInputs.insert (input);

    const auto temporary = file.getSiblingFile ("." + file.getFileName() + ".partial");

    // The temporary file sits beside the report, so until the move the old report stays whole; on
    // any failure it is removed and errno names the cause.
    if (! createFolder (file.getParentDirectory())
        || ! temporary.replaceWithText (kept.isEmpty() ? juce::String() : kept.joinIntoString ("\n") + "\n")
        || ! temporary.moveFileTo (file))
    {
        temporary.deleteFile();
        throw cannotWrite (file, errno);
    }

    // The descriptor is opened after the move, so it refers to the rewritten file.
    descriptor = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_APPEND | O_CLOEXEC);

    if (descriptor < 0)
        throw cannotWrite (file, errno);
}

ReportFile::~ReportFile()
{
    if (descriptor >= 0)
        ::close (descriptor);
}

void ReportFile::add (const FileReport& report)
{
    // Interrupted inputs are not finished and get no line.
    if (report.status == FileReport::Status::interrupted
        || (report.status == FileReport::Status::skipped && keptInputs.count (report.input.getFullPathName()) != 0))
        return;

    append (report.toJson() + "\n");
}

void ReportFile::append (const juce::String& line)
{
    // One write per line: a kill between lines leaves whole lines, and O_APPEND puts each at
    // the end even if the file was moved on in the meantime.
    const std::lock_guard<std::mutex> lock (writing);
    const auto* bytes = line.toRawUTF8();
    auto remaining = line.getNumBytesAsUTF8();

    while (remaining > 0)
    {
        // write may take fewer bytes than asked, so the loop resumes from where it stopped; EINTR
        // retries, and a write of zero is reported as EIO.
        const auto written = ::write (descriptor, bytes, remaining);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            throw cannotWrite (file, written < 0 ? errno : EIO);

        bytes += written;
        remaining -= (size_t) written;
    }
}
