/*
 * Chooses a libsndfile output format from a file's extension and the input's sample type, then
 * writes float blocks to it. A regular file is written to a hidden ".NAME.partial" sibling
 * registered with PartialFiles, and finish renames it onto its target. discard, run by the
 * destructor and by a failed constructor, closes the handle, deletes that sibling and forgets the
 * slot. Standard output goes through StandardOutput, a libsndfile virtual-I/O object that captures
 * the WAV header written on open, fills in the sizes, sends it, and then passes the audio bytes to
 * the descriptor.
 */
#include "SoundFileWriter.h"
#include "PartialFiles.h"
#include "SoundFileReader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace
{
    // One row of the extension table: majorFormat is a libsndfile SF_FORMAT_* container value,
    // matched against the lower-cased extension without its dot.
    struct OutputType
    {
        const char* extension;
        int majorFormat;
    };

    // Several spellings map to one container, so ".aif", ".aifc" and ".aiff" all give AIFF; an
    // extension not listed here makes majorFormatFor return 0.
    const OutputType outputTypes[] {
        { "wav",  SF_FORMAT_WAV },
        { "wave", SF_FORMAT_WAV },
        { "aiff", SF_FORMAT_AIFF },
        { "aif",  SF_FORMAT_AIFF },
        { "aifc", SF_FORMAT_AIFF },
        { "flac", SF_FORMAT_FLAC },
        { "ogg",  SF_FORMAT_OGG },
        { "oga",  SF_FORMAT_OGG },
    };

    int majorFormatFor (const juce::File& file)
    {
        // Standard output has no extension to go by and is written only as a WAV stream, so it is
        // checked before the table.
        if (file == SoundFileWriter::standardOutput())
            return SF_FORMAT_WAV;

        // getFileExtension includes the leading dot, so ".FLAC" becomes "flac" here; a name
        // without a dot gives an empty string, which matches no row.
        const auto extension = file.getFileExtension().fromFirstOccurrenceOf (".", false, false).toLowerCase();

        for (const auto& type : outputTypes)
            if (extension == type.extension)
                return type.majorFormat;

        // 0 means the file cannot be written; refusalFor turns this into its message.
        return 0;
    }

    // The sample type to write: the input's own where the output format has it, else the
    // nearest it has; inputs without one (MP3, Ogg Vorbis, ADPCM...) get 24-bit integers.
    int subtypeFor (int majorFormat, int inputFormat)
    {
        if (majorFormat == SF_FORMAT_OGG)
            return SF_FORMAT_VORBIS;

        // Keeps only the input's sample-type bits and drops its container.
        auto subtype = inputFormat & SF_FORMAT_SUBMASK;

        switch (subtype)
        {
            case SF_FORMAT_PCM_S8:
            case SF_FORMAT_PCM_U8:
            case SF_FORMAT_PCM_16:
            case SF_FORMAT_PCM_24:
            case SF_FORMAT_PCM_32:
            case SF_FORMAT_FLOAT:
            case SF_FORMAT_DOUBLE:
                break;
            // Any other subtype falls back to 24-bit integers: an MP3 input written to WAV becomes
            // PCM_24.
            default:
                subtype = SF_FORMAT_PCM_24;
        }

        // WAV stores 8-bit samples only as unsigned, so a signed 8-bit input is written unsigned.
        if (majorFormat == SF_FORMAT_WAV)
            return subtype == SF_FORMAT_PCM_S8 ? SF_FORMAT_PCM_U8 : subtype;

        // AIFF is the reverse: its 8-bit samples are signed.
        if (majorFormat == SF_FORMAT_AIFF)
            return subtype == SF_FORMAT_PCM_U8 ? SF_FORMAT_PCM_S8 : subtype;

        // FLAC stores integers of up to 24 bits.
        if (subtype == SF_FORMAT_PCM_U8)
            return SF_FORMAT_PCM_S8;

        // Anything wider than 24 bits is narrowed: a 32-bit float WAV written to FLAC becomes
        // PCM_24, while 16-bit stays 16-bit.
        return subtype == SF_FORMAT_PCM_32 || subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE
                   ? SF_FORMAT_PCM_24 : subtype;
    }

    // Reads a 32-bit little-endian RIFF field. memcpy allows any offset without alignment
    // concerns; the caller keeps offset + 4 within the vector.
    juce::uint32 readLittleEndian (const std::vector<char>& bytes, size_t offset)
    {
        juce::uint32 value;
        std::memcpy (&value, bytes.data() + offset, 4);
        return juce::ByteOrder::swapIfBigEndian (value);
    }

    void writeLittleEndian (std::vector<char>& bytes, size_t offset, juce::uint32 value)
    {
        value = juce::ByteOrder::swapIfBigEndian (value);
        std::memcpy (bytes.data() + offset, &value, 4);
    }
}

