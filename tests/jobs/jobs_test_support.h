#pragma once

// Helpers shared by the WAV and file tests: a scratch folder per test, byte
// files, the external tools that write and read real WAV files, and a small
// builder for hand-made RIFF files; and a field-by-field comparison of two
// measurements.

#include "dsp/loudness_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace velmora::test {

using Bytes = std::vector<std::uint8_t>;

// The text a call fails with, or "(no failure)".
inline std::string failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no failure)";
}

// A UTF-8 path as the standard library's file functions take it (on Windows a
// plain std::string would be read in the ANSI code page).
inline std::filesystem::path fsPath(const std::string& utf8) { return std::filesystem::u8path(utf8); }

// A fresh folder that is removed with everything in it when the test ends.
class ScratchDir {
public:
    ScratchDir()
    {
#ifdef _WIN32
        // The system's folder for temporary files, with forward slashes as
        // the tests join names with '/'.
        static int serial = 0;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::filesystem::path candidate = std::filesystem::temp_directory_path()
                / ("velmora-jobs-" + std::to_string(::_getpid()) + "-" + std::to_string(++serial));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) path_ = candidate.generic_u8string();
        }
        if (path_.empty()) ADD_FAILURE() << "cannot create a scratch folder";
#else
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmora-jobs-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a scratch folder";
        path_ = pattern;
