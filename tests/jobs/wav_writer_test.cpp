#include "jobs/wav_writer.h"

#include "jobs/wav_reader.h"
#include "jobs_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

using namespace velmora::test;
// The texts the user sees, spelled out here rather than taken from the
// writer's header, so a changed text fails a test.
namespace msg {
constexpr const char* kBadArguments = "Audio o ganancia de exportacion invalido.";
constexpr const char* kBadSamples = "El audio generado contiene valores invalidos.";
constexpr const char* kCannotCreate = "No se pudo escribir el WAV en esa carpeta.";
constexpr const char* kNotCompleted = "No se completo la exportacion; el archivo anterior se ha conservado.";
}  // namespace msg

std::string writeRefusal(const std::string& path, const ensemble::Audio& audio, float gain)
{
    try {
        writeWav24(path, audio, gain);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

ensemble::Audio stereo(std::vector<float> samples, int rate = 44100)
{
    ensemble::Audio audio;
    audio.sampleRate = rate;
    audio.samples = std::move(samples);
    return audio;
}

// `frames` frames of a quiet two-tone signal.
ensemble::Audio tone(std::size_t frames, int rate = 48000)
{
    std::vector<float> samples(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        samples[2 * f] = static_cast<float>(0.5 * std::sin(0.01 * f));
        samples[2 * f + 1] = static_cast<float>(0.3 * std::cos(0.003 * f));
    }
    return stereo(std::move(samples), rate);
}

// The 24-bit code of the sample at byte offset `at`, sign-extended.
std::int32_t code24At(const Bytes& b, std::size_t at)
{
    std::int32_t v = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
    return v & 0x800000 ? v - 0x1000000 : v;
}

// ---------------------------------------------------------------------------
// The bytes written

TEST(WavWriter, WritesOneFrameAsA50ByteFileWithTheFullHeader)
{
    ScratchDir dir;
    writeWav24(dir.file("one.wav"), stereo({0.5f, -0.5f}), 1.0f);
    const Bytes b = readBytes(dir.file("one.wav"));
    const Bytes expected = {'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                            1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x98, 0x09, 0x04, 0, 6, 0, 24, 0, 'd', 'a', 't', 'a',
                            6, 0, 0, 0, 0x00, 0x00, 0x40, 0x00, 0x00, 0xC0};
    EXPECT_EQ(b, expected);
}

TEST(WavWriter, CarriesTheSourceRateAndItsByteRateInTheHeader)
{
    ScratchDir dir;
    for (int rate : {16000, 44100, 96000}) {
        writeWav24(dir.file("rate.wav"), stereo({0, 0, 0, 0}, rate), 1.0f);
        const Bytes b = readBytes(dir.file("rate.wav"));
        EXPECT_EQ(u32At(b, 24), static_cast<std::uint32_t>(rate)) << rate;
        EXPECT_EQ(u32At(b, 28), static_cast<std::uint32_t>(rate) * 6) << rate;
    }
}

TEST(WavWriter, ConvertsSamplesToRoundedCodesClippedJustBelowFullScale)
{
    struct Case {
        float sample;
        float gain;
        std::int32_t code;
        const char* bytes;  // as written, least significant first
    } cases[] = {
        {0.5f, 1, 4194304, "\x00\x00\x40"},       {-0.5f, 1, -4194304, "\x00\x00\xC0"},
        {1.0f, 1, 8388599, "\xF7\xFF\x7F"},       {-1.0f, 1, -8388599, "\x09\x00\x80"},
        {2.0f, 1, 8388599, "\xF7\xFF\x7F"},       {-2.0f, 1, -8388599, "\x09\x00\x80"},
        {1e-7f, 1, 1, "\x01\x00\x00"},            {-1e-7f, 1, -1, "\xFF\xFF\xFF"},
        {0.0f, 1, 0, "\x00\x00\x00"},             {0.25f, 2, 4194304, "\x00\x00\x40"},
        {0.9f, 0, 0, "\x00\x00\x00"},             {0.75f, 0.5f, 3145728, "\x00\x00\x30"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        writeWav24(dir.file("codes.wav"), stereo({c.sample, -c.sample}), c.gain);
        const Bytes b = readBytes(dir.file("codes.wav"));
        ASSERT_EQ(b.size(), 50u);
        EXPECT_EQ(code24At(b, 44), c.code) << "sample " << c.sample << " gain " << c.gain;
        EXPECT_EQ(code24At(b, 47), -c.code) << "sample " << -c.sample << " gain " << c.gain;
        EXPECT_EQ(0, std::memcmp(&b[44], c.bytes, 3)) << "bytes of sample " << c.sample << " gain " << c.gain;
    }
}

// sox and ffmpeg: the Linux build only (the Windows build runs under wine,
// where the Linux tools cannot be called).
#ifndef _WIN32
// The code the file must hold for a sample: limited to +-0.999999, scaled by
// 8388607, halves away from zero.
std::int32_t expectedCode(float sample)
{
    double v = std::min(0.999999, std::max(-0.999999, static_cast<double>(sample)));
    return static_cast<std::int32_t>(std::lround(v * 8388607.0));
}

// Reads a file back through a tool that turns it into raw signed 32-bit
// samples (24-bit codes shifted left by 8) and returns the 24-bit codes.
std::vector<std::int32_t> codesReadBy(const std::string& command, const std::string& raw)
{
    runTool(command);
    const Bytes b = readBytes(raw);
    std::vector<std::int32_t> codes(b.size() / 4);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::int32_t>(u32At(b, 4 * i)) >> 8;
    return codes;
}

TEST(WavWriter, WritesAFileThatSoxAndFfmpegReadBackToTheExpectedCodes)
{
    ScratchDir dir;
    // A ramp through the whole range and past it on both sides, left and
    // right different, long enough to cross several write blocks.
    const std::size_t frames = 5000;
    std::vector<float> samples(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        samples[2 * f] = static_cast<float>(-1.5 + 3.0 * f / (frames - 1));
        samples[2 * f + 1] = static_cast<float>(0.7 * std::sin(0.05 * f));
    }
    samples[10] = 1.0f;
    samples[11] = -1.0f;
    const std::string wav = dir.file("master.wav");
    writeWav24(wav, stereo(samples, 48000), 1.0f);

    std::string soxInfo;
    std::string ffprobeInfo;
    runTool("sox --i -t '" + wav + "'", &soxInfo);
    runTool("ffprobe -v error -show_entries stream=sample_rate,channels,codec_name -of default=nw=1 '" + wav + "'",
            &ffprobeInfo);
    EXPECT_EQ(soxInfo, "wav\n");
    EXPECT_EQ(ffprobeInfo, "codec_name=pcm_s24le\nsample_rate=48000\nchannels=2\n");

    const std::vector<std::int32_t> viaSox =
        codesReadBy("sox '" + wav + "' -t s32 '" + dir.file("sox.raw") + "'", dir.file("sox.raw"));
    const std::vector<std::int32_t> viaFfmpeg = codesReadBy(
        "ffmpeg -v error -y -i '" + wav + "' -f s32le -c:a pcm_s32le '" + dir.file("ff.raw") + "'", dir.file("ff.raw"));
    ASSERT_EQ(viaSox.size(), samples.size());
    ASSERT_EQ(viaFfmpeg.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(viaSox[i], expectedCode(samples[i])) << "sox, sample " << i << " = " << samples[i];
        ASSERT_EQ(viaFfmpeg[i], expectedCode(samples[i])) << "ffmpeg, sample " << i << " = " << samples[i];
    }
    EXPECT_EQ(viaSox[10], 8388599);
    EXPECT_EQ(viaSox[11], -8388599);
}

#endif  // _WIN32

TEST(WavWriter, ReplacesALongerFileCompletely)
{
    ScratchDir dir;
    const std::string target = dir.file("master.wav");
    writeBytes(target, Bytes(100000, 0x77));
    writeWav24(target, stereo({0.5f, 0.5f, 0.5f, 0.5f}), 1.0f);
    EXPECT_EQ(readBytes(target).size(), 56u);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"master.wav"}));
}

