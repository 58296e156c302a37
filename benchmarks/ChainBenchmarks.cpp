// What the signal chain costs next to RNNoise itself, measured in one run and printed as ratios:
//   a  rnnoise_process_frame alone, per second of stereo 48 kHz audio;
//   b  the engine's whole chain per second of stereo audio, at 48 and 44.1 kHz, in 64-, 512-
//      and 2048-sample blocks;
//   c  the high-pass stage alone, with a settled cutoff and with the cutoff automated at every
//      64-sample block;
//   d  the chain with a high-pass that designs two coefficient sets on the heap for every sample
//      and copies them into the filters, as a reference point for b;
//   e  the whole chain at 48 kHz in 512-sample blocks with the same mix in both channels, as a mono
//      voice on a stereo track gives.
// The input is real speech mixed with real noise: RNNoise's cost does not depend on it, but the
// gate's does. Unless told otherwise, every benchmark runs twelve short repetitions, those of all
// benchmarks interleaved in random order, and the ratios use each benchmark's fastest CPU time:
// other load on the machine can only add to a time, so the fastest repetition is the least
// disturbed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "OmbrixNoiseSuppressor.h"
#include "TestAudio.h"
#include "TestProbe.h"

namespace
{
    constexpr double kDenoiserRate = 48000.0;
    constexpr int kStereo = 2;
    constexpr int kFrame = (int) RnNoiseCommonPlugin::kDenoiseFrameSize;

    const double kRates[] { 48000.0, 44100.0 };
    const int kBlockSizes[] { 64, 512, 2048 };

    //==============================================================================
    /** Ten seconds of two different speech-and-noise mixes, looped by the benchmarks. */
    const std::vector<std::vector<float>>& input()
    {
        static const auto channels = []
        {
            const auto load = [] (const std::string& file)
            {
                auto samples = testaudio::readMonoWav (testaudio::dataPath (file));

                if (samples.empty())
                    throw std::runtime_error ("cannot read recording " + testaudio::dataPath (file));

                return samples;
            };

            const auto speech = load ("speech/allison_demo-abouttotry.wav");
            const auto crowd = load ("noise/crowd_0ad_amb_trade_12.wav");
            const auto machine = load ("noise/machine_sonicpi_loop_3d_printer.wav");
            const size_t length = 10 * (size_t) kDenoiserRate;

            std::vector<std::vector<float>> mix (kStereo, std::vector<float> (length));

            for (size_t i = 0; i < length; ++i)
            {
                mix[0][i] = 0.7f * speech[i % speech.size()] + 0.3f * crowd[i % crowd.size()];
                mix[1][i] = 0.7f * speech[(i + 24000) % speech.size()] + 0.3f * machine[i % machine.size()];
            }

            return mix;
        }();

        return channels;
    }

    /** Copies the next block of the looped input into the buffer: each channel its own mix, or
        the first mix in every channel. */
    struct InputCursor
    {
        void fill (juce::AudioBuffer<float>& block)
        {
            const auto& source = input();
            const auto length = source[0].size();

            if (position + (size_t) block.getNumSamples() > length)
                position = 0;

            for (int c = 0; c < block.getNumChannels(); ++c)
                block.copyFrom (c, 0, source[identicalChannels ? 0 : (size_t) c].data() + position, block.getNumSamples());

            position += (size_t) block.getNumSamples();
        }

        bool identicalChannels = false;
        size_t position = 0;
    };

    /** Each iteration processes this many whole blocks, just over one second of audio. */
    int blocksPerIteration (double rate, int blockSize)
    {
        return (int) std::ceil (rate / blockSize);
    }

    void setAudioSeconds (benchmark::State& state, double seconds)
    {
        state.counters["audio_s"] = seconds;
    }

