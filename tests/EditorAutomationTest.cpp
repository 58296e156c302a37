// The editor open and moving on the message thread while the host automates every parameter on
// the audio thread, as a VST3 host does inside process. Under ThreadSanitizer
// (scripts/run-sanitizers.sh), this is where a data race between the two threads would show.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "PluginEditor.h"
#include "PluginProcessor.h"

namespace juce::detail
{
    // How JUCE's Linux plug-in client pumps the message queue.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

TEST (EditorAutomation, AudioThreadAutomatesWhileTheEditorOpensClosesAndMoves)
{
    juce::ScopedJuceInitialiser_GUI gui;
    QernoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 64);

    std::atomic<bool> running { true };
    std::atomic<int> nonFinite { 0 };

    std::thread audioThread ([&]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;

        for (int block = 0; block < 3000; ++block)
        {
            const auto& parameters = processor.getParameters();

            for (int p = 0; p < parameters.size(); ++p)
                parameters[p]->setValueNotifyingHost ((float) ((block + 7 * p) % 50) / 49.0f);

            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    buffer.setSample (c, i, 0.1f * std::sin ((float) (block * 64 + i) * 0.03f));

            processor.processBlock (buffer, midi);

            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    nonFinite += std::isfinite (buffer.getSample (c, i)) ? 0 : 1;
        }

        running = false;
    });

    for (int round = 0; running; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor { processor.createEditorIfNeeded() };
        ASSERT_NE (editor, nullptr);

        for (int i = 0; i < 50 && running; ++i)
        {
            auto* parameter = processor.getParameters()[(round + i) % 4];
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost ((float) (i % 10) / 9.0f);
            parameter->endChangeGesture();

            // The attachments move the controls from the message queue.
            for (int m = 0; m < 100 && juce::detail::dispatchNextMessageOnSystemQueue (true); ++m)
            {
            }
        }

        processor.editorBeingDeleted (editor.get());
    }

    audioThread.join();
    EXPECT_EQ (nonFinite.load(), 0);
}