TEST(WavWriter, ExportsToTargetsWithLongAndNonAsciiNames)
{
    ScratchDir dir;
    std::string accented;
    while (accented.size() + 2 + 4 <= 255) accented += "\xC3\xA9";  // e acute, 2 bytes
    const std::string names[] = {
        std::string(251, 'a') + ".wav",  // 255 bytes, the longest name the file system takes
        accented + ".wav",
        "m\xC3\xA1ster \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5.wav",
    };
    for (const std::string& name : names) {
        const std::string target = dir.file(name);
        writeWav24(target, tone(4800), 1.0f);
        EXPECT_EQ(readWavFile(target).frameCount(), 4800u) << name.size() << "-byte name";
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{name})) << name.size() << "-byte name";
        std::filesystem::remove(fsPath(target));
    }
}

TEST(WavWriter, TwoWritersOfOneTargetAtOnceBothSucceedAndLeaveOneWholeFile)
{
    ScratchDir dir;
    const std::string target = dir.file("master.wav");
    const ensemble::Audio first = tone(20000);
    const ensemble::Audio second = stereo(std::vector<float>(30000 * 2, 0.25f), 48000);
    std::string errors[2];
    std::thread a([&] { errors[0] = writeRefusal(target, first, 1.0f); });
    std::thread b([&] { errors[1] = writeRefusal(target, second, 1.0f); });
    a.join();
    b.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    const std::size_t frames = readWavFile(target).frameCount();
    EXPECT_TRUE(frames == 20000 || frames == 30000) << frames;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"master.wav"}));
}

