#include "dsp/four_lanes.h"
#include "dsp/loudness_meter.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

constexpr double kRate = 48000.0;

// Interleaved stereo white noise, the same for every case.
std::vector<float> stereoNoise(std::size_t frames)
{
    std::vector<float> noise(2 * frames);
    std::mt19937 rng(1770);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (float& s : noise) s = dist(rng);
    return noise;
}

// Items per second are frames per second; realtime_factor is audio seconds
// measured per second.
void report(benchmark::State& state, std::size_t frames, double rate)
{
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(frames);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["realtime_factor"] = benchmark::Counter(total / rate, benchmark::Counter::kIsRate);
}

// 60 s of stereo white noise at 48 kHz pushed through a freshly reset meter;
// items per second is the push throughput in frames per second.
void BM_LoudnessMeterPush(benchmark::State& state)
{
    constexpr std::size_t kFrames = static_cast<std::size_t>(60 * kRate);
    const std::vector<float> noise = stereoNoise(kFrames);

    auto meter = std::make_unique<velmora::LoudnessMeter>();
    for (auto _ : state) {
        meter->reset(kRate);
        for (std::size_t i = 0; i < kFrames; ++i) meter->push(noise[2 * i], noise[2 * i + 1], 2);
        benchmark::DoNotOptimize(meter->measure());
    }
    report(state, kFrames, kRate);
}
BENCHMARK(BM_LoudnessMeterPush)->Unit(benchmark::kMillisecond);

// The same through the block form of push (both channels per instruction),
// as the chain and the buffer measurement feed it.
void BM_LoudnessMeterPushBlock(benchmark::State& state)
{
    constexpr std::size_t kFrames = static_cast<std::size_t>(60 * kRate);
    const std::vector<float> noise = stereoNoise(kFrames);
    auto meter = std::make_unique<velmora::LoudnessMeter>();
    for (auto _ : state) {
        meter->reset(kRate);
        meter->push(noise.data(), kFrames, 2);
        benchmark::DoNotOptimize(meter->measure());
    }
    report(state, kFrames, kRate);
}
BENCHMARK(BM_LoudnessMeterPushBlock)->Unit(benchmark::kMillisecond);


// Two meters fed the same noise in 64-frame runs, as the chain feeds its input
// and output meters; argument 1 takes the four-lane pass where available, 0
// the two-lane pushes one meter after the other. Items are frames of each meter.
void BM_LoudnessMeterPushBoth(benchmark::State& state)
{
    constexpr std::size_t kFrames = static_cast<std::size_t>(10 * kRate);
    constexpr std::size_t kRun = 64;
    const bool wide = state.range(0) != 0 && velmora::fourLanesAvailable();
    const std::vector<float> noise = stereoNoise(kFrames);
    auto first = std::make_unique<velmora::LoudnessMeter>();
    auto second = std::make_unique<velmora::LoudnessMeter>();
    for (auto _ : state) {
        first->reset(kRate);
        second->reset(kRate);
        for (std::size_t i = 0; i + kRun <= kFrames; i += kRun)
            velmora::LoudnessMeter::pushBoth(*first, noise.data() + 2 * i, *second, noise.data() + 2 * i, kRun, wide);
        benchmark::DoNotOptimize(first->measure());
        benchmark::DoNotOptimize(second->measure());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_LoudnessMeterPushBoth)->Arg(0)->Arg(1)->ArgName("wide")->Unit(benchmark::kMillisecond);

}  // namespace