#endif
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(fsPath(path_), ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Names of the entries directly in the folder, sorted.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(fsPath(path_)))
            names.push_back(entry.path().filename().u8string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

inline void writeBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline Bytes readBytes(const std::string& path)
{
    std::ifstream in(fsPath(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new folder (the test fails when it cannot be made).
inline void makeFolder(const std::string& path)
{
    std::error_code error;
    ASSERT_TRUE(std::filesystem::create_directory(fsPath(path), error)) << "cannot create " << path << ": " << error.message();
}

#ifndef _WIN32
// Runs a shell command and fails the test, with the command's output, when it
// does not succeed; `output` receives what it printed. The tools come from
// scripts/setup; a missing one fails the test.
inline void runTool(const std::string& command, std::string* output = nullptr)
{
    const std::string tool = command.substr(0, command.find(' '));
    ASSERT_EQ(std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()), 0)
        << tool << " is not installed; scripts/setup installs it";
    const std::string log = std::string(::testing::TempDir()) + "velmora-tool-" + std::to_string(::getpid()) + ".log";
    const int status = std::system((command + " >'" + log + "' 2>&1").c_str());
    std::ifstream printed(log);
    const std::string text((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
    std::remove(log.c_str());
    if (output != nullptr) *output = text;
    ASSERT_EQ(status, 0) << "command failed: " << command << "\n" << text;
}

// Integrated loudness, sample peak and true peak of a WAV by ffmpeg's meter
// (its ebur128 filter), a measurement independent of ours. A value the
// output does not show stays 999.
struct IndependentMeasure {
    double integrated = 0, samplePeak = 0, truePeak = 0;
};

inline IndependentMeasure measureWithFfmpeg(const std::string& path)
{
    std::string out;
    runTool("ffmpeg -hide_banner -nostats -i '" + path + "' -filter_complex ebur128=peak=sample+true -f null -", &out);
    IndependentMeasure m;
    const auto last = [&out](const std::regex& pattern) {
        double value = 999;
        for (std::sregex_iterator it(out.begin(), out.end(), pattern), end; it != end; ++it)
            value = std::stod((*it)[1].str());
        return value;
    };
    m.integrated = last(std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"));
    m.samplePeak = last(std::regex(R"(Sample peak:\s+Peak:\s+(-?[0-9.]+) dBFS)"));
    m.truePeak = last(std::regex(R"(True peak:\s+Peak:\s+(-?[0-9.]+) dBFS)"));
    return m;
}
#endif

inline void putU16(Bytes& out, std::uint32_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void putU32(Bytes& out, std::uint32_t v)
{
    putU16(out, v);
    putU16(out, v >> 16);
}

inline std::uint32_t u32At(const Bytes& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::uint16_t u16At(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// One chunk of a hand-made RIFF file. `declaredSize` overrides the size field
// (to lie about the length); `pad` adds the pad byte after an odd body.
struct Chunk {
    std::string id;
    Bytes body;
    long long declaredSize = -1;
    bool pad = true;
};

inline Bytes fmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                     int blockAlign = -1)
{
    const std::uint16_t align = static_cast<std::uint16_t>(blockAlign >= 0 ? blockAlign : channels * bits / 8);
    Bytes b;
    putU16(b, tag);
    putU16(b, channels);
    putU32(b, rate);
    putU32(b, rate * align);
    putU16(b, align);
    putU16(b, bits);
    return b;
}

// A 40-byte extensible "fmt " body whose sub-format GUID starts with `subTag`.
inline Bytes extensibleFmtBody(std::uint16_t subTag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits)
{
    Bytes b = fmtBody(0xFFFE, channels, rate, bits);
    putU16(b, 22);            // extension size
    putU16(b, bits);          // valid bits
    putU32(b, channels == 1 ? 0x4 : 0x3);  // channel mask
    putU16(b, subTag);
    const std::uint8_t rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), rest, rest + 14);
    return b;
}

inline Bytes riffFile(const std::vector<Chunk>& chunks, const char* form = "WAVE")
{
    std::size_t total = 12;
    for (const Chunk& c : chunks) total += 8 + c.body.size() + 1;
    Bytes b;
    b.reserve(total);
    const char* riff = "RIFF\0\0\0\0";
    b.insert(b.end(), riff, riff + 8);
    b.insert(b.end(), form, form + 4);
    for (const Chunk& c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        putU32(b, static_cast<std::uint32_t>(c.declaredSize >= 0 ? c.declaredSize : static_cast<long long>(c.body.size())));
        b.insert(b.end(), c.body.begin(), c.body.end());
        if (c.pad && c.body.size() % 2 == 1) b.push_back(0);
    }
    const std::uint32_t riffSize = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));
    return b;
}

// `frames` frames of 16-bit samples, each sample `code`.
inline Bytes pcm16Data(std::size_t frames, int channels, std::int16_t code = 0)
{
    Bytes b;
    b.reserve(frames * channels * 2);
    for (std::size_t i = 0; i < frames * channels; ++i) putU16(b, static_cast<std::uint16_t>(code));
    return b;
}

// The ids of the top-level chunks of a RIFF file, read independently of the
// reader under test, so a test can show which header layout a tool wrote.
inline std::vector<std::string> chunkIds(const Bytes& b)
{
    std::vector<std::string> ids;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        ids.emplace_back(reinterpret_cast<const char*>(&b[at]), 4);
        const std::uint64_t size = u32At(b, at + 4);
        at += 8 + size + (size & 1);
    }
    return ids;
}

// Every field of two measurements, exactly: for results that must not depend on
// how (or on how many threads) they were computed.
inline void expectSameStats(const LoudnessStats& a, const LoudnessStats& b, const std::string& what)
{
    EXPECT_EQ(a.integratedLufs, b.integratedLufs) << what;
    EXPECT_EQ(a.samplePeakDb, b.samplePeakDb) << what;
    EXPECT_EQ(a.crestDb, b.crestDb) << what;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.bandEnergy[i], b.bandEnergy[i]) << what;
    EXPECT_EQ(a.dcOffset[0], b.dcOffset[0]) << what;
    EXPECT_EQ(a.dcOffset[1], b.dcOffset[1]) << what;
    EXPECT_EQ(a.stereoCorrelation, b.stereoCorrelation) << what;
    EXPECT_EQ(a.frameCount, b.frameCount) << what;
    EXPECT_EQ(a.nearFullScaleCount, b.nearFullScaleCount) << what;
}

}  // namespace velmora::test
