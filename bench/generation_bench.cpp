#include "jobs/generation_job.h"
#include "jobs/source_analysis.h"
#include "jobs/wav_writer.h"

#include "../tests/jobs/mix_generator.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

// One whole generation (read the mix, build the three proposals, match and
// recommend) of a generated music-like mix, written as a 24-bit WAV first.
// Wall time per generation; counters: peak_rss_MB (the process's peak
// resident size after the run; run one case per process for a clean figure)
// and source_MB (the decoded mix). Arguments: seconds, rate, parallel (1: the
// plan of this machine, 0: one proposal after another).
//
//   build/release/bench/velmora_bench --benchmark_filter='Generation/240/44100/1'
//   build/release/bench/velmora_bench --benchmark_filter='Generation/600/96000/1'

namespace {

void Generation(benchmark::State& state)
{
    const double seconds = static_cast<double>(state.range(0));
    const auto rate = static_cast<std::int32_t>(state.range(1));
    const std::string path = "/tmp/velmora-generation-bench-" + std::to_string(::getpid()) + ".wav";
    {
        const ensemble::Audio mix = velmora::test::makeMusicLikeMix({seconds, rate, true});
        velmora::writeWav24(path, mix, 1.0f);
    }
    velmora::TakenRequest request;
    request.kind = velmora::JobKind::Generation;
    request.sourcePath = path;
    request.controls = velmora::defaultControls();
    velmora::GenerationPlan plan = velmora::defaultGenerationPlan();
    if (state.range(2) == 0) plan.parallelProposals = false;

    std::atomic<bool> cancel{false}, stop{false};
    std::atomic<float> progress{0.0f};
    std::atomic<std::int32_t> generating{-1};
    velmora::JobContext context{cancel, stop, progress, generating};
    for (auto _ : state) {
        velmora::JobResult result = velmora::runGenerationJob(request, context, plan);
        benchmark::DoNotOptimize(result.proposals.slot[2].get());
    }
    std::remove(path.c_str());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["source_MB"] = seconds * rate * 2 * 4 / 1048576.0;
}

// The analysis of a generated mix (made once per process), on 1 or 2
// threads. Arguments: seconds, rate, threads.
//
//   build/release/bench/velmora_bench --benchmark_filter='SourceAnalysis/'
void SourceAnalysis(benchmark::State& state)
{
    static const ensemble::Audio mix = velmora::test::makeMusicLikeMix({240.0, 44100, true});
    std::atomic<bool> cancel{false};
    std::atomic<float> progress{0.0f};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            velmora::analyseSource(mix, cancel, progress, static_cast<unsigned>(state.range(0))).segmentSpread);
}

BENCHMARK(SourceAnalysis)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(Generation)
    ->Args({240, 44100, 1})
    ->Args({240, 44100, 0})
    ->Args({600, 96000, 1})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