    //==============================================================================
    void rnnoiseAlone (benchmark::State& state)
    {
        juce::ScopedNoDenormals noDenormals;
        std::unique_ptr<DenoiseState, void (*) (DenoiseState*)> states[] { { rnnoise_create (nullptr), rnnoise_destroy },
                                                                            { rnnoise_create (nullptr), rnnoise_destroy } };
        const auto& source = input();
        const auto framesPerSecond = (size_t) kDenoiserRate / (size_t) kFrame;
        const auto framesInInput = source[0].size() / (size_t) kFrame;
        std::vector<std::vector<float>> scaled (kStereo, std::vector<float> (source[0].size()));

        for (size_t c = 0; c < scaled.size(); ++c)
            for (size_t i = 0; i < scaled[c].size(); ++i)
                scaled[c][i] = source[c][i] * RnNoiseCommonPlugin::kSampleScale;

        float out[kFrame];
        size_t frame = 0;

        for (auto _ : state)
        {
            for (size_t f = 0; f < framesPerSecond; ++f, frame = (frame + 1) % framesInInput)
            {
                for (size_t c = 0; c < (size_t) kStereo; ++c)
                {
                    benchmark::DoNotOptimize (rnnoise_process_frame (states[c].get(), out, scaled[c].data() + frame * (size_t) kFrame));
                    benchmark::ClobberMemory();
                }
            }
        }

        setAudioSeconds (state, 1.0);
    }

    void applyDefaults (Ombrix<float>& engine)
    {
        engine.setClean (60.0f);
        engine.setSpeed (100.0f);
        engine.setFilterFrequency (120.0f);
        engine.setMono (true);
    }

    // Feeds the real recordings through a chain in blocks, as a host would.
    template <typename Chain>
    void runInBlocks (benchmark::State& state, Chain& chain, double rate, int blockSize, bool identicalChannels = false)
    {
        juce::ScopedNoDenormals noDenormals;
        juce::AudioBuffer<float> block (kStereo, blockSize);
        InputCursor cursor { identicalChannels };
        const auto numBlocks = blocksPerIteration (rate, blockSize);

        for (auto _ : state)
        {
            for (int b = 0; b < numBlocks; ++b)
            {
                cursor.fill (block);
                chain.process (block);
                benchmark::ClobberMemory();
            }
        }

        setAudioSeconds (state, numBlocks * blockSize / rate);
    }

    void wholeChain (benchmark::State& state, double rate, int blockSize, bool identicalChannels)
    {
        Ombrix<float> engine;
        engine.prepare (rate, kStereo, blockSize);
        applyDefaults (engine);
        runInBlocks (state, engine, rate, blockSize, identicalChannels);
    }

    //==============================================================================
    /** A block without samples hands new parameter values to the engine without advancing it. */
    void handOver (Ombrix<float>& engine)
    {
        juce::AudioBuffer<float> empty (kStereo, 0);
        engine.process (empty);
    }

    void highPassStage (benchmark::State& state, bool automated)
    {
        juce::ScopedNoDenormals noDenormals;
        constexpr int blockSize = 64;
        const auto rate = kDenoiserRate;
        Ombrix<float> engine;
        engine.prepare (rate, kStereo, blockSize);
        engine.setFilterFrequency (120.0f);
        handOver (engine);

        juce::AudioBuffer<float> block (kStereo, blockSize);
        InputCursor cursor;
        const auto numBlocks = blocksPerIteration (rate, blockSize);
        int change = 0;

        for (auto _ : state)
        {
            for (int b = 0; b < numBlocks; ++b)
            {
                if (automated)
                {
                    engine.setFilterFrequency (100.0f + (float) (change++ % 64));
                    handOver (engine);
                }

                cursor.fill (block);
                TestProbe::applyHighPass (engine, block, kStereo, blockSize);
                benchmark::ClobberMemory();
            }
        }

        setAudioSeconds (state, numBlocks * blockSize / rate);
    }

