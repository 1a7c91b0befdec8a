#include "jobs/wav_reader.h"

#include "jobs/file_system.h"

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
constexpr std::uint64_t kMaxFileBytes = 536870912;  // 512 MiB bounds the one read buffer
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

// One sample at p, as the file's format defines it, in 64-bit float.
double decodeSample(const std::uint8_t* p, std::uint16_t tag, std::uint16_t bits)
{
    if (tag == kTagPcm) {
        switch (bits) {
        case 16: return static_cast<std::int16_t>(u16At(p)) / 32768.0;
        case 24: {
            std::int32_t code = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
            if (code & 0x800000) code -= 0x1000000;  // sign-extend from bit 23
            return code / 8388608.0;
        }
        default: return static_cast<std::int32_t>(u32At(p)) / 2147483648.0;
        }
    }
    if (bits == 32) {
        float value;
        std::memcpy(&value, p, sizeof value);  // the file's bytes are little-endian, as is every target
        return value;
    }
    double value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace

ensemble::Audio readWavFile(const std::string& path)
{
    using namespace wav_messages;

    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;
    bool completeRead = false;
    {
        std::unique_ptr<std::FILE, FileCloser> file(openFileUtf8(path, "rb"));
        if (!file) throw std::runtime_error(kCannotOpen);
        // Compared in 64 bits: a 4 GiB + 100 byte file must not pass as a
        // 100-byte one. A size the platform cannot tell counts as too large.
        if (!fileSize(file.get(), size) || size < kMinFileBytes || size > kMaxFileBytes)
            throw std::runtime_error(kBadSize);
        bytes.assign(static_cast<std::size_t>(size), 0);
        completeRead = std::fread(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    }
    const std::uint8_t* data = bytes.data();
    if (!completeRead || !idIs(data, "RIFF") || !idIs(data + 8, "WAVE")) throw std::runtime_error(kNotWav);

    // Chunk walk. Every offset is 64-bit: a declared size may be 0xFFFFFFFF,
    // and an odd chunk's pad byte may put the next offset one past the end.
    WavFormat format;
    bool haveData = false;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t offset = 12;
    while (offset <= size && size - offset >= kChunkHeaderBytes) {
        const std::uint8_t* header = data + offset;
        const std::uint64_t chunkSize = u32At(header + 4);
        const std::uint64_t body = offset + kChunkHeaderBytes;
        if (chunkSize > size - body) throw std::runtime_error(kTruncated);
        const std::uint8_t* chunk = data + body;
        if (idIs(header, "fmt ") && chunkSize >= 16) {
            format.tag = u16At(chunk);
            format.channels = u16At(chunk + 2);
            format.sampleRate = u32At(chunk + 4);
            format.blockAlign = u16At(chunk + 12);
            format.bitsPerSample = u16At(chunk + 14);
            // Extensible: the first two bytes of the sub-format GUID carry the
            // plain tag; valid bits and channel mask do not matter here.
            if (chunkSize >= 40 && format.tag == kTagExtensible) format.tag = u16At(chunk + 24);
        } else if (idIs(header, "data")) {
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
    audio.samples.assign(static_cast<std::size_t>(frames) * 2, 0.0f);

    const std::size_t sampleBytes = bits / 8;
    const std::size_t rightOffset = format.channels == 2 ? sampleBytes : 0;
    const std::uint8_t* block = data + dataOffset;
    float* out = audio.samples.data();
    for (std::uint64_t frame = 0; frame < frames; ++frame, block += format.blockAlign, out += 2) {
        const double left = decodeSample(block, format.tag, bits);
        if (!std::isfinite(left) || std::fabs(left) > kMaxMagnitude) throw std::runtime_error(kBadSamples);
        const double right = decodeSample(block + rightOffset, format.tag, bits);
        if (!std::isfinite(right) || std::fabs(right) > kMaxMagnitude) throw std::runtime_error(kBadSamples);
        out[0] = static_cast<float>(left);
        out[1] = static_cast<float>(right);
    }
    return audio;
}

}  // namespace velmora
