#include "dsp/loudness_meter.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// 60 s of stereo white noise at 48 kHz pushed through a freshly reset meter;
// items per second is the push throughput in frames per second.
void BM_LoudnessMeterPush(benchmark::State& state)
{
    constexpr double kRate = 48000.0;
    constexpr std::size_t kFrames = static_cast<std::size_t>(60 * kRate);
    std::vector<float> noise(2 * kFrames);
    std::mt19937 rng(1770);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (float& s : noise) s = dist(rng);

    auto meter = std::make_unique<velmora::LoudnessMeter>();
    for (auto _ : state) {
        meter->reset(kRate);
        for (std::size_t i = 0; i < kFrames; ++i) meter->push(noise[2 * i], noise[2 * i + 1], 2);
        benchmark::DoNotOptimize(meter->measure());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 60.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoudnessMeterPush)->Unit(benchmark::kMillisecond);

// The same through the block form of push (both channels per instruction),
// as the chain and the buffer measurement feed it.
void BM_LoudnessMeterPushBlock(benchmark::State& state)
{
    constexpr double kRate = 48000.0;
    constexpr std::size_t kFrames = static_cast<std::size_t>(60 * kRate);
    std::vector<float> noise(2 * kFrames);
    std::mt19937 rng(1770);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (float& s : noise) s = dist(rng);
    auto meter = std::make_unique<velmora::LoudnessMeter>();
    for (auto _ : state) {
        meter->reset(kRate);
        meter->push(noise.data(), kFrames, 2);
        benchmark::DoNotOptimize(meter->measure());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 60.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoudnessMeterPushBlock)->Unit(benchmark::kMillisecond);

}  // namespace
