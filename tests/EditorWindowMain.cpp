// Opens the plug-in's window the way a host does: loads the built VST3 module, asks it for its
// editor and shows that in a top-level window on the X display, so that a screenshot of the
// display can be compared with the headless rendering.
//
//   ombrix-editor-window [--plugin PATH] [--quit-file PATH] [--seconds N] [--audio]
//
// Prints "editor X Y WIDTH HEIGHT" (screen pixels) once the window has had time to paint, then
// keeps it open until the quit file appears or N seconds (default 60) have passed. With --audio
// it also runs the plug-in on an audio thread of its own, in real time, from the moment the window
// shows, and prints "audio BLOCKS finite" every half second and once more at the end, so that a
// test can tell that the audio goes on when the X server goes away.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <iostream>
#include <thread>

namespace
{
    juce::String optionValue (const juce::StringArray& args, const juce::String& name, const juce::String& fallback)
    {
        const auto index = args.indexOf (name);
        return index >= 0 && index + 1 < args.size() ? args[index + 1] : fallback;
    }

    class HostWindow : public juce::DocumentWindow
    {
    public:
        explicit HostWindow (juce::AudioProcessorEditor* editor)
            : DocumentWindow ("Ombrix Noise Suppressor", juce::Colours::black, 0)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (editor, true);
            setResizable (false, false);
            setTopLeftPosition (40, 40);
            setVisible (true);
        }

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HostWindow)
    };

    // Feeds the plug-in blocks of noise at the pace of a 48 kHz sound card.
    class AudioThread
    {
    public:
        explicit AudioThread (juce::AudioProcessor& processorToRun)
            : processor (processorToRun), thread ([this] { run(); })
        {
        }

        ~AudioThread()
        {
            stopping = true;
            thread.join();
        }

        juce::String describe() const
        {
            return "audio " + juce::String (blocks.load()) + (finite.load() ? " finite" : " non-finite");
        }

    private:
        void run()
        {
            constexpr int blockSize = 512;
            processor.prepareToPlay (48000.0, blockSize);
            juce::AudioBuffer<float> buffer (2, blockSize);
            juce::MidiBuffer midi;
            juce::Random random (7);
            auto next = std::chrono::steady_clock::now();

            while (! stopping)
            {
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (c, i, 0.1f * (random.nextFloat() - 0.5f));

                processor.processBlock (buffer, midi);

                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    for (int i = 0; i < blockSize; ++i)
                        if (! std::isfinite (buffer.getSample (c, i)))
                            finite = false;

                ++blocks;
                next += std::chrono::microseconds (blockSize * 1000000 / 48000);
                std::this_thread::sleep_until (next);
            }

            processor.releaseResources();
        }

        juce::AudioProcessor& processor;
        std::atomic<bool> stopping { false }, finite { true };
        std::atomic<int> blocks { 0 };
        std::thread thread;
    };
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI gui;

    const juce::StringArray args (argv + 1, argc - 1);
    const auto bundle = optionValue (args, "--plugin", OMBRIX_DEFAULT_BUNDLE);
    const auto quitPath = optionValue (args, "--quit-file", {});
    const auto quitFile = quitPath.isEmpty() ? juce::File() : juce::File::getCurrentWorkingDirectory().getChildFile (quitPath);
    const auto seconds = optionValue (args, "--seconds", "60").getIntValue();
    const auto withAudio = args.contains ("--audio");

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle);

    if (types.isEmpty())
    {
        std::cerr << "no VST3 plug-in in " << bundle << std::endl;
        return 1;
    }

    juce::String error;
    auto instance = format.createInstanceFromDescription (*types[0], 48000.0, 512, error);

    if (instance == nullptr)
    {
        std::cerr << "cannot load " << bundle << ": " << error << std::endl;
        return 1;
    }

    auto* editor = instance->createEditorIfNeeded();

    if (editor == nullptr)
    {
        std::cerr << "the plug-in gave no editor" << std::endl;
        return 1;
    }

    auto window = std::make_unique<HostWindow> (editor);
    auto* messageManager = juce::MessageManager::getInstance();

    // The plug-in's view lives in its own X window inside ours and paints on its own schedule.
    messageManager->runDispatchLoopUntil (2000);

    const auto bounds = editor->getScreenBounds();
    std::cout << "editor " << bounds.getX() << " " << bounds.getY() << " " << bounds.getWidth() << " "
              << bounds.getHeight() << std::endl;

    auto audio = withAudio ? std::make_unique<AudioThread> (*instance) : nullptr;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) seconds * 1000;
    auto nextReport = juce::Time::getMillisecondCounter();

    while (juce::Time::getMillisecondCounter() < deadline && ! (quitFile != juce::File() && quitFile.exists()))
    {
        // Returns at once when X is gone and the dispatch loop has been stopped.
        messageManager->runDispatchLoopUntil (50);

        if (audio != nullptr && juce::Time::getMillisecondCounter() >= nextReport)
        {
            std::cout << audio->describe() << std::endl;
            nextReport += 500;
        }

        juce::Thread::sleep (1);
    }

    if (audio != nullptr)
    {
        std::cout << audio->describe() << std::endl;
        audio.reset();
    }

    window.reset();
    instance.reset();
    return 0;
}
