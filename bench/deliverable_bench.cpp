// processAudio through the kit's wrapper: the shipped VST3 and CLAP binaries,
// loaded by the test host and fed 512-frame blocks of stereo noise at 48 kHz
// with the default controls. realtime_factor is seconds of audio processed
// per second of wall time (1 = just real time; higher is better).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

using velmora::testhost::Format;

void BM_ProcessThroughWrapper(benchmark::State& state, Format format, const char* binary)
{
    constexpr double kRate = 48000.0;
    constexpr uint32_t kFrames = 512;
    std::string error;
    auto module = velmora::testhost::Module::load(format, binary, error);
    if (!module) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto plugin = module->createInstance();
    if (!plugin || !plugin->activate(kRate, kFrames)) {
        state.SkipWithError("could not create and activate the plug-in");
        return;
    }

    // 4 s of noise at about -12 dBFS, cycled block by block
    constexpr uint32_t kBlocksOfNoise = static_cast<uint32_t>(4 * kRate / kFrames);
    std::vector<float> left(kBlocksOfNoise * kFrames), right(kBlocksOfNoise * kFrames);
    std::mt19937 random(2024);
    std::normal_distribution<float> noise(0.0f, 0.25f);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = noise(random);
        right[i] = 0.7f * left[i] + 0.3f * noise(random);
    }
    std::vector<float> outL(kFrames), outR(kFrames);
    float* out[2] = {outL.data(), outR.data()};

    uint32_t block = 0;
    for (auto _ : state) {
        const float* in[2] = {left.data() + block * kFrames, right.data() + block * kFrames};
        plugin->process(in, out, kFrames);
        benchmark::DoNotOptimize(outL.data());
        plugin->takeEvents();
        block = (block + 1) % kBlocksOfNoise;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
    state.counters["realtime_factor"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_ProcessThroughWrapper, VST3_48k_512, Format::Vst3, VELMORA_VST3_BINARY)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessThroughWrapper, CLAP_48k_512, Format::Clap, VELMORA_CLAP_BINARY)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