// ---------------------------------------------------------------------------
// Refusals and failures: the target keeps what it held, nothing is left over

const Bytes kPrevious = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};

TEST(WavWriter, RefusesBadAudioOrGainBeforeCreatingAnything)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> samples;
        float gain;
        const char* message;
    } cases[] = {
        {"no samples", {}, 1.0f, msg::kBadArguments},
        {"odd sample count", {0.1f, 0.2f, 0.3f}, 1.0f, msg::kBadArguments},
        {"negative gain", {0.1f, 0.2f}, -1.0f, msg::kBadArguments},
        {"NaN gain", {0.1f, 0.2f}, nan, msg::kBadArguments},
        {"infinite gain", {0.1f, 0.2f}, inf, msg::kBadArguments},
        {"NaN sample", {0.1f, 0.2f, nan, 0.0f}, 1.0f, msg::kBadSamples},
        {"infinite sample", {0.1f, -inf}, 1.0f, msg::kBadSamples},
    };
    ScratchDir dir;
    const std::string target = dir.file("master.wav");
    writeBytes(target, kPrevious);
    for (const Case& c : cases) {
        EXPECT_EQ(writeRefusal(target, stereo(c.samples), c.gain), c.message) << c.name;
        EXPECT_EQ(readBytes(target), kPrevious) << c.name;
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"master.wav"})) << c.name;
    }
}

TEST(WavWriter, RefusesAMissingFolderAndCreatesNothing)
{
    ScratchDir dir;
    EXPECT_EQ(writeRefusal(dir.file("missing/master.wav"), tone(100), 1.0f), msg::kCannotCreate);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(WavWriter, KeepsATargetThatIsAFolderAndLeavesNoTemporaryFile)
{
    ScratchDir dir;
    const std::string target = dir.file("master.wav");
    makeFolder(target);
    writeBytes(target + "/inside.txt", kPrevious);
    EXPECT_EQ(writeRefusal(target, tone(100), 1.0f), msg::kNotCompleted);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"master.wav"}));
    EXPECT_EQ(readBytes(target + "/inside.txt"), kPrevious);
}

