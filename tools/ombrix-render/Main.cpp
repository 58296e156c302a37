// ombrix-render: cleans audio files with the real Ombrix Noise Suppressor VST3 module, exactly as a
// DAW would run it, one plug-in instance per worker.

#include <juce_audio_processors/juce_audio_processors.h>

#include <csignal>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "FileRenderer.h"
#include "PartialFiles.h"
#include "PluginLocator.h"
#include "SoundFileReader.h"
#include "SoundFileWriter.h"
#include "RenderOptions.h"
#include "SpectrogramPlot.h"

namespace
{
    // Audio seconds are counted at each file's own rate, known once the file is open.
    struct Run
    {
        const RenderOptions& options;
        std::vector<FileReport> reports;
        std::vector<FileProgress> progress;
        std::atomic<int> nextFile { 0 };
        std::atomic<int> filesDone { 0 };
        std::atomic<int> workersRunning { 0 };

        explicit Run (const RenderOptions& o)
            : options (o), reports ((size_t) o.inputs.size()), progress ((size_t) o.inputs.size())
        {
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
                report.error = "cannot write the plot " + run.options.plot.getFullPathName();
        }
    }

    void work (Run& run, FileRenderer& renderer, bool keepForPlot)
    {
        for (auto index = run.nextFile++; index < run.options.inputs.size(); index = run.nextFile++)
        {
            // Whatever goes wrong with one file (memory for its plot, say) fails that file only.
            try
            {
                renderOne (run, renderer, index, keepForPlot);
            }
            catch (const std::exception& e)
            {
                run.reports[(size_t) index].error = e.what();
            }
            catch (...)
            {
                run.reports[(size_t) index].error = "failed for an unknown reason";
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
        if (options.outputFolder != juce::File() && ! options.outputFolder.isDirectory()
            && ! options.outputFolder.createDirectory())
        {
            std::cerr << "ombrix-render: cannot create " << options.outputFolder.getFullPathName() << "\n";
            return 1;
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
            return 1;
        }

        Run run (options);
        const auto showProgress = ! options.quiet && isatty (STDERR_FILENO) != 0;
        const auto started = juce::Time::getMillisecondCounterHiRes();

        std::vector<std::thread> workers;
        run.workersRunning = options.jobs;

        for (auto& renderer : renderers)
            workers.emplace_back ([&run, &renderer, keepForPlot = options.plot != juce::File()]
                                  { work (run, *renderer, keepForPlot); });

        // The message thread serves the plug-in instances' host calls while the workers run.
        while (run.workersRunning.load() > 0)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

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
        int failures = 0;

        for (const auto& report : run.reports)
        {
            if (! report.succeeded())
            {
                ++failures;
                std::cerr << "ombrix-render: " << report.summaryLine() << "\n";
            }
            else if (! options.quiet)
            {
                summary << report.summaryLine() << "\n";
            }
        }

        if (! options.quiet && failures < (int) run.reports.size())
            summary << "plug-in: " << pluginDescription << "\n";

        return failures == 0 ? 0 : 1;
    }
}

int main (int argc, char** argv)
{
    // A closed pipe downstream becomes a write error with a message, not a silent death by signal.
    std::signal (SIGPIPE, SIG_IGN);
    PartialFiles::removeOnInterrupt();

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
        return 2;
    }
}
