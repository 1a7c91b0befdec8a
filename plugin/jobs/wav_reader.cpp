#include "jobs/wav_reader.h"

#include "jobs/file_system.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velmora {

namespace {

constexpr std::uint64_t kMinFileBytes = 44;
constexpr std::uint64_t kMaxFileBytes = 536870912;  // 512 MiB
constexpr std::uint64_t kChunkHeaderBytes = 8;
constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
constexpr double kMaxMagnitude = 8.0;  // beyond this a float file is damaged, not loud

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

std::uint16_t u16At(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t u32At(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
         | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool idIs(const std::uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// The fields of the last usable "fmt " chunk; all zero when there was none,
// which the format check then refuses.
struct WavFormat {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
};

// The file is read piece by piece, never whole: a window of its bytes serves
// the chunk walk, and the audio goes from the file straight into the record's
// samples (through a small staging buffer when it needs decoding). Memory thus
// stays at about the size of the decoded audio, instead of the file plus the
// audio.
//
// Every read must deliver all the bytes asked for: a file that ends before the
// size it gave is refused as not a WAV file, as a short read always was.
class FileReader {
public:
    static constexpr std::size_t kWindowBytes = 64 * 1024;  // serves the chunk headers and "fmt " bodies

    FileReader(std::FILE* file, std::uint64_t size)
        : file_(file), size_(size), window_(static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, size)))
    {
    }

    // count (at most kWindowBytes) bytes at offset, or null after a short read.
    // The walk moves forward, so a refill reads on from offset.
    const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t count)
    {
        if (offset >= windowStart_ && offset - windowStart_ + count <= windowLength_)
            return window_.data() + (offset - windowStart_);
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), size_ - offset));
        windowStart_ = offset;
        windowLength_ = 0;
        if (length < count || !read(offset, window_.data(), length)) return nullptr;
        windowLength_ = length;
        return window_.data();
    }

    // Reads count bytes at offset into to; false after a short read.
    bool read(std::uint64_t offset, void* to, std::size_t count)
    {
        if (offset != position_ && std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) return false;
        const std::size_t got = std::fread(to, 1, count, file_);
        position_ = offset + got;
        return got == count;
    }

private:
    std::FILE* file_;
    std::uint64_t size_;                 // bytes of the file, as its size query gave it (at most 512 MiB)
    std::uint64_t position_ = 0;         // the stream's position after the last read
    std::vector<std::uint8_t> window_;   // bytes windowStart_ .. windowStart_ + windowLength_ of the file
    std::uint64_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
};

// Sample decoders, one per accepted format: value(p) is the sample at p in
// 64-bit float; canFail tells whether a value can be out of range at all
// (integer codes never are).
struct Pcm16 {
    static constexpr bool canFail = false;
    static double value(const std::uint8_t* p) { return static_cast<std::int16_t>(u16At(p)) / 32768.0; }
};
struct Pcm24 {
    static constexpr bool canFail = false;
    static double value(const std::uint8_t* p)
    {
        std::int32_t code = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
        if (code & 0x800000) code -= 0x1000000;  // sign-extend from bit 23
        return code / 8388608.0;
    }
};
struct Pcm32 {
    static constexpr bool canFail = false;
    static double value(const std::uint8_t* p) { return static_cast<std::int32_t>(u32At(p)) / 2147483648.0; }
};
struct Float32 {
    static constexpr bool canFail = true;
    static double value(const std::uint8_t* p)
    {
        float value;
        std::memcpy(&value, p, sizeof value);  // the file's bytes are little-endian, as is every target
        return value;
    }
};
struct Float64 {
    static constexpr bool canFail = true;
    static double value(const std::uint8_t* p)
    {
        double value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
};

// Not finite, or above 8 in magnitude (a NaN fails the comparison too).
bool badSample(double value) { return !(std::fabs(value) <= kMaxMagnitude); }
bool badSample(float value) { return !(std::fabs(value) <= static_cast<float>(kMaxMagnitude)); }

// Decodes frames blocks of blockAlign bytes into frames stereo pairs at out;
// the right sample lies rightOffset bytes into the block (0 for mono). False
// at the first sample out of range.
template <typename Decoder>
bool decodeFrames(const std::uint8_t* block, std::size_t frames, std::size_t blockAlign, std::size_t rightOffset,
                  float* out)
{
    bool bad = false;
    for (std::size_t frame = 0; frame < frames; ++frame, block += blockAlign, out += 2) {
        const double left = Decoder::value(block);
        const double right = Decoder::value(block + rightOffset);
        if (Decoder::canFail) bad |= badSample(left) | badSample(right);
        out[0] = static_cast<float>(left);
        out[1] = static_cast<float>(right);
    }
    return !bad;
}

using FrameDecoder = bool (*)(const std::uint8_t*, std::size_t, std::size_t, std::size_t, float*);

FrameDecoder decoderFor(std::uint16_t tag, std::uint16_t bits)
{
    if (tag == kTagPcm) return bits == 16 ? decodeFrames<Pcm16> : bits == 24 ? decodeFrames<Pcm24> : decodeFrames<Pcm32>;
    return bits == 32 ? decodeFrames<Float32> : decodeFrames<Float64>;
}

// Reads frames of audio at offset into samples, which holds nothing yet and
// has room for all of them. Stereo 32-bit float is already the record's own
// layout and is read in place; every other format goes through a staging
// buffer a piece at a time.
void readAudio(FileReader& reader, std::uint64_t offset, std::uint64_t frames, const WavFormat& format,
               std::vector<float>& samples)
{
    constexpr std::size_t kFramesPerPiece = 32768;  // at most 512 KiB of file and 256 KiB of samples per read
    const std::size_t blockAlign = format.blockAlign;
    if (format.tag == kTagFloat && format.bitsPerSample == 32 && format.channels == 2) {
        for (std::uint64_t done = 0; done < frames;) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kFramesPerPiece, frames - done));
            const std::size_t at = samples.size();
            samples.resize(at + 2 * count);
            float* piece = samples.data() + at;
            if (!reader.read(offset + done * blockAlign, piece, count * blockAlign))
                throw std::runtime_error(wav_messages::kNotWav);
            bool bad = false;
            for (std::size_t i = 0; i < 2 * count; ++i) bad |= badSample(piece[i]);
            if (bad) throw std::runtime_error(wav_messages::kBadSamples);
            done += count;
        }
        return;
    }
    const FrameDecoder decode = decoderFor(format.tag, format.bitsPerSample);
    const std::size_t rightOffset = format.channels == 2 ? format.bitsPerSample / 8 : 0;
    std::vector<std::uint8_t> staging(static_cast<std::size_t>(std::min<std::uint64_t>(kFramesPerPiece, frames)) * blockAlign);
    for (std::uint64_t done = 0; done < frames;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kFramesPerPiece, frames - done));
        if (!reader.read(offset + done * blockAlign, staging.data(), count * blockAlign))
            throw std::runtime_error(wav_messages::kNotWav);
        const std::size_t at = samples.size();
        samples.resize(at + 2 * count);
        if (!decode(staging.data(), count, blockAlign, rightOffset, samples.data() + at))
            throw std::runtime_error(wav_messages::kBadSamples);
        done += count;
    }
}

}  // namespace

