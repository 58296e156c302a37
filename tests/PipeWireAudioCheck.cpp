// Audio helper of the PipeWire test (pipewire-test.sh):
//
//   ombrix_pipewire_audio_check inputs NOISY_MONO.wav NOISE.wav DIR
//       writes DIR/mono.wav (the noisy recording) and DIR/stereo.wav (the recording on the left,
//       a quieter copy with other noise on the right), each followed by half a second of silence
//       so that the last partial quantum reaches the filter before pw-cat stops.
//   ombrix_pipewire_audio_check compare REFERENCE.wav RECORDED.wav MIN_CORRELATION MAX_LEVEL_DB
//       lines the recording up with the reference (the mean of its channels) a quarter of a second
//       at a time, prints how many voiced windows correlate by the minimum or more and their
//       correlation and level difference, and exits with 1 unless two in three do and the levels
//       differ by at most the maximum.

#include <juce_dsp/juce_dsp.h>

#include "WavFile.h"

#include <complex>
#include <numeric>
#include <iostream>

namespace
{
    bool write (const juce::File& file, const juce::AudioBuffer<float>& buffer)
    {
        file.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), 48000.0,
                                                                              (unsigned int) buffer.getNumChannels(),
                                                                              16, {}, 0));
        return writer != nullptr && writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }

    std::vector<float> channelMean (const juce::AudioBuffer<float>& buffer)
    {
        std::vector<float> result ((size_t) buffer.getNumSamples());

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (size_t i = 0; i < result.size(); ++i)
                result[i] += buffer.getSample (c, (int) i) / (float) buffer.getNumChannels();

        return result;
    }

    // The lag, up to maxLag, at which the recording best matches the reference: the peak of their
    // cross-correlation, computed through the FFT.
    int findLag (const float* reference, size_t referenceLength, const float* recording, size_t maxLag)
    {
        const auto order = (int) std::ceil (std::log2 ((double) (2 * referenceLength + maxLag)));
        const auto size = (size_t) 1 << order;
        juce::dsp::FFT fft (order);

        std::vector<std::complex<float>> ref (size), rec (size), refSpectrum (size), recSpectrum (size);
        std::copy (reference, reference + referenceLength, ref.begin());
        std::copy (recording, recording + referenceLength + maxLag, rec.begin());
        fft.perform (ref.data(), refSpectrum.data(), false);
        fft.perform (rec.data(), recSpectrum.data(), false);

        for (size_t i = 0; i < size; ++i)
            recSpectrum[i] *= std::conj (refSpectrum[i]);

        fft.perform (recSpectrum.data(), rec.data(), true);

        size_t best = 0;

        for (size_t lag = 0; lag <= maxLag; ++lag)
            if (rec[lag].real() > rec[best].real())
                best = lag;

        return (int) best;
    }

    int makeInputs (const juce::File& noisyMono, const juce::File& noise, const juce::File& dir)
    {
        const auto voice = wavfile::read (noisyMono);
        const auto other = wavfile::read (noise);

        if (voice.getNumSamples() == 0 || other.getNumSamples() == 0 || ! dir.createDirectory())
            return 2;

        const auto padding = 24000;
        const auto length = voice.getNumSamples() + padding;
        juce::AudioBuffer<float> mono (1, length), stereo (2, length);
        mono.clear();
        stereo.clear();

        for (int i = 0; i < voice.getNumSamples(); ++i)
        {
            const auto v = voice.getSample (0, i);
            mono.setSample (0, i, v);
            stereo.setSample (0, i, v);
            stereo.setSample (1, i, 0.6f * v + 0.2f * other.getSample (0, i % other.getNumSamples()));
        }

        return write (dir.getChildFile ("mono.wav"), mono) && write (dir.getChildFile ("stereo.wav"), stereo) ? 0 : 2;
    }

    int compare (const juce::File& referenceFile, const juce::File& recordingFile, double minCorrelation, double maxLevelDb)
    {
        const auto reference = channelMean (wavfile::read (referenceFile));
        const auto recording = channelMean (wavfile::read (recordingFile));

        if (reference.empty() || recording.size() < reference.size())
        {
            std::cout << "the recording is missing or shorter than the reference\n";
            return 1;
        }

        // The recording is lined up with the reference a quarter of a second at a time, each
        // window near where the last one matched: on a loaded machine the dummy driver or pw-cat
        // now and then drops a quantum, which shifts everything after it. A drop is no fault of
        // the filter and spoils at most the window it falls in, so some windows may miss; so do
        // some where the voice gate opens or closes, since the filter's frames start elsewhere
        // than the VST3 module's. The noisy input itself, passed through, matches no window.
        constexpr int64_t window = 12000, search = 24000;
        constexpr double silence = 1.0e-5;   // mean square of -50 dBFS: the voice gate closed
        const auto referenceLength = (int64_t) reference.size(), recordingLength = (int64_t) recording.size();
        auto lag = (int64_t) findLag (reference.data(), reference.size(), recording.data(), recording.size() - reference.size());
        const auto firstLag = lag;
        double cross = 0.0, refEnergy = 0.0, recEnergy = 0.0;
        int voiced = 0, matching = 0, shifts = 0;

        for (int64_t start = 0; start + window <= referenceLength; start += window)
        {
            const auto* ref = reference.data() + start;

            if (std::inner_product (ref, ref + window, ref, 0.0) / (double) window < silence)
                continue;

            ++voiced;
            const auto from = juce::jlimit ((int64_t) 0, recordingLength - window, start + lag - search);
            const auto maxLag = juce::jmin (2 * search, recordingLength - window - from);
            const auto at = from + findLag (ref, (size_t) window, recording.data() + from, (size_t) maxLag);
            const auto* rec = recording.data() + at;

            const auto c = std::inner_product (ref, ref + window, rec, 0.0);
            const auto e1 = std::inner_product (ref, ref + window, ref, 0.0);
            const auto e2 = std::inner_product (rec, rec + window, rec, 0.0);

            if (c / std::sqrt (juce::jmax (1.0e-30, e1 * e2)) < minCorrelation)
                continue;

            ++matching;
            shifts += std::abs (at - start - lag) > 32 ? 1 : 0;
            lag = at - start;
            cross += c;
            refEnergy += e1;
            recEnergy += e2;
        }

        const auto correlation = cross / std::sqrt (juce::jmax (1.0e-30, refEnergy * recEnergy));
        const auto levelDb = 10.0 * std::log10 (juce::jmax (1.0e-30, recEnergy) / juce::jmax (1.0e-30, refEnergy));
        const auto passed = voiced > 0 && 3 * matching >= 2 * voiced && std::abs (levelDb) <= maxLevelDb;

        std::cout << recordingFile.getFileName() << " against " << referenceFile.getFileName()
                  << ": " << matching << " of " << voiced << " voiced quarter seconds correlate by "
                  << minCorrelation << " or more; over them correlation " << juce::String (correlation, 4)
                  << ", level " << juce::String (levelDb, 2) << " dB; offset " << firstLag << " samples, "
                  << shifts << " shifts by dropped quanta"
                  << (passed ? "" : " (FAILED: needs 2 in 3 windows and |level| <= " + juce::String (maxLevelDb) + " dB)")
                  << std::endl;
        return passed ? 0 : 1;
    }
}

int main (int argc, char** argv)
{
    const juce::StringArray args (argv + 1, argc - 1);
    const auto file = [&] (int i) { return juce::File::getCurrentWorkingDirectory().getChildFile (args[i]); };

    if (args.size() == 4 && args[0] == "inputs")
        return makeInputs (file (1), file (2), file (3));

    if (args.size() == 5 && args[0] == "compare")
        return compare (file (1), file (2), args[3].getDoubleValue(), args[4].getDoubleValue());

    std::cerr << "usage: ombrix_pipewire_audio_check inputs NOISY_MONO.wav NOISE.wav DIR\n"
                 "       ombrix_pipewire_audio_check compare REFERENCE.wav RECORDED.wav MIN_CORRELATION MAX_LEVEL_DB\n";
    return 2;
}
