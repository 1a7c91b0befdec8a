#include "jobs/wav_reader.h"
#include "jobs/wav_writer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// 60 s of stereo audio at 48 kHz, the size of a typical mix.
ensemble::Audio minuteOfAudio()
{
    ensemble::Audio audio;
    audio.sampleRate = 48000;
    audio.samples.resize(2 * 60 * 48000);
    for (std::size_t i = 0; i < audio.samples.size(); ++i) audio.samples[i] = 0.5f * std::sin(0.001f * i);
    return audio;
}

std::string scratchFile(const char* name)
{
    const char* base = std::getenv("TMPDIR");
    return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmora-bench-" + std::to_string(::getpid())
         + "-" + name;
}

// Export of one minute through the temporary file, its sync to the disk and
// the replace; items per second is frames written per second.
void BM_WriteWav24Minute(benchmark::State& state)
{
    const ensemble::Audio audio = minuteOfAudio();
    const std::string path = scratchFile("write.wav");
    for (auto _ : state) velmora::writeWav24(path, audio, 1.0f);
    std::remove(path.c_str());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * audio.frameCount()));
}
BENCHMARK(BM_WriteWav24Minute)->Unit(benchmark::kMillisecond);

// Reading back one minute of 24-bit stereo (17 MB) from the page cache.
void BM_ReadWavMinute(benchmark::State& state)
{
    const ensemble::Audio audio = minuteOfAudio();
    const std::string path = scratchFile("read.wav");
    velmora::writeWav24(path, audio, 1.0f);
    for (auto _ : state) benchmark::DoNotOptimize(velmora::readWavFile(path));
    std::remove(path.c_str());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * audio.frameCount()));
}
BENCHMARK(BM_ReadWavMinute)->Unit(benchmark::kMillisecond);

// Writes a 32-bit float WAV of `seconds` at `rate` with `channels` channels,
// piece by piece, so that the benchmark's own memory stays small and a peak
// measured around it (for instance with /usr/bin/time -v) is the reader's.
void writeFloatWav(const std::string& path, std::uint32_t rate, std::uint16_t channels, std::uint32_t seconds)
{
    const std::uint64_t frames = std::uint64_t{rate} * seconds;
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames * channels * 4);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    const auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, file); };  // little-endian targets only
    const auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, file); };
    std::fwrite("RIFF", 1, 4, file);
    u32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, file);
    u32(16);
    u16(3);
    u16(channels);
    u32(rate);
    u32(rate * channels * 4);
    u16(static_cast<std::uint16_t>(channels * 4));
    u16(32);
    std::fwrite("data", 1, 4, file);
    u32(dataBytes);
    std::vector<float> piece(65536);
    for (std::uint64_t done = 0; done < frames * channels;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), frames * channels - done));
        for (std::size_t i = 0; i < count; ++i) piece[i] = 0.5f * std::sin(0.001f * static_cast<float>((done + i) % 100000));
        std::fwrite(piece.data(), 4, count, file);
        done += count;
    }
    if (std::fclose(file) != 0) std::abort();
}

// The longest mix the reader takes at 48 kHz: 600 s of 32-bit float stereo,
// a 230 MB file, from the page cache. Arguments: rate, channels. Items per
// second is frames read per second.
//
//   /usr/bin/time -v build/release/bench/velmora_bench --benchmark_filter=ReadWavFloat600s
//
// gives the wall time and, as its maximum resident set size, the reader's
// peak memory (the file is written piece by piece before the timing).
void BM_ReadWavFloat600s(benchmark::State& state)
{
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::uint16_t>(state.range(1));
    const std::string path = scratchFile("float600.wav");
    writeFloatWav(path, rate, channels, 600);
    std::size_t frames = 0;
    for (auto _ : state) {
        const ensemble::Audio audio = velmora::readWavFile(path);
        frames = audio.frameCount();
        benchmark::DoNotOptimize(audio.samples.data());
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_ReadWavFloat600s)->Args({48000, 2})->ArgNames({"rate", "channels"})->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