    //==============================================================================
    /** The whole chain from the engine's public parts, with the high-pass built the plain way:
        two coefficient sets created on the heap for every sample and copied into the filters. */
    struct NaiveChain
    {
        NaiveChain (double rate, int blockSize)
            : sampleRate (rate), frontEnd (kStereo)
        {
            parts.prepare (rate, kStereo, blockSize);
            frontEnd.reset();

            for (auto* smoother : { &clean, &speed, &cutoff })
                smoother->reset (rate, (double) 0.0001f);

            clean.setTargetValue (60.0f);
            speed.setTargetValue (100.0f);
            cutoff.setTargetValue (120.0f);
        }

        void process (juce::AudioBuffer<float>& block)
        {
            const auto n = block.getNumSamples();
            const auto m = TestProbe::convertToDenoiserRate (parts, block, n);

            float* channels[Ombrix<float>::kMaxChannels] = {};

            for (int c = 0; c < kStereo; ++c)
                channels[c] = TestProbe::workBuffer (parts).getWritePointer (c);

            const auto threshold = clean.getNextValue() / 100.0f;
            const auto graceBlocks = (uint32_t) (((speed.getNextValue() / -100.0f) + 1.0f) * 500.0f);
            frontEnd.process (channels, channels, (size_t) m, threshold, graceBlocks);
            TestProbe::convertFromDenoiserRate (parts, block, n, m);

            for (int c = 0; c < kStereo; ++c)
            {
                auto& filter = (c % 2) == 0 ? even : odd;
                auto* samples = block.getWritePointer (c);

                for (int i = 0; i < n; ++i)
                {
                    const auto first = juce::dsp::IIR::Coefficients<float>::makeHighPass (sampleRate, cutoff.getNextValue());
                    const auto second = juce::dsp::IIR::Coefficients<float>::makeHighPass (sampleRate, cutoff.getNextValue());
                    *even.coefficients = *first;
                    *odd.coefficients = *second;
                    samples[i] = filter.processSample (samples[i]);
                }
            }

            for (int i = 0; i < n; ++i)
            {
                float sum = 0.0f;

                for (int c = 0; c < kStereo; ++c)
                    sum += block.getSample (c, i);

                for (int c = 0; c < kStereo; ++c)
                    block.setSample (c, i, sum / (float) kStereo);
            }
        }

        double sampleRate;
        Ombrix<float> parts;
        RnNoiseCommonPlugin frontEnd;
        juce::SmoothedValue<float> clean { 0.0f }, speed { 0.0f }, cutoff { 20.0f };
        juce::dsp::IIR::Filter<float> even, odd;
    };

    void naiveChain (benchmark::State& state, double rate, int blockSize)
    {
        NaiveChain chain (rate, blockSize);
        runInBlocks (state, chain, rate, blockSize);
    }

    //==============================================================================
    std::string chainName (const char* kind, double rate, int blockSize)
    {
        return std::string (kind) + "/" + std::to_string ((int) rate) + "/" + std::to_string (blockSize);
    }

    /** Prints Google Benchmark's table (only the median and spread of repeated benchmarks) and
        keeps the CPU seconds per second of audio of every repetition. */
    class RatioReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns (const std::vector<Run>& runs) override
        {
            std::vector<Run> shown;

            for (const auto& run : runs)
            {
                if (run.run_type == Run::RT_Aggregate)
                {
                    if (run.aggregate_name == "median" || run.aggregate_name == "cv")
                        shown.push_back (run);

                    continue;
                }

                if (run.repetitions <= 1)
                    shown.push_back (run);

                if (run.error_occurred || run.iterations == 0)
                    continue;

                const auto audioSeconds = run.counters.at ("audio_s").value;
                costs[run.run_name.function_name].push_back (run.cpu_accumulated_time / (double) run.iterations / audioSeconds);
            }

            ConsoleReporter::ReportRuns (shown);
        }

