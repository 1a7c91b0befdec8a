#include "dsp/master_chain.h"

#include "dsp/clip_stage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

// MasterChain::process in 512-frame blocks over a few seconds of programme.
// Counters: ns_per_frame (CPU ns per stereo frame) and realtime_factor (audio
// seconds processed per CPU second). At 48 kHz, 2 % of one core is 417 ns per
// frame.
//
//   build/release/bench/velmora_bench --benchmark_filter=MasterChain

namespace {

using velmora::MasterChain;

constexpr double kPi = 3.14159265358979323846;

struct Programme {
    std::vector<float> left, right;
};

// A loud, busy programme: bass and mid tones, noise, and a transient every
// 250 ms, with peaks near full scale (it keeps the glue, the low and harsh
// control, the clipper and the limiter working).
Programme programme(double rate, double seconds)
{
    const auto frames = static_cast<std::size_t>(rate * seconds);
    Programme p{std::vector<float>(frames), std::vector<float>(frames)};
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double hit = std::fmod(t, 0.25) < 0.02 ? 1.6 : 0.7;
        const double tone = 0.45 * std::sin(2 * kPi * 50 * t) + 0.15 * std::sin(2 * kPi * 440 * t);
        p.left[i] = static_cast<float>(hit * (tone + 0.15 * noise(rng)));
        p.right[i] = static_cast<float>(hit * (0.9 * tone + 0.15 * noise(rng)));
    }
    return p;
}

void setUp(MasterChain& chain, double rate, bool heavy)
{
    chain.prepare(rate);
    if (!heavy) return;
    chain.controls[velmora::kMaximize] = 100.0f;
    chain.controls[velmora::kLowControl] = 100.0f;
    chain.controls[velmora::kHarshControl] = 100.0f;
    chain.controls[velmora::kPunch] = 100.0f;
    chain.controls[velmora::kGlue] = 60.0f;
    chain.controls[velmora::kCharacter] = 40.0f;
    chain.controls[velmora::kInput] = 6.0f;
    // A valid profile adds the per-call compare-gain measurement and the trim.
    chain.activeProfile.valid = true;
    chain.activeProfile.integratedLufs = -14.0f;
    chain.activeProfile.targetLufs = -16.0f;
    chain.activeProfile.bandCorrectionDb[0] = 1.5f;
    chain.activeProfile.bandCorrectionDb[3] = -1.0f;
}

void processAll(MasterChain& chain, const Programme& p, std::uint32_t block = 512)
{
    for (std::size_t start = 0; start < p.left.size(); start += block) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(block, p.left.size() - start));
        chain.blockInputPeak = chain.blockOutputPeak = chain.blockLimiterReduction = 0.0f;
        chain.clipStage.blockClipReduction = 0.0f;
        const float* inputs[2] = {p.left.data() + start, p.right.data() + start};
        // In place, as a host usually does it; the input is overwritten with output, so
        // each iteration works on a copy.
        float* outputs[2] = {const_cast<float*>(inputs[0]), const_cast<float*>(inputs[1])};
        chain.process(inputs, outputs, count, 2);
    }
}

void report(benchmark::State& state, double rate, std::size_t frames)
{
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(frames);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["ns_per_frame"] = benchmark::Counter(total * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] = benchmark::Counter(total / rate, benchmark::Counter::kIsRate);
}

// Arguments: rate, heavy (0 = every control at its default, 1 = heavy controls
// and a profile), block (frames per call).
void BM_MasterChainProcess(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    const bool heavy = state.range(1) != 0;
    const auto block = static_cast<std::uint32_t>(state.range(2));
    const Programme source = programme(rate, 4.0);
    auto chain = std::make_unique<MasterChain>();
    setUp(*chain, rate, heavy);
    Programme work = source;
    for (auto _ : state) {
        state.PauseTiming();
        work = source;
        state.ResumeTiming();
        processAll(*chain, work, block);
        benchmark::DoNotOptimize(work.left.data());
    }
    report(state, rate, source.left.size());
}
BENCHMARK(BM_MasterChainProcess)
    ->ArgsProduct({{44100, 48000}, {0, 1}, {512}})
    ->Args({48000, 1, 64})  // a host with small buffers: the per-call meter readings weigh more
    ->ArgNames({"rate", "heavy", "block"})
    ->Unit(benchmark::kMillisecond);

