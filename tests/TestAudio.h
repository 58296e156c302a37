/*
 * Helpers for tests that read audio fixtures. A relative path is joined onto the data directory
 * set at build time, or onto "data" when none is set. readMonoWav walks the file's RIFF chunks and
 * decodes the first data chunk as 16-bit mono PCM. A fmt chunk must come before the data chunk,
 * and any other layout gives an empty vector rather than an error.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef OMBRIX_TEST_DATA_DIR
 #define OMBRIX_TEST_DATA_DIR "data"
#endif

namespace testaudio
{
    /** Full path of a file below the test data directory, e.g. "speech/x.wav". */
    inline std::string dataPath (const std::string& relativePath)
    {
        return std::string (OMBRIX_TEST_DATA_DIR) + "/" + relativePath;
    }

    /**
        Reads a mono 16-bit PCM WAV file into floats of full scale ±1.0.
        Returns an empty vector if the file is missing or in any other format.
    */
    inline std::vector<float> readMonoWav (const std::string& path)
    {
        std::ifstream file (path, std::ios::binary);
        const std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (file)),
                                                std::istreambuf_iterator<char>());

        /* WAV numbers are little-endian. u32 joins two u16 halves, so the bytes 10 00 00 00 read
           as 16. */
        const auto u16 = [&bytes] (size_t at) { return static_cast<uint32_t> (bytes[at] | (bytes[at + 1] << 8)); };
        const auto u32 = [&u16] (size_t at) { return u16 (at) | (u16 (at + 2) << 16); };
        const auto tagAt = [&bytes] (size_t at, const char* tag) { return std::string (bytes.begin() + static_cast<std::ptrdiff_t> (at),
                                                                                       bytes.begin() + static_cast<std::ptrdiff_t> (at + 4)) == tag; };

        if (bytes.size() < 12 || ! tagAt (0, "RIFF") || ! tagAt (8, "WAVE"))
            return {};

        bool isMonoPcm16 = false;

        for (size_t at = 12; at + 8 <= bytes.size();)
        {
            const size_t size = u32 (at + 4);
            const size_t body = at + 8;

            /* A chunk that claims to run past the end of the file rejects the whole file. */
            if (body + size > bytes.size())
                return {};

            /* Format code 1 (PCM) sits at offset 0, the channel count at 2 and the bits per sample
               at 14. A later fmt chunk overwrites the flag. */
            if (tagAt (at, "fmt ") && size >= 16)
                isMonoPcm16 = u16 (body) == 1 && u16 (body + 2) == 1 && u16 (body + 14) == 16;

            if (tagAt (at, "data"))
            {
                if (! isMonoPcm16)
                    return {};

                std::vector<float> samples (size / 2);

                for (size_t i = 0; i < samples.size(); ++i)
                    samples[i] = static_cast<float> (static_cast<int16_t> (u16 (body + 2 * i))) / 32768.0f;

                return samples;
            }

            /* A chunk of odd size is followed by a pad byte. For example, a body of 3 bytes puts
               the next chunk 8 + 3 + 1 = 12 bytes on. */
            at = body + size + (size & 1);
        }

        return {};
    }
}