        void printRatios() const
        {
            const auto a = cost ("a/rnnoise/48000");

            if (a <= 0.0)
                return;

            std::printf ("\nCPU time per second of stereo audio (fastest repetition), and as a ratio to raw RNNoise (a)\n");
            std::printf ("  a  rnnoise_process_frame alone, 48000 Hz:   %8.3f ms\n\n", 1000.0 * a);
            std::printf ("  rate      block    b: chain   b/a     real-time factor    d: plain high-pass   d/a\n");
            std::printf ("                                        per channel (b)\n");

            for (const auto rate : kRates)
            {
                for (const auto blockSize : kBlockSizes)
                {
                    const auto b = cost (chainName ("b/chain", rate, blockSize));
                    const auto d = cost (chainName ("d/plain-high-pass-chain", rate, blockSize));

                    if (b <= 0.0 && d <= 0.0)
                        continue;

                    std::printf ("  %-8d  %5d  %8.3f ms  %6.3f   %9.5f          %8.3f ms        %6.3f\n",
                                 (int) rate, blockSize, 1000.0 * b, b / a, b / kStereo, 1000.0 * d, d / a);
                }
            }

            if (const auto e = cost ("e/chain-identical-channels/48000/512"); e > 0.0)
                std::printf ("\n  e  chain with the same audio in both channels, 48000 Hz, 512:  %8.3f ms   e/a %6.3f\n", 1000.0 * e, e / a);

            for (const auto& [name, label] : { std::pair<const char*, const char*> { "c/high-pass/settled", "settled cutoff" },
                                               { "c/high-pass/automated", "cutoff automated every 64 samples" } })
            {
                const auto c = cost (name);

                if (c > 0.0)
                    std::printf ("\n  c  high-pass stage alone, 48000 Hz, %-36s %8.4f ms   c/a %6.4f", label, 1000.0 * c, c / a);
            }

            std::printf ("\n\n  Targets: b/a <= 1.08 at 48000 Hz and <= 1.15 at 44100 Hz in 512-sample blocks; c/a <= 0.03;"
                         " e/a <= 0.55.\n");
        }

    private:
        double cost (const std::string& name) const
        {
            const auto found = costs.find (name);

            if (found == costs.end() || found->second.empty())
                return 0.0;

            return *std::min_element (found->second.begin(), found->second.end());
        }

        std::map<std::string, std::vector<double>> costs;
    };
}

//==============================================================================
int main (int argc, char** argv)
{
    // Defaults first, so that the same options given on the command line override them.
    std::vector<char*> arguments { argv[0] };
    std::string defaults[] { "--benchmark_repetitions=12", "--benchmark_min_time=0.2",
                             "--benchmark_enable_random_interleaving=true" };

    for (auto& option : defaults)
        arguments.push_back (option.data());

    arguments.insert (arguments.end(), argv + 1, argv + argc);
    auto numArguments = (int) arguments.size();

    benchmark::Initialize (&numArguments, arguments.data());

    if (benchmark::ReportUnrecognizedArguments (numArguments, arguments.data()))
        return 1;

    benchmark::RegisterBenchmark ("a/rnnoise/48000", rnnoiseAlone)->Unit (benchmark::kMillisecond);

    for (const auto rate : kRates)
        for (const auto blockSize : kBlockSizes)
            benchmark::RegisterBenchmark (chainName ("b/chain", rate, blockSize).c_str(), wholeChain, rate, blockSize, false)
                ->Unit (benchmark::kMillisecond);

    benchmark::RegisterBenchmark (chainName ("e/chain-identical-channels", kDenoiserRate, 512).c_str(), wholeChain,
                                  kDenoiserRate, 512, true)
        ->Unit (benchmark::kMillisecond);

    benchmark::RegisterBenchmark ("c/high-pass/settled", highPassStage, false)->Unit (benchmark::kMillisecond);
    benchmark::RegisterBenchmark ("c/high-pass/automated", highPassStage, true)->Unit (benchmark::kMillisecond);

    for (const auto rate : kRates)
        for (const auto blockSize : kBlockSizes)
            benchmark::RegisterBenchmark (chainName ("d/plain-high-pass-chain", rate, blockSize).c_str(), naiveChain, rate, blockSize)
                ->Unit (benchmark::kMillisecond);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
