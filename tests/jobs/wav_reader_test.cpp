/*
 * Tests readWavFile, which turns a WAV file into an interleaved stereo float buffer, with mono
 * copied to both channels. Files come from three sources: real sox and ffmpeg output (not in the
 * Windows build), hand-built RIFF files from the support helpers, and large or sparse files. The
 * tests check exact decoding of each PCM and float format, the chunk walk (odd sizes with pad
 * bytes, trailing bytes, the last fmt and data chunks winning), and every refusal with its exact
 * user-facing text. refusalOf turns the thrown runtime_error into a string, so refusal and success
 * can be compared as plain values.
 */
#include "jobs/wav_reader.h"

#include "jobs_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

using namespace velmora::test;
// The texts the user sees, spelled out here rather than taken from the
// reader's header, so a changed text fails a test.
namespace msg {
constexpr const char* kCannotOpen = "No se pudo abrir el WAV. Localiza el archivo de nuevo.";
// The size refusal also covers files too short to hold a header. The 43-byte case gets this text,
// while a 44-byte file passes the size check.
constexpr const char* kBadSize = "WAV vacio o mayor de 512 MB.";
constexpr const char* kNotWav = "Importa un archivo WAV PCM o float; no MP3.";
constexpr const char* kTruncated = "WAV incompleto o danado.";
constexpr const char* kUnsupported = "WAV no admitido: mono/estereo, 16-96 kHz, PCM 16/24/32 o float.";
constexpr const char* kBadDuration = "Importa una mezcla entre 0.1 y 600 segundos.";
constexpr const char* kBadSamples = "El WAV contiene valores invalidos o nivel extremo.";
}  // namespace msg