//==============================================================================
/*  libsndfile writes WAV only to a seekable file: it writes the header first and rewrites it
    with the final sizes when it closes. This stream takes the header that libsndfile writes when
    it opens, gives it the sizes a stream can know (the length it will have, or "to the end"),
    sends it on, then passes the audio straight through and drops the rewrite at the end.
*/
struct SoundFileWriter::StandardOutput
{
    // position is where libsndfile believes it is writing. length is the furthest byte it has
    // reached, which it sees as the file length. sent counts the bytes already passed to standard
    // output.
    sf_count_t position = 0, length = 0, sent = 0;
    // Every byte written before streaming starts, stored at the offset libsndfile wrote it to.
    std::vector<char> header;
    bool streaming = false;
    // errno of a failed send, EIO for a zero-byte write, or EPROTO for an unexpected header
    // layout; fail reads it.
    int error = 0;

    // The object itself is the user-data pointer given to sf_open_virtual. read always returns 0
    // bytes, because the stream is opened only for writing.
    static SF_VIRTUAL_IO callbacks()
    {
        SF_VIRTUAL_IO io {};
        io.get_filelen = [] (void* self) -> sf_count_t { return static_cast<StandardOutput*> (self)->length; };
        io.seek = [] (sf_count_t offset, int whence, void* self) { return static_cast<StandardOutput*> (self)->seek (offset, whence); };
        io.read = [] (void*, sf_count_t, void*) -> sf_count_t { return 0; };
        io.write = [] (const void* data, sf_count_t count, void* self) { return static_cast<StandardOutput*> (self)->write (data, count); };
        io.tell = [] (void* self) { return static_cast<StandardOutput*> (self)->position; };
        return io;
    }

    sf_count_t seek (sf_count_t offset, int whence)
    {
        // SEEK_END counts from length, the furthest byte written, as it would in a file.
        position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? position + offset : length + offset;
        return position;
    }

    sf_count_t write (const void* data, sf_count_t count)
    {
        const auto* bytes = static_cast<const char*> (data);

        if (! streaming)
        {
            // The header may be written out of order or rewritten in place, so the buffer grows to
            // the furthest byte and each write overwrites at its own offset.
            header.resize ((size_t) juce::jmax ((sf_count_t) header.size(), position + count));
            std::memcpy (header.data() + position, bytes, (size_t) count);
        }
        else
        {
            // Bytes before what has been sent are the closing rewrite of the header.
            const auto skip = juce::jlimit ((sf_count_t) 0, count, sent - position);

            // Example: after a 44-byte header is sent, sent is 44. Audio written at position 44
            // has skip 0 and goes out. At close, the header rewrite at position 0 gets skip 44, so
            // position + skip is 44, not the larger sent, and nothing is sent; the write still
            // reports success.
            if (position + skip == sent && ! send (bytes + skip, count - skip))
                return 0;
        }

        // position and length advance even for dropped bytes, so libsndfile's tell and file length
        // match what it believes it wrote.
        position += count;
        length = juce::jmax (length, position);
        return count;
    }

    bool send (const char* bytes, sf_count_t count)
    {
        while (count > 0)
        {
            // ::write may write fewer bytes than asked; the loop resumes where it stopped and
            // retries calls interrupted by a signal.
            const auto written = ::write (STDOUT_FILENO, bytes, (size_t) count);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
            {
                // A zero-byte write sets no errno of its own, so it is reported as EIO.
                error = written < 0 ? errno : EIO;
                return false;
            }

            bytes += written;
            count -= written;
            sent += written;
        }

        return true;
    }

