// Feeds arbitrary bytes to readWavFile through a real file path (an
// in-memory file, so the open, the size query and the single read run as
// they do for a user's file) and checks what comes back: either one of the
// reader's own refusals, or a record that keeps every promise the reader
// makes. Anything else aborts, and libFuzzer reports it as a crash.

#include "jobs/wav_reader.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

const char* const kRefusals[] = {
    velmora::wav_messages::kCannotOpen, velmora::wav_messages::kBadSize,     velmora::wav_messages::kNotWav,
    velmora::wav_messages::kTruncated,  velmora::wav_messages::kUnsupported, velmora::wav_messages::kBadDuration,
    velmora::wav_messages::kBadSamples,
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "wav_reader_fuzz: %s\n", what);
    std::abort();
}

void checkRecord(const ensemble::Audio& audio)
{
    const std::int64_t rate = audio.sampleRate;
    if (rate < 16000 || rate > 96000) fail("sample rate outside 16000..96000");
    if (audio.samples.size() % 2 != 0) fail("odd sample count");
    const std::int64_t frames = static_cast<std::int64_t>(audio.frameCount());
    if (frames < rate / 10 || frames > rate * 600) fail("frame count outside 0.1..600 s");
    for (const float s : audio.samples)
        if (!std::isfinite(s) || std::fabs(s) > 8.0f) fail("sample not finite or above 8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = memfd_create("wav_reader_fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0) fail("memfd_create failed");
    if (ftruncate(fd, 0) != 0) fail("ftruncate failed");
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) fail("pwrite failed");

    try {
        checkRecord(velmora::readWavFile(path));
    } catch (const std::runtime_error& e) {
        bool known = false;
        for (const char* refusal : kRefusals) known = known || std::strcmp(e.what(), refusal) == 0;
        if (!known) fail("unknown refusal text");
        if (std::strcmp(e.what(), velmora::wav_messages::kCannotOpen) == 0) fail("an existing file could not be opened");
    }
    return 0;
}