// The message readWavFile throws for `path`, or "" when it succeeds.
std::string refusalOf(const std::string& path)
{
    // Only runtime_error is caught. Any other exception escapes and fails the test instead of
    // reading as a refusal.
    try {
        readWavFile(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------------------
// Real files written by sox and ffmpeg (the Linux build only: the Windows
// build runs under wine, where the Linux tools cannot be called)
#ifndef _WIN32

struct ToolCase {
    const char* name;
    // The tool decides the command line that toolCommand builds.
    const char* tool;        // "sox" or "ffmpeg"
    // The letter picks integer or float, and the number is the bit depth that toolCommand and the
    // test parse.
    const char* encoding;    // s16, s24, s32, f32, f64
    int channels;
    int rate;
    std::uint16_t fileTag;   // the tag in the file's "fmt " chunk
    // An empty string means the case checks no extra chunk.
    const char* extraChunk;  // a chunk besides "fmt " and "data" that the tool writes, or ""
};

// Lets gtest print a failing parameter by its case name.
std::ostream& operator<<(std::ostream& os, const ToolCase& c) { return os << c.name; }

// Two different, deterministic signals within +-0.9, so a swapped or shifted
// channel cannot pass.
double sourceSample(std::size_t frame, int channel, int rate)
{
    const double t = static_cast<double>(frame) / rate;
    // The left channel mixes two tones. The right is a third tone with a phase and a -0.25 offset,
    // so a sign or offset error also shows.
    return channel == 0 ? 0.8 * std::sin(2 * M_PI * 441.0 * t) + 0.05 * std::sin(2 * M_PI * 37.0 * t)
                        : 0.6 * std::sin(2 * M_PI * 1003.0 * t + 0.3) - 0.25;
}

std::string toolCommand(const ToolCase& c, const std::string& raw, const std::string& wav)
{
    const std::string enc = c.encoding;
    // The bit depth is the digits after the first letter: "s24" gives 24 and "f64" gives 64.
    const int bits = std::stoi(enc.substr(1));
    const std::string rate = std::to_string(c.rate);
    const std::string ch = std::to_string(c.channels);
    // sox reads the raw file as little-endian 64-bit floats and writes the case's encoding. -D
    // turns dithering off, so integer output is a plain rounding of the source.
    if (std::string(c.tool) == "sox")
        return "sox -t raw -r " + rate + " -c " + ch + " -e floating-point -b 64 -L '" + raw + "' -D -e "
             + (enc[0] == 'f' ? "floating-point" : "signed-integer") + " -b " + std::to_string(bits) + " '" + wav + "'";
    // ffmpeg takes the same raw doubles (f64le) and encodes with a codec named from the encoding.
    // For example, "s24" gives pcm_s24le and "f32" gives pcm_f32le.
    const std::string codec = std::string("pcm_") + (enc[0] == 'f' ? "f" : "s") + std::to_string(bits) + "le";
    return "ffmpeg -v error -y -f f64le -ar " + rate + " -ac " + ch + " -i '" + raw + "' -c:a " + codec + " '" + wav + "'";
}

std::uint16_t fmtTagOf(const Bytes& file)
{
    // Offset 12 skips the RIFF id, the RIFF size and the WAVE form type, to reach the first chunk
    // header.
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        const std::uint32_t size = u32At(file, at + 4);
        // The first two bytes of the fmt body are the format tag: 1 for PCM, 3 for float and
        // 0xFFFE for extensible.
        if (std::memcmp(&file[at], "fmt ", 4) == 0) return u16At(file, at + 8);
        // Each step passes the 8-byte header, the body and a pad byte when the size is odd. The
        // walk ends with 0 when no fmt chunk is found.
        at += 8 + size + (size & 1);
    }
    return 0;
}

class ToolWrittenWav : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolWrittenWav, DecodesEverySampleToTheFormatsPrecision)
{
    const ToolCase& c = GetParam();
    ScratchDir dir;
    // 0.15 s and an odd frame count: a mono 24-bit file then has an odd data
    // chunk with its pad byte.
    const std::size_t frames = static_cast<std::size_t>(c.rate) * 15 / 100 + 1;
    std::vector<double> source(frames * c.channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (int ch = 0; ch < c.channels; ++ch) source[f * c.channels + ch] = sourceSample(f, ch, c.rate);
    // The raw file holds the doubles' bytes exactly as they sit in memory.
    Bytes raw(source.size() * sizeof(double));
    std::memcpy(raw.data(), source.data(), raw.size());
    writeBytes(dir.file("source.f64"), raw);

    const std::string wav = dir.file("tool.wav");
    runTool(toolCommand(c, dir.file("source.f64"), wav));
    // runTool records a fatal failure when the tool fails. Returning here stops the test from
    // reading a file that may not exist.
    if (HasFatalFailure()) return;

    const Bytes file = readBytes(wav);
    // A mismatch here means the tool produced another header layout, so the case no longer tests
    // the path its name promises.
    EXPECT_EQ(fmtTagOf(file), c.fileTag) << c.name << ": the tool wrote another header layout than the case names";
    if (*c.extraChunk != '\0') {
        const std::vector<std::string> ids = chunkIds(file);
        EXPECT_NE(std::find(ids.begin(), ids.end(), c.extraChunk), ids.end()) << c.name << ": no " << c.extraChunk;
    }

    const ensemble::Audio audio = readWavFile(wav);
    ASSERT_EQ(audio.sampleRate, c.rate) << c.name;
    ASSERT_EQ(audio.frameCount(), frames) << c.name;

    const int bits = std::stoi(std::string(c.encoding).substr(1));
    const bool isFloat = c.encoding[0] == 'f';
    // One step of the integer code (which covers the tools' rounding), never
    // finer than the 32-bit float the record holds.
    // sox carries every sample as a 32-bit integer inside, so its float
    // files are exact only to the 32-bit float's own step; ffmpeg's are exact.
    const bool viaSox = std::string(c.tool) == "sox";
    // Integer formats allow one code step, for example 2^-15 at 16 bits or 2^-23 at 24 bits. The
    // step is never finer than 2^-24, so 32-bit PCM gets 2^-24. Float files from ffmpeg must equal
    // the float rounding of the source exactly.
    const double tolerance = isFloat ? (viaSox ? std::ldexp(1.0, -24) : 0.0)
                                     : std::max(std::ldexp(1.0, 1 - bits), std::ldexp(1.0, -24));
    for (std::size_t f = 0; f < frames; ++f) {
        // The output is always stereo. A mono source supplies channel 0 for both output channels.
        for (int ch = 0; ch < 2; ++ch) {
            const double expected = source[f * c.channels + (c.channels == 1 ? 0 : ch)];
            const float got = audio.samples[2 * f + ch];
            if (tolerance == 0.0) {
                ASSERT_EQ(got, static_cast<float>(expected)) << c.name << " frame " << f << " channel " << ch;
            } else {
                ASSERT_NEAR(got, expected, tolerance) << c.name << " frame " << f << " channel " << ch;
            }
        }
        if (c.channels == 1) {
            // A mono file must be copied into both channels bit for bit.
            ASSERT_EQ(audio.samples[2 * f], audio.samples[2 * f + 1]) << c.name << " frame " << f;
        }
    }
}

// The test names come from the case names, so a failing format shows up by name in the results.
INSTANTIATE_TEST_SUITE_P(
    SoxAndFfmpeg, ToolWrittenWav,
    ::testing::Values(
        ToolCase{"sox_pcm16_stereo_44100", "sox", "s16", 2, 44100, 1, ""},
        ToolCase{"sox_pcm24_stereo_48000_extensible", "sox", "s24", 2, 48000, 0xFFFE, "fact"},
        ToolCase{"sox_pcm24_mono_22050_odd_data_chunk", "sox", "s24", 1, 22050, 0xFFFE, "fact"},
        ToolCase{"sox_pcm32_mono_96000_extensible", "sox", "s32", 1, 96000, 0xFFFE, "fact"},
        ToolCase{"sox_float32_mono_16000", "sox", "f32", 1, 16000, 3, "fact"},
        ToolCase{"sox_float64_stereo_88200", "sox", "f64", 2, 88200, 3, "fact"},
        ToolCase{"ffmpeg_pcm16_mono_32000", "ffmpeg", "s16", 1, 32000, 1, "LIST"},
        ToolCase{"ffmpeg_pcm24_stereo_88200_extensible", "ffmpeg", "s24", 2, 88200, 0xFFFE, "LIST"},
        ToolCase{"ffmpeg_pcm24_mono_16000_odd_data_chunk", "ffmpeg", "s24", 1, 16000, 0xFFFE, "LIST"},
        ToolCase{"ffmpeg_pcm32_stereo_44100", "ffmpeg", "s32", 2, 44100, 0xFFFE, "LIST"},
        ToolCase{"ffmpeg_float32_stereo_48000", "ffmpeg", "f32", 2, 48000, 0xFFFE, "fact"},
        ToolCase{"ffmpeg_float64_mono_96000", "ffmpeg", "f64", 1, 96000, 0xFFFE, "fact"}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

// A sox file with an odd-sized chunk (and its pad byte) spliced in before the
// audio, and an odd chunk without its pad byte at the very end, decodes to the
// same audio as the plain file.
TEST(WavReader, SkipsOddSizedChunksWithTheirPadByteAndAPadBytePastTheEnd)
{
    ScratchDir dir;
    // sox synthesizes 0.2 s of two sines, one per channel, as 16-bit stereo at 44100 Hz.
    runTool("sox -n -r 44100 -c 2 -b 16 -e signed-integer '" + dir.file("plain.wav") + "' synth 0.2 sine 440 sine 650");
    if (HasFatalFailure()) return;
    const Bytes plain = readBytes(dir.file("plain.wav"));
    // The splice below relies on fmt being the first chunk and data the second.
    ASSERT_EQ(chunkIds(plain), (std::vector<std::string>{"fmt ", "data"}));

    // fmt is the first chunk, so its size field sits at offset 16. Its chunk ends 12 + 8 + size
    // bytes into the file.
    const std::size_t fmtEnd = 12 + 8 + u32At(plain, 16);
    Bytes spliced(plain.begin(), plain.begin() + fmtEnd);
    // The chunk declares 3 bytes of body, so a 0 pad byte follows it to keep the next header
    // aligned.
    const Bytes oddChunk = {'j', 'u', 'n', 'k', 3, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0x00};
    spliced.insert(spliced.end(), oddChunk.begin(), oddChunk.end());
    spliced.insert(spliced.end(), plain.begin() + fmtEnd, plain.end());
    // The chunk declares and holds 5 bytes, and the file ends without the pad byte an odd size
    // calls for.
    const Bytes trailing = {'n', 'o', 't', 'e', 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};  // pad byte missing
    spliced.insert(spliced.end(), trailing.begin(), trailing.end());
    writeBytes(dir.file("spliced.wav"), spliced);

    const ensemble::Audio expected = readWavFile(dir.file("plain.wav"));
    const ensemble::Audio got = readWavFile(dir.file("spliced.wav"));
    EXPECT_EQ(got.sampleRate, 44100);
    // The samples must match exactly, so neither spliced chunk may leak into the audio.
    EXPECT_EQ(got.samples, expected.samples);
}
#endif  // _WIN32

// ---------------------------------------------------------------------------
// Exact sample decoding, from hand-made files

struct DecodeCase {
    const char* name;
    Bytes fmt;
    Bytes sample;     // the bytes of one mono sample
    double expected;  // its value
};

TEST(WavReader, DecodesTheExtremeCodesOfEachFormatExactly)
{
    // These helpers copy a value's bytes as they sit in memory, to build float sample data.
    auto floatBytes = [](float v) { Bytes b(4); std::memcpy(b.data(), &v, 4); return b; };
    auto doubleBytes = [](double v) { Bytes b(8); std::memcpy(b.data(), &v, 8); return b; };
    const DecodeCase cases[] = {
        {"pcm16 -32768", fmtBody(1, 1, 44100, 16), {0x00, 0x80}, -1.0},
        {"pcm16 32767", fmtBody(1, 1, 44100, 16), {0xFF, 0x7F}, 32767.0 / 32768.0},
        {"pcm24 00 00 80", fmtBody(1, 1, 44100, 24), {0x00, 0x00, 0x80}, -1.0},
        {"pcm24 FF FF 7F", fmtBody(1, 1, 44100, 24), {0xFF, 0xFF, 0x7F}, 8388607.0 / 8388608.0},
        {"pcm24 FF FF FF", fmtBody(1, 1, 44100, 24), {0xFF, 0xFF, 0xFF}, -1.0 / 8388608.0},
        {"pcm32 minimum", fmtBody(1, 1, 44100, 32), {0x00, 0x00, 0x00, 0x80}, -1.0},
        {"extensible pcm24", extensibleFmtBody(1, 1, 44100, 24), {0x00, 0x00, 0x80}, -1.0},
        {"float32 8.0 is accepted", fmtBody(3, 1, 44100, 32), floatBytes(8.0f), 8.0},
        {"float32 -8.0 is accepted", fmtBody(3, 1, 44100, 32), floatBytes(-8.0f), -8.0},
        {"float64 narrowed", fmtBody(3, 1, 44100, 64), doubleBytes(0.1), static_cast<float>(0.1)},
        {"extensible float32", extensibleFmtBody(3, 1, 44100, 32), floatBytes(0.25f), 0.25},
    };
    ScratchDir dir;
    for (const DecodeCase& c : cases) {
        Bytes data;
        // 4410 frames at 44100 Hz is 0.1 s, the shortest duration accepted. The refusal cases
        // refuse 4409 frames.
        for (int i = 0; i < 4410; ++i) data.insert(data.end(), c.sample.begin(), c.sample.end());
        writeBytes(dir.file("case.wav"), riffFile({{"fmt ", c.fmt}, {"data", data}}));
        const ensemble::Audio audio = readWavFile(dir.file("case.wav"));
        ASSERT_EQ(audio.frameCount(), 4410u) << c.name;
        EXPECT_EQ(audio.samples[0], static_cast<float>(c.expected)) << c.name;
        EXPECT_EQ(audio.samples[1], static_cast<float>(c.expected)) << c.name << " (right = left in mono)";
    }
}

TEST(WavReader, TakesTheLastFmtChunkAndTheLastDataChunk)
{
    ScratchDir dir;
    const Bytes first = pcm16Data(4410, 2, 1000);
    const Bytes second = pcm16Data(4410, 2, -2000);
    // Two fmt chunks and two data chunks. Only the last of each may decide the rate and the
    // samples.
    writeBytes(dir.file("two.wav"), riffFile({{"fmt ", fmtBody(1, 2, 22050, 16)},
                                              {"fmt ", fmtBody(1, 2, 44100, 16)},
                                              {"data", first},
                                              {"data", second}}));
    const ensemble::Audio audio = readWavFile(dir.file("two.wav"));
    EXPECT_EQ(audio.sampleRate, 44100);
    // The first sample carries the second data chunk's code, -2000, so the first data chunk was
    // not used.
    EXPECT_EQ(audio.samples.front(), -2000.0f / 32768.0f);
}

TEST(WavReader, AcceptsAStrayByteOrAnIncompleteHeaderAfterTheLastChunk)
{
    ScratchDir dir;
    // One byte or seven bytes are both fewer than an 8-byte chunk header, so neither can start a
    // chunk. Both files must still load.
    for (std::size_t extra : {1u, 7u}) {
        Bytes file = riffFile({{"fmt ", fmtBody(1, 1, 44100, 16)}, {"data", pcm16Data(4410, 1)}});
        file.insert(file.end(), extra, 0x5A);
        writeBytes(dir.file("tail.wav"), file);
        EXPECT_EQ(refusalOf(dir.file("tail.wav")), "") << extra << " trailing bytes";
    }
}

TEST(WavReader, OpensAPathWithNonAsciiCharacters)
{
    ScratchDir dir;
    // The escaped bytes put multi-byte non-ASCII sequences in the file name, which the reader must
    // pass to the file system intact.
    const std::string path = dir.file("mezcla \xC3\xB1" "and\xC3\xBA \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5.wav");
    writeBytes(path, riffFile({{"fmt ", fmtBody(1, 2, 48000, 16)}, {"data", pcm16Data(4800, 2, 16384)}}));
    const ensemble::Audio audio = readWavFile(path);
    EXPECT_EQ(audio.sampleRate, 48000);
    // The code 16384 divided by 32768 is exactly 0.5, so the sample decodes exactly.
    EXPECT_EQ(audio.samples[0], 0.5f);
}

// Files far larger than any one read of the reader: a long metadata chunk
// before "fmt ", audio of several hundred thousand bytes, a chunk after it.
// Every sample decodes exactly, in every format; a bad float sample in the
// very last frame is still found, and a chunk after the audio that declares
// more than the file holds still refuses the file.
TEST(WavReader, ReadsAudioSpreadOverManyReadsExactly)
{
    struct Format {
        const char* name;
        std::uint16_t tag, bits;
    };
    const Format formats[] = {{"pcm16", 1, 16}, {"pcm24", 1, 24}, {"pcm32", 1, 32}, {"float32", 3, 32}, {"float64", 3, 64}};
    // 100003 frames is an odd count, which leaves a partial read at the end.
    const std::size_t frames = 100003;
    // A fixed seed makes every run use the same samples.
    std::mt19937 rng(3102);
    ScratchDir dir;
    for (const Format& f : formats)
        for (std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
            const std::string name = std::string(f.name) + (channels == 1 ? " mono" : " stereo");
            const std::size_t bytesPerSample = f.bits / 8;
            Bytes data(frames * channels * bytesPerSample);
            std::vector<float> expected(2 * frames);
            for (std::size_t i = 0; i < frames * channels; ++i) {
                std::uint8_t* p = data.data() + i * bytesPerSample;
                double value;
                // Float values are drawn within ±8, the range the reader accepts.
                if (f.tag == 3 && f.bits == 32) {
                    const float v = std::uniform_real_distribution<float>(-8.0f, 8.0f)(rng);
                    std::memcpy(p, &v, 4);
                    value = v;
                } else if (f.tag == 3) {
                    const double v = std::uniform_real_distribution<double>(-8.0, 8.0)(rng);
                    std::memcpy(p, &v, 8);
                    value = v;
                } else {
                    // The low bytes of a random 32-bit code become a little-endian integer sample
                    // of the chosen width.
                    const std::uint32_t code = static_cast<std::uint32_t>(rng());
                    for (std::size_t b = 0; b < bytesPerSample; ++b) p[b] = static_cast<std::uint8_t>(code >> (8 * b));
                    const int shift = 32 - f.bits;
                    // The shift moves the sample's top bit into the sign bit, and the arithmetic
                    // shift back sign-extends it. At 16 bits, a low half of 0xFFFF becomes -1,
                    // which maps to -1/32768.
                    value = static_cast<double>(static_cast<std::int32_t>(code << shift) >> shift) / std::ldexp(1.0, f.bits - 1);
                }
                const std::size_t frame = i / channels;
                // Sample i belongs to frame i / channels. Mono fills both output slots, and stereo
                // fills the slot i % channels.
                if (channels == 1)
                    expected[2 * frame] = expected[2 * frame + 1] = static_cast<float>(value);
                else
                    expected[2 * frame + i % channels] = static_cast<float>(value);
            }
            // 70001 is odd, so the metadata chunk before fmt is followed by a pad byte.
            const Chunk metadata{"LIST", Bytes(70001, 0x11)};  // odd, with its pad byte
            const Chunk format{"fmt ", fmtBody(f.tag, channels, 48000, f.bits)};
            writeBytes(dir.file("long.wav"),
                       riffFile({metadata, format, {"data", data}, {"note", {'e', 'n', 'd'}}}));
            const ensemble::Audio audio = readWavFile(dir.file("long.wav"));
            ASSERT_EQ(audio.frameCount(), frames) << name;
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < expected.size(); ++i) wrong += audio.samples[i] != expected[i];
            EXPECT_EQ(wrong, 0u) << name << ": samples that differ";

            // The third field overrides the declared size. The chunk after the audio claims 1000
            // bytes but holds 1, so the whole file is refused.
            writeBytes(dir.file("long.wav"), riffFile({metadata, format, {"data", data}, {"note", {'e'}, 1000}}));
            EXPECT_EQ(refusalOf(dir.file("long.wav")), msg::kTruncated) << name;
            if (f.tag == 3) {
                Bytes bad = data;
                // Only the very last sample is replaced, so the check for bad values must reach
                // the end of the data.
                std::uint8_t* last = bad.data() + bad.size() - bytesPerSample;
                if (f.bits == 32) {
                    const float nan = std::numeric_limits<float>::quiet_NaN();
                    std::memcpy(last, &nan, 4);
                } else {
                    // Just above the ±8 limit, and representable as a double but past it.
                    const double big = 8.0000001;
                    std::memcpy(last, &big, 8);
                }
                // This file has no chunk after the data, so the bad last sample is also the last
                // byte of the file.
                writeBytes(dir.file("long.wav"), riffFile({metadata, format, {"data", bad}}));
                EXPECT_EQ(refusalOf(dir.file("long.wav")), msg::kBadSamples) << name << ": last sample";
            }
        }
}

// ---------------------------------------------------------------------------
// Refusals

struct RefusalCase {
    const char* name;
    Bytes file;
    const char* message;
};

std::vector<RefusalCase> refusalCases()
{
    const Bytes fmt16 = fmtBody(1, 2, 44100, 16);
    const Bytes audio = pcm16Data(4410, 2);
    auto floatData = [](float value) {
        // 4410 zero samples with the value under test at sample 100, so one bad sample anywhere is
        // enough to refuse the file.
        Bytes b(4410 * 4, 0);
        std::memcpy(b.data() + 4 * 100, &value, 4);
        return b;
    };
    auto doubleData = [](double value) {
        Bytes b(4410 * 8, 0);
        std::memcpy(b.data() + 8 * 100, &value, 8);
        return b;
    };
    // An ID3 header and an MPEG-style frame start, padded to 4000 bytes. The file is well over the
    // minimum size but is not RIFF.
    Bytes mp3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64};
    mp3.resize(4000, 0x55);
    // A RIFF file whose form type is "AVI " instead of WAVE.
    Bytes notWave = riffFile({{"fmt ", fmt16}, {"data", audio}}, "AVI ");
    Bytes shortFile = riffFile({{"fmt ", fmt16}});
    // Cutting the file to 43 bytes puts it one byte under the size the reader requires.
    shortFile.resize(43);

    // In these cases, audio is 4410 stereo 16-bit frames, that is 17640 bytes. The third Chunk
    // field declares a size other than the body's.
    return {
        {"empty file", {}, msg::kBadSize},
        {"43 bytes", shortFile, msg::kBadSize},
        {"an MP3 with a .wav name", mp3, msg::kNotWav},
        {"RIFF but not WAVE", notWave, msg::kNotWav},
        {"data chunk longer than the file", riffFile({{"fmt ", fmt16}, {"data", audio, 4410 * 4 + 2}}), msg::kTruncated},
        {"chunk size 0xFFFFFFFF", riffFile({{"fmt ", fmt16}, {"JUNK", {1, 2}, 0xFFFFFFFF}, {"data", audio}}),
         msg::kTruncated},
        {"metadata chunk after complete audio declares too much",
         riffFile({{"fmt ", fmt16}, {"data", audio}, {"LIST", {'I', 'N', 'F', 'O'}, 100}}), msg::kTruncated},
        {"44 bytes with an empty data chunk", riffFile({{"fmt ", fmt16}, {"data", {}}}), msg::kUnsupported},
        {"no fmt chunk", riffFile({{"data", audio}}), msg::kUnsupported},
        {"fmt chunk shorter than 16 bytes", riffFile({{"fmt ", Bytes(fmt16.begin(), fmt16.begin() + 14)}, {"data", audio}}),
         msg::kUnsupported},
        {"no data chunk", riffFile({{"fmt ", fmt16}, {"LIST", Bytes(20000, 0)}}), msg::kUnsupported},
        {"8-bit PCM", riffFile({{"fmt ", fmtBody(1, 2, 44100, 8)}, {"data", audio}}), msg::kUnsupported},
        {"3 channels", riffFile({{"fmt ", fmtBody(1, 3, 44100, 16)}, {"data", pcm16Data(4410, 3)}}), msg::kUnsupported},
        {"0 channels", riffFile({{"fmt ", fmtBody(1, 0, 44100, 16)}, {"data", audio}}), msg::kUnsupported},
        {"8000 Hz", riffFile({{"fmt ", fmtBody(1, 2, 8000, 16)}, {"data", audio}}), msg::kUnsupported},
        {"15999 Hz", riffFile({{"fmt ", fmtBody(1, 2, 15999, 16)}, {"data", audio}}), msg::kUnsupported},
        {"96001 Hz", riffFile({{"fmt ", fmtBody(1, 2, 96001, 16)}, {"data", pcm16Data(9601, 2)}}), msg::kUnsupported},
        {"192000 Hz", riffFile({{"fmt ", fmtBody(1, 2, 192000, 16)}, {"data", pcm16Data(19200, 2)}}),
         msg::kUnsupported},
        {"float with 16 bits", riffFile({{"fmt ", fmtBody(3, 2, 44100, 16)}, {"data", audio}}), msg::kUnsupported},
        {"PCM with 64 bits", riffFile({{"fmt ", fmtBody(1, 1, 44100, 64)}, {"data", doubleData(0)}}),
         msg::kUnsupported},
        {"compressed tag 2", riffFile({{"fmt ", fmtBody(2, 2, 44100, 16)}, {"data", audio}}), msg::kUnsupported},
        {"extensible float with 24 bits", riffFile({{"fmt ", extensibleFmtBody(3, 2, 44100, 24)}, {"data", audio}}),
         msg::kUnsupported},
        {"extensible tag in an 18-byte fmt chunk",
         riffFile({{"fmt ", [&] { Bytes b = fmtBody(0xFFFE, 2, 44100, 16); b.push_back(0); b.push_back(0); return b; }()},
                   {"data", audio}}),
         msg::kUnsupported},
        {"block align that does not match", riffFile({{"fmt ", fmtBody(1, 2, 44100, 16, 6)}, {"data", audio}}),
         msg::kUnsupported},
        {"data not a whole number of blocks",
         riffFile({{"fmt ", fmt16}, {"data", [&] { Bytes b = audio; b.push_back(0); b.push_back(0); return b; }()}}),
         msg::kUnsupported},
        {"4409 frames at 44100 Hz", riffFile({{"fmt ", fmt16}, {"data", pcm16Data(4409, 2)}}), msg::kBadDuration},
        {"1599 frames at 16000 Hz", riffFile({{"fmt ", fmtBody(1, 1, 16000, 16)}, {"data", pcm16Data(1599, 1)}}),
         msg::kBadDuration},
        {"float32 8.01", riffFile({{"fmt ", fmtBody(3, 1, 44100, 32)}, {"data", floatData(8.01f)}}), msg::kBadSamples},
        {"float32 -8.01", riffFile({{"fmt ", fmtBody(3, 1, 44100, 32)}, {"data", floatData(-8.01f)}}), msg::kBadSamples},
        {"float32 infinity",
         riffFile({{"fmt ", fmtBody(3, 1, 44100, 32)}, {"data", floatData(std::numeric_limits<float>::infinity())}}),
         msg::kBadSamples},
        {"float32 NaN",
         riffFile({{"fmt ", fmtBody(3, 1, 44100, 32)}, {"data", floatData(std::numeric_limits<float>::quiet_NaN())}}),
         msg::kBadSamples},
        {"float64 just above 8", riffFile({{"fmt ", fmtBody(3, 1, 44100, 64)}, {"data", doubleData(8.000001)}}),
         msg::kBadSamples},
        {"float64 NaN",
         riffFile({{"fmt ", fmtBody(3, 1, 44100, 64)}, {"data", doubleData(std::numeric_limits<double>::quiet_NaN())}}),
         msg::kBadSamples},
    };
}

TEST(WavReader, RefusesEveryMalformedOrUnsupportedFileWithItsMessage)
{
    ScratchDir dir;
    for (const RefusalCase& c : refusalCases()) {
        // The same path is overwritten for each case, so each refusal comes from that case's bytes
        // alone.
        writeBytes(dir.file("case.wav"), c.file);
        EXPECT_EQ(refusalOf(dir.file("case.wav")), c.message) << c.name;
    }
}

TEST(WavReader, AcceptsTheShortestAndLongestMixes)
{
    ScratchDir dir;
    writeBytes(dir.file("short.wav"), riffFile({{"fmt ", fmtBody(1, 2, 44100, 16)}, {"data", pcm16Data(4410, 2)}}));
    EXPECT_EQ(readWavFile(dir.file("short.wav")).frameCount(), 4410u);

    // 600 s at 16 kHz mono is the longest mix; one frame more is refused.
    for (std::size_t frames : {9600000u, 9600001u}) {
        writeBytes(dir.file("long.wav"), riffFile({{"fmt ", fmtBody(1, 1, 16000, 16)}, {"data", pcm16Data(frames, 1)}}));
        if (frames == 9600000u)
            EXPECT_EQ(readWavFile(dir.file("long.wav")).frameCount(), frames);
        else
            EXPECT_EQ(refusalOf(dir.file("long.wav")), msg::kBadDuration);
    }
}

// A sparse file of the given size, holding a valid RIFF header at its start.
void makeSparseWav(const std::string& path, long long size)
{
    // The file starts as a small valid WAV.
    writeBytes(path, riffFile({{"fmt ", fmtBody(1, 2, 44100, 16)}, {"data", pcm16Data(4410, 2)}}));
    std::error_code error;
    // Resizing extends the file with zero bytes without writing them, so a file of several
    // gigabytes costs little disk space.
    std::filesystem::resize_file(fsPath(path), static_cast<std::uintmax_t>(size), error);
    ASSERT_FALSE(error) << path << ": " << error.message();
}

TEST(WavReader, RefusesFilesPastTheSizeLimitEvenWhenTheirSizeWrapsIn32Bits)
{
    ScratchDir dir;
    struct Case {
        const char* name;
        long long size;
    } cases[] = {
        {"512 MiB + 1", 536870913},
        // 4 GiB + 17708 reads as 17708 bytes when the size is taken in 32
        // bits: a file that would otherwise pass as a small valid WAV.
        {"4 GiB + the size of a valid file", (1LL << 32) + 17708},
    };
    for (const Case& c : cases) {
        makeSparseWav(dir.file("big.wav"), c.size);
        EXPECT_EQ(refusalOf(dir.file("big.wav")), msg::kBadSize) << c.name;
    }
    // Exactly 512 MiB is still read: a valid file followed by zero bytes,
    // which walk as empty chunks.
    makeSparseWav(dir.file("big.wav"), 536870912);
    EXPECT_EQ(refusalOf(dir.file("big.wav")), "") << "512 MiB";
}

TEST(WavReader, RefusesWhatIsNotARegularFileAsCannotOpenWithoutBlocking)
{
    ScratchDir dir;
    std::vector<const char*> names = {"folder.wav", "missing.wav"};
#ifndef _WIN32
    // Opening a FIFO for reading would block with no writer, so the reader must refuse it as not a
    // regular file without waiting.
    ASSERT_EQ(::mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
    names.push_back("pipe.wav");
#endif
    makeFolder(dir.file("folder.wav"));
    for (const char* name : names)
        EXPECT_EQ(refusalOf(dir.file(name)), msg::kCannotOpen) << name;
    // An empty path must also be refused as not openable.
    EXPECT_EQ(refusalOf(""), msg::kCannotOpen) << "empty path";
    // The explicit length keeps the NUL byte inside the path, where it would otherwise silently
    // cut the path short.
    EXPECT_EQ(refusalOf(std::string("a\0b.wav", 7)), msg::kCannotOpen) << "path with a NUL byte";
}

}  // namespace
}  // namespace velmora
