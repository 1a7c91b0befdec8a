#include "jobs/wav_reader.h"
#include "jobs/wav_writer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace
