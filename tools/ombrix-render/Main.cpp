// ombrix-render: cleans audio files with the real Ombrix Noise Suppressor VST3 module, exactly as a
// DAW would run it, one plug-in instance per worker.

#include <juce_audio_processors/juce_audio_processors.h>

#include <csignal>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "ExitStatus.h"
#include "FileRenderer.h"
#include "Folders.h"
#include "Interruption.h"
#include "PartialFiles.h"
#include "PluginLocator.h"
#include "ReportFile.h"
#include "SoundFileReader.h"
#include "SoundFileWriter.h"
#include "RenderOptions.h"
#include "SpectrogramPlot.h"

namespace
{
    // How long the workers get to notice a stop between two blocks before the program ends
    // without them: one can be stuck reading a pipe whose writer has paused.
    constexpr double secondsToStop = 3.0;

    // Audio seconds are counted at each file's own rate, known once the file is open.
    struct Run
    {
        const RenderOptions& options;
        std::unique_ptr<ReportFile> record;
        std::vector<FileReport> reports;
        std::vector<FileProgress> progress;
        std::atomic<int> nextFile { 0 };
        std::atomic<int> filesDone { 0 };
        std::atomic<int> workersRunning { 0 };

        // Until a worker is done with it, a file counts as not done.
        explicit Run (const RenderOptions& o)
            : options (o), reports ((size_t) o.inputs.size()), progress ((size_t) o.inputs.size())
        {
            for (int i = 0; i < o.inputs.size(); ++i)
            {
                reports[(size_t) i].input = o.inputs.getReference (i);
                reports[(size_t) i].output = o.outputFor (o.inputs.getReference (i));
                reports[(size_t) i].status = FileReport::Status::interrupted;
            }
        }

        int count (FileReport::Status status) const
        {
            return (int) std::count_if (reports.begin(), reports.end(), [status] (const auto& r) { return r.status == status; });
        }

        double audioSecondsDone() const
        {
            double seconds = 0.0;

            for (const auto& file : progress)
                if (const auto rate = file.sampleRate.load(); rate > 0.0)
                    seconds += (double) file.samplesDone.load() / rate;

            return seconds;
        }
    };

    void renderOne (Run& run, FileRenderer& renderer, int index, bool keepForPlot)
    {
        const auto& input = run.options.inputs.getReference (index);
        auto& report = run.reports[(size_t) index];
        report = renderer.render (input, run.options.outputFor (input), run.progress[(size_t) index], keepForPlot);

        if (keepForPlot && report.succeeded() && renderer.getLastPlot() != nullptr)
        {
            const auto title = input.getFileName() + "  |  " + run.options.describeSettings();
            const auto image = renderer.getLastPlot()->draw (title);

            if (! SpectrogramPlot::write (run.options.plot, image))
            {
                report.status = FileReport::Status::failed;
                report.error = "cannot write the plot " + run.options.plot.getFullPathName();
            }
        }
    }

    // The record of a file that failed outside the renderer; when the record itself cannot be
    // written, the failure is still named on standard error.
    void recordFailure (Run& run, const FileReport& report)
    {
        try
        {
            if (run.record != nullptr)
                run.record->add (report);
        }
        catch (const std::exception&)
        {
        }
    }

    void work (Run& run, FileRenderer& renderer, bool keepForPlot)
    {
        for (auto index = run.nextFile++; index < run.options.inputs.size() && ! Interruption::requested(); index = run.nextFile++)
        {
            auto& report = run.reports[(size_t) index];

            // Whatever goes wrong with one file (memory for its plot, a full disk under the
            // report) fails that file only.
            try
            {
                renderOne (run, renderer, index, keepForPlot);

                if (run.record != nullptr)
                    run.record->add (report);
            }
            catch (const std::exception& e)
            {
                report.status = FileReport::Status::failed;
                report.error = e.what();
                recordFailure (run, report);
            }
            catch (...)
            {
                report.status = FileReport::Status::failed;
                report.error = "failed for an unknown reason";
                recordFailure (run, report);
            }

            ++run.filesDone;
        }

        --run.workersRunning;
    }

    juce::String progressLine (const Run& run, double elapsedSeconds)
    {
        const auto audioSeconds = run.audioSecondsDone();
        return "[" + juce::String (run.filesDone.load()) + "/" + juce::String (run.options.inputs.size()) + " files] "
               + juce::String (audioSeconds, 1) + " s of audio, "
               + juce::String (elapsedSeconds > 0.0 ? audioSeconds / elapsedSeconds : 0.0, 1) + "x real time";
    }

    juce::String describePlugin (const RenderOptions& options)
    {
        try
        {
            return FileRenderer::describePlugin (options);
        }
        catch (const std::exception& e)
        {
            return juce::String ("none: ") + e.what();
        }
    }