// The full-disk cases need a child process with its own limits or mounts: the
// Linux build only.
#ifndef _WIN32
// Runs `body` in a child process and returns what it wrote to its pipe, so a
// test can change process-wide limits or mounts without touching the test
// program itself.
std::string inChildProcess(const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        try {
            result = body();
        } catch (const std::exception& e) {
            result = std::string("exception: ") + e.what();
        }
        const ssize_t ignored = ::write(fds[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) result.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "child did not exit normally";
    return result;
}

// What a disk that fills up during the export must leave behind: the refusal,
// the previous target unchanged, and no temporary file.
std::string checkFullDiskExport(const std::string& folder, std::size_t frames)
{
    const std::string target = folder + "/master.wav";
    writeBytes(target, kPrevious);
    const std::string refusal = writeRefusal(target, tone(frames), 1.0f);
    if (refusal != msg::kNotCompleted) return "refusal: '" + refusal + "'";
    if (readBytes(target) != kPrevious) return "previous target changed";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    if (names != std::vector<std::string>{"master.wav"}) return "left over: " + std::to_string(names.size()) + " entries";
    return "ok";
}

TEST(WavWriter, KeepsThePreviousTargetWhenTheFileSizeLimitStopsTheWrite)
{
    struct Case {
        const char* name;
        std::size_t frames;
        rlim_t limitBytes;
    } cases[] = {
        {"the limit is reached in the middle of the samples", 96000, 64 * 1024},
        // 644 bytes sit in the stream's buffer until the flush: only the
        // flush (or the close) can tell that they never reached the file.
        {"the limit is reached only by the final flush", 100, 100},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string result = inChildProcess([&] {
            std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead of killing
            const rlimit limit = {c.limitBytes, c.limitBytes};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
            return checkFullDiskExport(dir.path(), c.frames);
        });
        EXPECT_EQ(result, "ok") << c.name;
    }
}

TEST(WavWriter, KeepsThePreviousTargetWhenTheDiskFillsUp)
{
    ScratchDir dir;
    // A 256 kB tmpfs mounted in a private mount namespace of a child process:
    // a real "no space left" error, invisible to the rest of the machine.
    const std::string result = inChildProcess([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k") != 0)
            return std::string("no mount: ") + std::strerror(errno);
        return checkFullDiskExport(dir.path(), 96000);  // about 576 kB
    });
    if (result.rfind("no mount: ", 0) == 0)
        GTEST_SKIP() << "this machine allows no private tmpfs mount (" << result
                     << "); the file-size-limit test covers the same failure";
    EXPECT_EQ(result, "ok");
}
#endif  // _WIN32

// ---------------------------------------------------------------------------
// Same-file test

TEST(IsSameFile, TellsOneFileBehindDifferentPathsFromDifferentFiles)
{
    ScratchDir dir;
    makeFolder(dir.file("sub"));
    writeBytes(dir.file("a.wav"), kPrevious);
    writeBytes(dir.file("b.wav"), kPrevious);
    writeBytes(dir.file("sub/a.wav"), kPrevious);
    std::filesystem::create_hard_link(fsPath(dir.file("a.wav")), fsPath(dir.file("hard.wav")));

    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(fsPath(dir.path()));
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool same;
    };
    std::vector<Case> cases = {
        {"one path twice", dir.file("a.wav"), dir.file("a.wav"), true},
        {"one missing path twice", dir.file("none.wav"), dir.file("none.wav"), true},
        {"./a.wav and a.wav", "./a.wav", "a.wav", true},
        {"relative and absolute", "a.wav", dir.file("a.wav"), true},
        {"through a subfolder and ..", dir.file("sub/../a.wav"), dir.file("a.wav"), true},
        {"doubled slash", dir.path() + "//a.wav", dir.file("a.wav"), true},
        {"hard link", dir.file("hard.wav"), dir.file("a.wav"), true},
        {"two files with the same bytes", dir.file("a.wav"), dir.file("b.wav"), false},
        {"the same name in different folders", dir.file("sub/a.wav"), dir.file("a.wav"), false},
        {"one of them missing", dir.file("none.wav"), dir.file("a.wav"), false},
        {"both missing, different names", dir.file("none.wav"), dir.file("other.wav"), false},
        {"the folder and a file in it", dir.path(), dir.file("a.wav"), false},
    };
#ifdef _WIN32
    // Windows spells one file in more ways: either separator, any letter
    // case, a path relative to the drive's root.
    std::string backslashed = dir.file("a.wav");
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    std::string upper = dir.file("A.WAV");
    cases.push_back({"backslashes and slashes", backslashed, dir.file("a.wav"), true});
    cases.push_back({"different letter case", upper, dir.file("a.wav"), true});
    // (with backslashes: wine reads a path that starts with '/' as a Unix path)
    std::string fromRoot = backslashed.substr(2);
    cases.push_back({"relative to the drive's root", fromRoot, dir.file("a.wav"), true});
    cases.push_back({"backslashes, different files", backslashed, dir.file("b.wav"), false});
#else
    ASSERT_EQ(::symlink(dir.file("a.wav").c_str(), dir.file("soft.wav").c_str()), 0);
    ASSERT_EQ(::symlink("a.wav", dir.file("relative-link.wav").c_str()), 0);
    cases.push_back({"symbolic link", dir.file("soft.wav"), dir.file("a.wav"), true});
    cases.push_back({"relative symbolic link", "relative-link.wav", dir.file("a.wav"), true});
#endif
    for (const Case& c : cases) {
        EXPECT_EQ(isSameFile(c.a, c.b), c.same) << c.name;
        EXPECT_EQ(isSameFile(c.b, c.a), c.same) << c.name << " (swapped)";
    }
    std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace velmora