    // Called once libsndfile has written the header: declares the sizes and sends it.
    bool startStreaming (juce::int64 dataBytes)
    {
        size_t dataSizeOffset = 0;

        // Chunks start after the 12-byte "RIFF", size, "WAVE" preamble. Each chunk is a 4-byte id
        // and a 4-byte size, followed by a body padded to even length, so a 17-byte chunk advances
        // the walk by 8 + 18.
        for (size_t chunk = 12; chunk + 8 <= header.size(); chunk += 8 + ((readLittleEndian (header, chunk + 4) + 1) & ~1u))
            if (std::memcmp (header.data() + chunk, "data", 4) == 0)
            {
                dataSizeOffset = chunk + 4;
                break;
            }

        // The data chunk's size field must be the last bytes captured, so that the audio
        // libsndfile writes next follows it directly; any other layout is refused with EPROTO.
        if (header.size() < 12 || dataSizeOffset == 0 || dataSizeOffset + 4 != header.size())
        {
            error = EPROTO;
            return false;
        }

        // The RIFF size counts everything after its own 8 bytes, plus a pad byte for odd data.
        // Example: a 44-byte header with 1000 stereo 16-bit frames has 4000 data bytes, so the
        // RIFF size is 36 + 4000 = 4036.
        const auto riffBytes = (juce::int64) header.size() - 8 + dataBytes + (dataBytes & 1);
        // An unknown length (-1), or one too large for 32 bits, declares 0xffffffff in both
        // fields, meaning data that runs to the end of the stream.
        const auto known = dataBytes >= 0 && riffBytes < 0xffffffffLL;
        writeLittleEndian (header, 4, known ? (juce::uint32) riffBytes : 0xffffffffu);
        writeLittleEndian (header, dataSizeOffset, known ? (juce::uint32) dataBytes : 0xffffffffu);

        // Set before sending, so every later write from libsndfile is treated as stream data.
        streaming = true;
        return send (header.data(), (sf_count_t) header.size());
    }
};

//==============================================================================
juce::String SoundFileWriter::refusalFor (const juce::File& file)
{
    if (majorFormatFor (file) != 0)
        return {};

    const auto name = file.getFileName();
    const auto extension = name.fromLastOccurrenceOf (".", false, false).toUpperCase();
    // "song.mp3" gives "MP3 files", "take.WAVX" gives ".wavx files" and "out" gives "a file
    // without an extension".
    const auto what = ! name.contains (".") ? juce::String ("a file without an extension")
                                            : (extension == "MP3" ? juce::String ("MP3") : "." + extension.toLowerCase()) + " files";

    return "cannot write " + what + " (" + name + "): write WAV, AIFF, FLAC or Ogg Vorbis (.wav, .aiff, .flac, .ogg)";
}

int SoundFileWriter::formatFor (const juce::File& file, int inputFormat)
{
    const auto major = majorFormatFor (file);
    // With an unlisted extension, major is 0 and only a subtype remains; refusalFor reports that
    // case.
    return major | subtypeFor (major, inputFormat);
}