    int runAll (const RenderOptions& options)
    {
        if (options.outputFolder != juce::File() && ! createFolder (options.outputFolder))
        {
            std::cerr << "ombrix-render: cannot create " << options.outputFolder.getFullPathName() << "\n";
            return ExitStatus::someFailed;
        }

        Run run (options);

        try
        {
            if (options.report != juce::File())
                run.record = std::make_unique<ReportFile> (options);
        }
        catch (const std::exception& e)
        {
            std::cerr << "ombrix-render: " << e.what() << "\n";
            return ExitStatus::someFailed;
        }

        if (options.inputs.isEmpty())
        {
            if (! options.quiet)
                std::cout << "share " << options.shard.index << "/" << options.shard.count << " holds none of the files listed\n";

            return ExitStatus::allDone;
        }

        // The plug-in instances are made and destroyed here on the message thread, outside its
        // dispatch loop: JUCE's Linux run loop can call an event handler that a plug-in removed
        // while the loop was dispatching.
        std::vector<std::unique_ptr<FileRenderer>> renderers;

        try
        {
            for (int i = 0; i < options.jobs; ++i)
                renderers.push_back (std::make_unique<FileRenderer> (options));
        }
        catch (const std::exception& e)
        {
            std::cerr << "ombrix-render: " << e.what() << "\n";
            return ExitStatus::someFailed;
        }

        const auto showProgress = ! options.quiet && isatty (STDERR_FILENO) != 0;
        const auto started = juce::Time::getMillisecondCounterHiRes();

        std::vector<std::thread> workers;
        run.workersRunning = options.jobs;

        for (auto& renderer : renderers)
            workers.emplace_back ([&run, &renderer, keepForPlot = options.plot != juce::File()]
                                  { work (run, *renderer, keepForPlot); });

        // The message thread serves the plug-in instances' host calls while the workers run.
        double stopAskedAt = 0.0;

        while (run.workersRunning.load() > 0)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
            const auto now = juce::Time::getMillisecondCounterHiRes() / 1000.0;

            if (Interruption::requested() && stopAskedAt == 0.0)
                stopAskedAt = now;

            if (stopAskedAt != 0.0 && now - stopAskedAt > secondsToStop)
            {
                std::cerr << "ombrix-render: interrupted; a file was still being read after " << secondsToStop
                          << " s, so the program ends without it. Run the same command again to finish.\n";
                Interruption::endNow();
            }

            if (showProgress)
                std::cerr << "\r" << progressLine (run, (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0) << std::flush;
        }

        for (auto& worker : workers)
            worker.join();

        const auto pluginDescription = renderers.front()->describeLoadedPlugin();
        renderers.clear();

        if (showProgress)
            std::cerr << "\r" << progressLine (run, (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0) << "\n";

        // Standard output may carry the audio itself.
        auto& summary = options.output == SoundFileWriter::standardOutput() ? std::cerr : std::cout;

        for (const auto& report : run.reports)
        {
            if (report.status == FileReport::Status::failed)
                std::cerr << "ombrix-render: " << report.summaryLine (options.root) << "\n";
            else if (report.status == FileReport::Status::cleaned && ! options.quiet)
                summary << report.summaryLine (options.root) << "\n";
        }

        const auto cleaned = run.count (FileReport::Status::cleaned);
        const auto skipped = run.count (FileReport::Status::skipped);
        const auto failed = run.count (FileReport::Status::failed);
        const auto notDone = run.count (FileReport::Status::interrupted);

        if (! options.quiet && cleaned > 0)
            summary << "plug-in: " << pluginDescription << "\n";

        if (! options.quiet && skipped > 0)
            summary << "skipped " << skipped << " of " << run.reports.size() << " files whose output was already there"
                    << " (--force cleans them again)\n";

        if (notDone > 0)
        {
            std::cerr << "ombrix-render: interrupted with " << notDone << " of " << run.reports.size()
                      << " files not done; run the same command again to finish them\n";
            return ExitStatus::interrupted;
        }

        return failed == 0 ? ExitStatus::allDone : ExitStatus::someFailed;
    }
}

int main (int argc, char** argv)
{
    // A closed pipe downstream becomes a write error with a message, not a silent death by signal.
    std::signal (SIGPIPE, SIG_IGN);
    Interruption::handleSignals();

    // A library that ends the program with exit() (Xlib when its display goes away) leaves no
    // half-written file either.
    std::atexit (PartialFiles::removeAll);

    juce::ScopedJuceInitialiser_GUI juce;

    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    try
    {
        const auto programFolder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
        const auto options = RenderOptions::parse (args, PluginLocator::candidates (programFolder, OMBRIX_BUILD_TREE_BUNDLE));

        if (options.help)
        {
            std::cout << RenderOptions::helpText();
            return 0;
        }

        if (options.version)
        {
            std::cout << "ombrix-render " << OMBRIX_VERSION << "\n" << "plug-in: " << describePlugin (options) << "\n";
            return 0;
        }

        return runAll (options);
    }
    catch (const UsageError& e)
    {
        std::cerr << "ombrix-render: " << e.message << " (see --help)\n";
        return ExitStatus::usageError;
    }
}