// Controls that move: each iteration turns the ceiling, the width and the
// output gain to other values, so the first few hundred milliseconds of its
// 4 s of programme run the control glide frame by frame (as after a knob
// move or a program change) before the chain settles again.
void BM_MasterChainGliding(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    const Programme source = programme(rate, 4.0);
    auto chain = std::make_unique<MasterChain>();
    setUp(*chain, rate, true);
    Programme work = source;
    bool flip = false;
    for (auto _ : state) {
        state.PauseTiming();
        work = source;
        flip = !flip;
        chain->controls[velmora::kCeiling] = flip ? -3.0f : -1.3f;
        chain->controls[velmora::kWidth] = flip ? 80.0f : 100.0f;
        chain->controls[velmora::kOutput] = flip ? -1.5f : 0.0f;
        state.ResumeTiming();
        processAll(*chain, work);
        benchmark::DoNotOptimize(work.left.data());
    }
    report(state, rate, source.left.size());
}
BENCHMARK(BM_MasterChainGliding)->Arg(48000)->ArgName("rate")->Unit(benchmark::kMillisecond);

// Silence after programme: 4 s of programme (not timed), then silence,
// iteration after iteration. The filters, averages and glides decay towards
// zero; without flush-to-zero they would sink into subnormal numbers and each
// frame would cost many times more than programme does.
void BM_MasterChainSilenceAfterProgramme(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    const bool heavy = state.range(1) != 0;
    auto chain = std::make_unique<MasterChain>();
    setUp(*chain, rate, heavy);
    Programme loud = programme(rate, 4.0);
    processAll(*chain, loud);
    const Programme quiet{std::vector<float>(loud.left.size(), 0.0f), std::vector<float>(loud.left.size(), 0.0f)};
    Programme work = quiet;
    for (auto _ : state) {
        state.PauseTiming();
        work = quiet;
        state.ResumeTiming();
        processAll(*chain, work);
        benchmark::DoNotOptimize(work.left.data());
    }
    report(state, rate, quiet.left.size());
}
BENCHMARK(BM_MasterChainSilenceAfterProgramme)
    ->ArgsProduct({{48000}, {0, 1}})
    ->ArgNames({"rate", "heavy"})
    ->Unit(benchmark::kMillisecond);

// The clip stage alone, on the programme above at its chain level (the hits
// go past the knee): the share of the chain that the 4x interpolation, the
// tangents and the decimation take. Arguments: wide (1 = the four-lane
// kernels, where the processor has them; 0 = the two-lane ones), character
// (percent; 0 skips the saturation), maximize (percent; 0 skips the soft
// clip); processRun on runs of 64 frames with the same controls, as the chain
// hands them once at rest.
void BM_ClipStageProcess(benchmark::State& state)
{
    const double rate = 48000.0;
    const Programme source = programme(rate, 1.0);
    auto stage = std::make_unique<velmora::ClipStage>();
    stage->reset();
    stage->buildKernel();
    if (state.range(0) == 0) stage->useWideKernels = false;
    const auto character = static_cast<float>(state.range(1));
    const auto maximize = static_cast<float>(state.range(2));
    const float style = 1.0f;
    constexpr std::uint32_t kRun = velmora::ClipStage::kMaxRun;
    float ceilings[kRun];
    for (float& ceiling : ceilings) ceiling = 0.891f;
    float pairs[kRun][2];
    Programme work = source;
    for (auto _ : state) {
        state.PauseTiming();
        work = source;
        state.ResumeTiming();
        for (std::size_t i = 0; i < work.left.size(); i += kRun) {
            const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(kRun, work.left.size() - i));
            for (std::uint32_t f = 0; f < count; ++f) {
                pairs[f][0] = work.left[i + f];
                pairs[f][1] = work.right[i + f];
            }
            stage->processRun(pairs, ceilings, &style, &maximize, &character, 0, count);
            for (std::uint32_t f = 0; f < count; ++f) {
                work.left[i + f] = pairs[f][0];
                work.right[i + f] = pairs[f][1];
            }
        }
        stage->blockClipReduction = 0.0f;
        benchmark::DoNotOptimize(work.left.data());
    }
    report(state, rate, source.left.size());
}
BENCHMARK(BM_ClipStageProcess)
    ->ArgsProduct({{0, 1}, {0, 40}, {65}})
    ->Args({1, 0, 0})
    ->ArgNames({"wide", "character", "maximize"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
