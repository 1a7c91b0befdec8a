#include "dsp/reconstructed_peak.h"

#include <benchmark/benchmark.h>

#include <random>

// estimateTruePeak over 60 s of stereo noise at 48 kHz; ns_per_frame is the
// CPU time per stereo frame.
//
//   build/release/bench/velmora_bench --benchmark_filter=ReconstructedPeak

namespace {

void BM_ReconstructedPeak(benchmark::State& state)
{
    ensemble::Audio audio;
    audio.sampleRate = 48000;
    audio.samples.resize(2 * 60 * 48000);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
    for (float& x : audio.samples) x = noise(rng);
    for (auto _ : state) benchmark::DoNotOptimize(velmora::estimateTruePeak(audio));
    const double frames = static_cast<double>(state.iterations()) * static_cast<double>(audio.frameCount());
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.counters["ns_per_frame"] = benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReconstructedPeak)->Unit(benchmark::kMillisecond);

}  // namespace