SoundFileWriter::SoundFileWriter (const juce::File& output, int format, double sampleRate, int channels, juce::int64 knownLength)
    : numChannels (channels)
{
    SF_INFO info {};
    // libsndfile takes an integer rate, so 44100.4 Hz is stored as 44100.
    info.samplerate = juce::roundToInt (sampleRate);
    info.channels = channels;
    info.format = format;

    // sf_format_check rejects combinations the container cannot hold before anything is opened, so
    // this throw needs no cleanup.
    if (sf_format_check (&info) == 0)
        throw std::runtime_error ("cannot write this format at " + std::to_string (info.samplerate) + " Hz with "
                                  + std::to_string (channels) + " channels");

    // Nothing of a failed start stays behind: no open SNDFILE, no registered partial file.
    try
    {
        open (output, info, knownLength);
    }
    catch (...)
    {
        // open may throw after setting file, stream or partialSlot; discard undoes whichever of
        // these were set.
        discard();
        throw;
    }

    // When floats are converted to integers, samples beyond full scale are clipped instead of
    // wrapping.
    sf_command (file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

void SoundFileWriter::open (const juce::File& output, SF_INFO& info, juce::int64 knownLength)
{
    if (output == standardOutput())
    {
        // stream must outlive file, because libsndfile calls it through the user-data pointer
        // until sf_close.
        stream = std::make_unique<StandardOutput>();
        auto io = StandardOutput::callbacks();
        file = sf_open_virtual (&io, SFM_WRITE, &info, stream.get());

        if (file == nullptr)
            throw std::runtime_error (std::string ("cannot write WAV to standard output: ") + SoundFileReader::openFailure (output, true));

        // Example: 48000 known frames of stereo 16-bit audio give 48000 × 4 = 192000 data bytes;
        // -1 asks for the "to the end" header.
        const auto dataBytes = knownLength >= 0 ? knownLength * SoundFileReader::bytesPerFrame (info) : -1;

        // libsndfile wrote its header inside sf_open_virtual, so the header can be patched and
        // sent now, before any audio.
        if (! stream->startStreaming (dataBytes))
            fail ("writing to standard output");
    }
    else
    {
        target = output;
        // The target is untouched until finish: "out.wav" is written as ".out.wav.partial".
        temporary = target.getSiblingFile ("." + target.getFileName() + ".partial");
        // The slot is taken before sf_open; discard forgets it whether or not the open succeeds.
        partialSlot = PartialFiles::add (temporary);
        file = sf_open (temporary.getFullPathName().toRawUTF8(), SFM_WRITE, &info);

        if (file == nullptr)
            throw std::runtime_error ("cannot write " + target.getFullPathName().toStdString() + " (" + SoundFileReader::openFailure (temporary, true) + ")");
    }
}

SoundFileWriter::~SoundFileWriter()
{
    // After a successful finish, temporary is empty and the slot is -1, so nothing under the final
    // name is deleted here.
    discard();
}

void SoundFileWriter::discard()
{
    close();

    // temporary is empty for standard output, and also after finish has renamed it.
    if (temporary != juce::File())
        temporary.deleteFile();

    PartialFiles::forget (partialSlot);
    partialSlot = -1;
}

void SoundFileWriter::write (const juce::AudioBuffer<float>& source, int startSample, int numSamples)
{
    interleaved.resize ((size_t) (numSamples * numChannels));

    for (int c = 0; c < numChannels; ++c)
    {
        const auto* samples = source.getReadPointer (c, startSample);

        // Frame-major order: for stereo, L0 R0 L1 R1 and so on.
        for (int i = 0; i < numSamples; ++i)
            interleaved[(size_t) (i * numChannels + c)] = samples[i];
    }

    // sf_writef_float counts frames, not samples; a short count means the write failed.
    if (sf_writef_float (file, interleaved.data(), numSamples) != numSamples)
        fail ("writing");
}

void SoundFileWriter::finish()
{
    // Closing makes libsndfile rewrite its header with the final sizes; for standard output,
    // StandardOutput::write drops that rewrite.
    const auto closed = sf_close (file);
    // Cleared before any fail, so fail reads no message from a closed handle and the destructor
    // does not close it again.
    file = nullptr;

    // A failed send is recorded in stream->error, so that error is checked alongside sf_close's
    // result.
    if (closed != 0 || (stream != nullptr && stream->error != 0))
        fail ("finishing");

    if (temporary != juce::File())
    {
        // If the rename fails, fail throws and the destructor's discard deletes the temporary.
        if (! temporary.moveFileTo (target))
            fail ("naming");

        // Cleared so that discard in the destructor no longer deletes this path.
        temporary = juce::File();
        PartialFiles::forget (partialSlot);
        partialSlot = -1;
    }
}

void SoundFileWriter::close()
{
    // Can run more than once, since file is null after the first call.
    if (file != nullptr)
        sf_close (file);

    file = nullptr;
}

void SoundFileWriter::fail (const std::string& what)
{
    std::string reason = file != nullptr ? sf_strerror (file) : "";

    if (stream != nullptr && stream->error != 0)
        reason = stream->error == EPIPE ? "the reading end of the pipe was closed" : std::strerror (stream->error);

    // Messages name the target, not the hidden temporary file.
    const auto where = stream != nullptr ? std::string ("standard output") : target.getFullPathName().toStdString();
    throw std::runtime_error (what + " " + where + " failed" + (reason.empty() ? "" : ": " + reason));
}