ensemble::Audio readWavFile(const std::string& path)
{
    using namespace wav_messages;

    std::unique_ptr<std::FILE, FileCloser> file(openFileUtf8(path, "rb"));
    if (!file) throw std::runtime_error(kCannotOpen);
    // Compared in 64 bits: a 4 GiB + 100 byte file must not pass as a
    // 100-byte one. A size the platform cannot tell counts as too large.
    std::uint64_t size = 0;
    if (!fileSize(file.get(), size) || size < kMinFileBytes || size > kMaxFileBytes) throw std::runtime_error(kBadSize);
    // The reader keeps its own window and reads the audio in large pieces:
    // the stream's buffer would only add a copy.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    FileReader reader(file.get(), size);

    const std::uint8_t* start = reader.bytesAt(0, 12);
    if (start == nullptr || !idIs(start, "RIFF") || !idIs(start + 8, "WAVE")) throw std::runtime_error(kNotWav);

    // Chunk walk. Every offset is 64-bit: a declared size may be 0xFFFFFFFF,
    // and an odd chunk's pad byte may put the next offset one past the end.
    WavFormat format;
    bool haveData = false;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t offset = 12;
    while (offset <= size && size - offset >= kChunkHeaderBytes) {
        const std::uint8_t* header = reader.bytesAt(offset, kChunkHeaderBytes);
        if (header == nullptr) throw std::runtime_error(kNotWav);
        const bool isFmt = idIs(header, "fmt ");
        const bool isData = idIs(header, "data");
        const std::uint64_t chunkSize = u32At(header + 4);
        const std::uint64_t body = offset + kChunkHeaderBytes;
        if (chunkSize > size - body) throw std::runtime_error(kTruncated);
        if (isFmt && chunkSize >= 16) {
            // Only the first 40 bytes of a "fmt " body carry anything read here.
            const std::uint8_t* chunk = reader.bytesAt(body, static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, 40)));
            if (chunk == nullptr) throw std::runtime_error(kNotWav);
            format.tag = u16At(chunk);
            format.channels = u16At(chunk + 2);
            format.sampleRate = u32At(chunk + 4);
            format.blockAlign = u16At(chunk + 12);
            format.bitsPerSample = u16At(chunk + 14);
            // Extensible: the first two bytes of the sub-format GUID carry the
            // plain tag; valid bits and channel mask do not matter here.
            if (chunkSize >= 40 && format.tag == kTagExtensible) format.tag = u16At(chunk + 24);
        } else if (isData) {
            haveData = true;
            dataOffset = body;
            dataSize = chunkSize;
        }
        offset = body + chunkSize + (chunkSize & 1);
    }

    const std::uint16_t bits = format.bitsPerSample;
    const bool pcmOk = format.tag == kTagPcm && (bits == 16 || bits == 24 || bits == 32);
    const bool floatOk = format.tag == kTagFloat && (bits == 32 || bits == 64);
    const bool formatOk = haveData && dataSize != 0 && (format.channels == 1 || format.channels == 2)
                       && format.sampleRate >= 16000 && format.sampleRate <= 96000 && (pcmOk || floatOk)
                       && format.blockAlign == format.channels * bits / 8 && dataSize % format.blockAlign == 0;
    if (!formatOk) throw std::runtime_error(kUnsupported);

    const std::uint64_t frames = dataSize / format.blockAlign;
    const std::uint64_t rate = format.sampleRate;
    if (frames < rate / 10 || frames > rate * 600) throw std::runtime_error(kBadDuration);

    ensemble::Audio audio;
    audio.sampleRate = static_cast<std::int32_t>(rate);
    audio.samples.reserve(static_cast<std::size_t>(frames) * 2);  // once, at the final size
    adviseLargePages(audio.samples.data(), audio.samples.capacity() * sizeof(float));
    readAudio(reader, dataOffset, frames, format, audio.samples);
    return audio;
}

}  // namespace velmora
