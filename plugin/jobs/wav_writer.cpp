#include "jobs/wav_writer.h"

#include "jobs/file_system.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora {

namespace {

constexpr std::size_t kMaxSamples = 250000000;     // 1,000,000,000 bytes of 24-bit data
constexpr std::size_t kBufferSamples = 4096;       // 2048 frames
constexpr std::size_t kBufferBytes = kBufferSamples * 3;
constexpr std::size_t kHeaderBytes = 44;
constexpr double kFullScale = 0.999999;            // the largest code is 8388599, never a wrap-around

// Shared by every writer of the process, so two instances exporting in the
// same clock tick still build different temporary names.
std::atomic<std::int32_t> tempFileCounter{0};

void putU16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void putU32(std::uint8_t* p, std::uint32_t v)
{
    putU16(p, v);
    putU16(p + 2, v >> 16);
}

// The UTF-8 text cut to at most `limit` bytes without splitting a character.
std::string cutUtf8(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Target + ".velmora-<steady ns>-<counter>.tmp", in the target's folder so
// that the final move stays on one volume. A target name that is already
// near the file-name limit is shortened inside the temporary name only, so a
// long but valid target can still be exported.
std::string temporaryPathFor(const std::string& target)
{
    const long long ticks = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    const std::int32_t serial = tempFileCounter.fetch_add(1) + 1;
    const std::string suffix = ".velmora-" + std::to_string(ticks) + "-" + std::to_string(serial) + ".tmp";

    const std::size_t separator = target.find_last_of(kPathSeparators);
    const std::size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
    const std::string folder = target.substr(0, nameStart);
    const std::string name = target.substr(nameStart);
    return folder + cutUtf8(name, kMaxFileNameBytes - suffix.size()) + suffix;
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Deletes the temporary file on every way out of writeWav24 except the
// completed move.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!released_) removeFile(path_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    void release() { released_ = true; }

private:
    std::string path_;
    bool released_ = false;
};

}  // namespace

void writeWav24(const std::string& path, const ensemble::Audio& audio, float gain)
{
    using namespace wav_writer_messages;

    const std::size_t count = audio.samples.size();
    if (count % 2 != 0 || count < 2 || count > kMaxSamples || !std::isfinite(gain) || gain < 0.0f)
        throw std::runtime_error(kBadArguments);
    for (const float sample : audio.samples)
        if (!std::isfinite(sample)) throw std::runtime_error(kBadSamples);

    const std::uint32_t rate = static_cast<std::uint32_t>(audio.sampleRate);
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(count * 3);
    std::uint8_t header[kHeaderBytes];
    std::memcpy(header, "RIFF", 4);
    putU32(header + 4, 36 + dataBytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    putU32(header + 16, 16);
    putU16(header + 20, 1);         // integer PCM
    putU16(header + 22, 2);         // channels
    putU32(header + 24, rate);
    putU32(header + 28, rate * 6);  // bytes per second
    putU16(header + 32, 6);         // block align
    putU16(header + 34, 24);        // bits per sample
    std::memcpy(header + 36, "data", 4);
    putU32(header + 40, dataBytes);

    TemporaryFile temporary(temporaryPathFor(path));
    // Created new, so that a file or a link that already has the name is
    // neither truncated, written through nor, on the way out, deleted.
    std::FILE* file = createNewFileUtf8(temporary.path());
    if (file == nullptr) {
        temporary.release();  // nothing was created
        throw std::runtime_error(kCannotCreate);
    }

    bool good = std::fwrite(header, 1, kHeaderBytes, file) == kHeaderBytes;
    std::uint8_t buffer[kBufferBytes];
    std::size_t filled = 0;
    const double linearGain = gain;
    for (std::size_t i = 0; i < count; ++i) {
        double v = audio.samples[i] * linearGain;
        if (v > kFullScale) v = kFullScale;
        if (v < -kFullScale) v = -kFullScale;
        const std::int32_t code = static_cast<std::int32_t>(std::round(v * 8388607.0));  // halves away from zero
        const std::uint32_t bits = static_cast<std::uint32_t>(code);
        buffer[filled++] = static_cast<std::uint8_t>(bits);
        buffer[filled++] = static_cast<std::uint8_t>(bits >> 8);
        buffer[filled++] = static_cast<std::uint8_t>(bits >> 16);
        if (filled == kBufferBytes) {
            if (good) good = std::fwrite(buffer, 1, filled, file) == filled;
            filled = 0;
        }
    }
    if (filled > 0 && good) good = std::fwrite(buffer, 1, filled, file) == filled;

    // Bytes still in the stream's buffer or the system's cache are not yet
    // written: a full disk often shows only at the flush, the sync or the
    // close, so each of them decides whether the file is good.
    if (good) good = flushToDisk(file);
    if (std::fclose(file) != 0) good = false;

    if (!good || !replaceFile(temporary.path(), path)) throw std::runtime_error(kNotCompleted);
    temporary.release();
}

bool isSameFile(const std::string& a, const std::string& b)
{
    if (a == b) return true;
    return sameFileIdentity(a, b);
}

}  // namespace velmora
