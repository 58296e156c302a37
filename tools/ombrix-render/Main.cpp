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
    // Audio seconds are counted at each file's own rate; the sample counters are per file.
    struct Run
    {
        const RenderOptions& options;
        std::vector<FileReport> reports;
        std::vector<std::atomic<juce::int64>> samplesPerFile;
        std::vector<std::atomic<double>> ratePerFile;
        std::atomic<int> nextFile { 0 };
        std::atomic<int> filesDone { 0 };
        std::atomic<int> workersRunning { 0 };

        explicit Run (const RenderOptions& o)
            : options (o), reports ((size_t) o.inputs.size()), samplesPerFile ((size_t) o.inputs.size()),
              ratePerFile ((size_t) o.inputs.size())
        {
        }

        double audioSecondsDone() const
        {
            double seconds = 0.0;

            for (size_t i = 0; i < samplesPerFile.size(); ++i)
                if (const auto rate = ratePerFile[i].load(); rate > 0.0)
                    seconds += (double) samplesPerFile[i].load() / rate;

            return seconds;
        }
    };

    double sampleRateOf (const juce::File& file)
    {
        try
        {
            // Standard input can be read only once: its rate stays unknown to the progress line.
            return file == SoundFileReader::standardInput() ? 0.0 : SoundFileReader (file).getSampleRate();
        }
        catch (const std::exception&)
        {
            return 0.0;
        }
    }

    void work (Run& run, FileRenderer& renderer, bool keepForPlot)
    {
        for (auto index = run.nextFile++; index < run.options.inputs.size(); index = run.nextFile++)
        {
            const auto& input = run.options.inputs.getReference (index);
            run.ratePerFile[(size_t) index] = sampleRateOf (input);
            auto& report = run.reports[(size_t) index];
            report = renderer.render (input, run.options.outputFor (input), run.samplesPerFile[(size_t) index], keepForPlot);

            if (keepForPlot && report.succeeded() && renderer.getLastPlot() != nullptr)
            {
                const auto title = input.getFileName() + "  |  " + run.options.describeSettings();
                const auto image = renderer.getLastPlot()->draw (title);

                if (! SpectrogramPlot::write (run.options.plot, image))
                    report.error = "cannot write the plot " + run.options.plot.getFullPathName();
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

        renderers.clear();

        if (showProgress)
            std::cerr << "\r" << progressLine (run, (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0) << "\n";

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
                // Standard output may carry the audio itself.
                (options.output == SoundFileWriter::standardOutput() ? std::cerr : std::cout) << report.summaryLine() << "\n";
            }
        }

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

        return runAll (options);
    }
    catch (const UsageError& e)
    {
        std::cerr << "ombrix-render: " << e.message << " (see --help)\n";
        return 2;
    }
}
